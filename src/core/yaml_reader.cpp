/*
 * Turns libyaml's event stream into one Value tree. The run loop pulls events one at a time.
 * Scalars and aliases go straight to deliver, while a collection start pushes a Frame that its end
 * event pops, wraps in its tag and delivers to the frame below. Whatever is delivered with the
 * stack empty becomes the document's root. All frames share one running node count, checked before
 * a collection is opened or an alias copied, and the builder's state is never fully reset, so a
 * builder serves a single run.
 */
#include "core/yaml_reader.h"

#include <yaml.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/yaml_scalar.h"

namespace tovik::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// Holds one libyaml event, which owns the strings it points to. The live flag keeps the destructor
// from deleting an event the parser never filled in, as when yaml_parser_parse fails.
struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// libyaml counts lines and columns from 0, so both are raised by one for the reader of the
// message.
std::string where(const yaml_mark_t& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

// An absent tag or anchor arrives as a null pointer and becomes an empty string, so the callers
// test only for empty().
std::string cstr(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::size_t count_nodes(const Value& v) {
  std::size_t n = 1;
  if (const Sequence* s = v.as_sequence()) {
    for (const auto& item : *s) n += count_nodes(item);
  } else if (const Mapping* m = v.as_mapping()) {
    for (const auto& e : *m) n += count_nodes(e.key) + count_nodes(e.value);
  } else if (const Value* inner = v.tagged_value()) {
    n += count_nodes(*inner);
  }
  return n;
}

// Appends a key's identity for the repeated-key check: two keys have the same identity exactly when they are
// equal as values (operator==). Each part is written so that no identity is a prefix of another: texts carry
// their length, collections their brackets.
void append_identity(const Value& key, std::string& out) {
  // The length in front keeps neighbouring texts apart: the string ab is written as s2:ab, and the
  // sequence [1, a] becomes [i1;s1:a].
  auto text = [&](char kind, const std::string& t) {
    out += kind;
    out += fmt::format("{}:", t.size());
    out += t;
  };
  switch (key.kind()) {
    case Kind::Null:
      out += 'n';
      return;
    case Kind::Bool:
      out += key.as_bool().value() ? "b1" : "b0";
      return;
    case Kind::Int:
      if (auto i = key.as_int()) {
        out += fmt::format("i{};", *i);
        return;
      }
      // An integer with no 64-bit value is identified by its text, under a capital letter so that
      // it can't meet the i form.
      text('I', key.scalar_text());
      return;
    case Kind::Float: {
      double d = key.as_float().value();
      // Negative zero is written as 0.0, because the two zeros compare equal but would format
      // differently.
      out += std::isnan(d) ? std::string("fnan;") : fmt::format("f{};", d == 0 ? 0.0 : d);
      return;
    }
    case Kind::Timestamp:
      text('t', key.scalar_text());
      return;
    case Kind::String:
      text('s', key.scalar_text());
      return;
    case Kind::Sequence:
      out += '[';
      for (const auto& item : *key.as_sequence()) append_identity(item, out);
      out += ']';
      return;
    case Kind::Mapping:
      out += '{';
      for (const auto& e : *key.as_mapping()) {
        append_identity(e.key, out);
        append_identity(e.value, out);
      }
      out += '}';
      return;
    case Kind::Tagged:
      text('!', key.tag());
      append_identity(*key.tagged_value(), out);
      return;
  }
}

std::string key_identity(const Value& key) {
  std::string out;
  append_identity(key, out);
  return out;
}

std::string describe_key(const Value& key) {
  if (key.is_scalar()) return fmt::format("\"{}\"", key.scalar_text());
  return "(a complex key)";
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

  Result<Value> run(std::string_view text) {
    ParserHandle h;
    yaml_parser_set_input_string(&h.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int documents = 0;
    std::optional<Value> root;
    while (true) {
      // Declared inside the loop, so each event is freed at the end of its own turn; text, tag and
      // anchor are copied out before then.
      EventHandle ev;
      if (!yaml_parser_parse(&h.parser, &ev.event)) return parser_error(h.parser);
      ev.live = true;
      yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // A stream without a document never sets root and yields a null Value.
          return root ? std::move(*root) : Value();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return fail("the file holds more than one YAML document (the second starts at {})", where(e.start_mark));
          anchors_.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          root = std::move(doc_root_);
          break;
        case YAML_SCALAR_EVENT: {
          auto v = TRY(scalar(e));
          TRY(deliver(std::move(v), cstr(e.data.scalar.anchor), e.start_mark, 1));
          break;
        }
        case YAML_ALIAS_EVENT:
          TRY(alias(e));
          break;
        case YAML_SEQUENCE_START_EVENT:
          TRY(open(Kind::Sequence, cstr(e.data.sequence_start.tag), cstr(e.data.sequence_start.anchor), e.start_mark));
          break;
        case YAML_MAPPING_START_EVENT:
          TRY(open(Kind::Mapping, cstr(e.data.mapping_start.tag), cstr(e.data.mapping_start.anchor), e.start_mark));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          TRY(close());
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    Value value;
    std::string tag;  // kept as a wrapper when the collection closes
    std::string anchor;
    yaml_mark_t start{};
    // Size of the collection with aliases expanded. It starts at 1 for the collection itself and
    // grows by each child's whole size, so an anchored collection knows what one alias to it
    // costs.
    std::size_t nodes = 1;
    // Set between the arrival of a key and the arrival of its value; an empty one means that the
    // next node delivered to the mapping is a key.
    std::optional<Value> pending_key;
    yaml_mark_t key_mark{};
    std::unordered_set<std::string> keys;  // identities of the keys so far
  };

  // The problem and context strings belong to the parser, so they are copied into the message
  // before the handle goes away. A problem mark of all zeros adds no position.
  static Result<Value> parser_error(const yaml_parser_t& p) {
    std::string msg = p.problem ? p.problem : "unknown YAML error";
    if (p.problem_mark.line || p.problem_mark.column || p.problem_mark.index) msg += " at " + where(p.problem_mark);
    if (p.context) msg += fmt::format(" ({} at {})", p.context, where(p.context_mark));
    // A reader error concerns the raw input bytes, so the message built above is replaced by one
    // with a byte offset.
    if (p.error == YAML_READER_ERROR)
      msg = fmt::format("{} at byte {}", p.problem ? p.problem : "invalid input", p.problem_offset);
    return fail(std::move(msg));
  }

  static Result<Value> scalar(const yaml_event_t& e) {
    // Takes the length from the event instead of stopping at a zero byte, since a double-quoted
    // scalar can hold one through an escape.
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    std::string tag = cstr(e.data.scalar.tag);
    bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    // Only the plain style goes through type resolution: an unquoted 80 can become an integer, a
    // quoted one stays a string.
    auto untagged = [&] { return plain ? Value::plain(text) : Value::string(text); };
    if (tag.empty()) return untagged();
    if (tag == "!") return Value::string(text);
    // An application tag wraps the value that the scalar would have had without it, so !port 80 is
    // a tagged integer and !port "80" a tagged string.
    if (!tag.starts_with(kCoreTagPrefix)) return Value::tagged(tag, untagged());
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    auto invalid = [&] { return fail("invalid !!{} value \"{}\" at {}", name, text, where(e.start_mark)); };
    if (name == "str") return Value::string(text);
    if (name == "null") return Value();
    if (name == "bool") {
      auto b = bool_yaml11(text);
      if (!b) return invalid();
      return Value::boolean(*b);
    }
    if (name == "int") {
      if (!int_yaml11(text)) return invalid();
      return Value::plain(text);
    }
    if (name == "float") {
      if (float_yaml11(text)) return Value::plain(text);
      if (!int_yaml11(text)) return invalid();
      auto d = float_value_yaml11(text);
      if (!d) return invalid();
      return Value::real(*d);
    }
    // A standard tag not handled above, such as !!binary, is kept as a wrapper with its full name.
    return Value::tagged(tag, untagged());
  }

  // The total only grows. Exactly max_nodes is still accepted; the next node is refused.
  Result<void> check_budget(std::size_t add, const yaml_mark_t& mark) {
    nodes_ += add;
    if (nodes_ > limits_.max_nodes)
      return fail("the document grows beyond {} nodes (aliases expanded) at {}", limits_.max_nodes, where(mark));
    return {};
  }

  Result<void> open(Kind kind, std::string tag, std::string anchor, const yaml_mark_t& mark) {
    // The stack holds the collections still open, so max_depth of them may be open at once and the
    // next one fails before it is counted.
    if (stack_.size() >= limits_.max_depth)
      return fail("the document nests deeper than {} levels at {}", limits_.max_depth, where(mark));
    TRY(check_budget(1, mark));
    Frame f;
    f.value = kind == Kind::Sequence ? Value::sequence() : Value::mapping();
    std::string_view core = kind == Kind::Sequence ? "seq" : "map";
    // A tag that merely repeats the collection's own kind is dropped. A standard tag of the other
    // kind, such as !!map on a sequence, doesn't match and is kept.
    if (!tag.empty() && tag != "!" && tag != std::string(kCoreTagPrefix) + std::string(core)) f.tag = std::move(tag);
    // The anchor can't enter anchors_ until the collection is complete. Until then this set lets
    // alias() tell a reference to an enclosing node from an unknown name.
    if (!anchor.empty()) open_anchors_.insert(anchor);
    f.anchor = std::move(anchor);
    f.start = mark;
    stack_.push_back(std::move(f));
    return {};
  }

  Result<void> close() {
    // The frame has to leave the stack before deliver runs, because deliver takes the top frame as
    // the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.pending_key) return fail("a mapping ends with a key and no value");
    Value v = f.tag.empty() ? std::move(f.value) : Value::tagged(std::move(f.tag), std::move(f.value));
    if (!f.anchor.empty()) open_anchors_.erase(f.anchor);
    // The collection's nodes were counted as they arrived.
    return deliver(std::move(v), f.anchor, f.start, 0, f.nodes);
  }

  Result<void> alias(const yaml_event_t& e) {
    std::string name = cstr(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      if (open_anchors_.count(name))
        return fail("alias *{} at {} refers to a node that contains it", name, where(e.start_mark));
      return fail("alias *{} at {} names no anchor", name, where(e.start_mark));
    }
    // The copy's full size is charged before the copy is made, so a small text with nested aliases
    // is stopped before it uses up memory. In [&a [x, y, z], *a, *a] the inner list has 4 nodes,
    // and the total is 1 + 4 + 4 + 4 = 13.
    TRY(check_budget(it->second.nodes, e.start_mark));
    return deliver(Value(it->second.value), "", e.start_mark, 0, it->second.nodes);
  }

  // Hands a finished node to its parent. `fresh` nodes are counted against the budget here; `nodes` is the
  // node's whole size, carried up to the parent frame.
  Result<void> deliver(Value v, const std::string& anchor, const yaml_mark_t& mark, std::size_t fresh,
                       std::size_t nodes = 1) {
    if (fresh) TRY(check_budget(fresh, mark));
    // Keeps a copy for later aliases, so it must come before v is moved into the tree. An anchor
    // name used again replaces the earlier node.
    if (!anchor.empty()) anchors_[anchor] = Anchored{v, nodes};
    if (stack_.empty()) {
      doc_root_ = std::move(v);
      return {};
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    Value& parent = top.value;
    if (Sequence* s = parent.as_sequence()) {
      s->push_back(std::move(v));
      return {};
    }
    // A frame holds either a sequence or a mapping, so the pointer is set here. Nodes reach a
    // mapping in turn as key, value, key, value.
    Mapping& m = *parent.as_mapping();
    if (!top.pending_key) {
      top.pending_key = std::move(v);
      // By the time a repeated key is noticed, mark belongs to the value, so the key's own
      // position is kept for the message.
      top.key_mark = mark;
      return {};
    }
    Value key = std::move(*top.pending_key);
    top.pending_key.reset();
    // The check runs when the value arrives. In {a: 1, a: 2} the first pair stores s1:a, and the
    // second fails to insert it once the 2 is delivered.
    if (!top.keys.insert(key_identity(key)).second)
      return fail("repeated key {} in a mapping at {}", describe_key(key), where(top.key_mark));
    m.append_absent(std::move(key), std::move(v));
    return {};
  }

  struct Anchored {
    Value value;
    std::size_t nodes = 1;
  };

  // Held by reference, so the limits must outlive the builder. That holds in parse, where the
  // builder is local and the argument lasts for the whole call.
  const ParseLimits& limits_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::set<std::string> open_anchors_;
  Value doc_root_;
  std::size_t nodes_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseLimits& limits) {
  TreeBuilder builder(limits);
  return builder.run(text);
}

}  // namespace tovik::yaml

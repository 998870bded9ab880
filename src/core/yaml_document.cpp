#include "core/yaml_document.h"

#include <yaml.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/yaml_scalar.h"

namespace tovik::yaml {

// ---------------------------------------------------------------------------------------------------------------
// Mapping

Mapping::Mapping() = default;
Mapping::Mapping(const Mapping&) = default;
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(const Mapping&) = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

std::size_t Mapping::size() const { return entries_.size(); }
bool Mapping::empty() const { return entries_.empty(); }

namespace {
bool is_string_key(const Value& key, std::string_view name) {
  const std::string* s = key.as_string();
  return s && *s == name;
}
}  // namespace

Value* Mapping::find(std::string_view key) {
  for (auto& e : entries_)
    if (is_string_key(e.key, key)) return &e.value;
  return nullptr;
}
const Value* Mapping::find(std::string_view key) const { return const_cast<Mapping*>(this)->find(key); }

Value* Mapping::find(const Value& key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}
const Value* Mapping::find(const Value& key) const { return const_cast<Mapping*>(this)->find(key); }

Value& Mapping::insert(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
  return entries_.back().value;
}

Value& Mapping::append_absent(Value key, Value value) {
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
  return entries_.back().value;
}

Value& Mapping::insert(std::string_view key, Value value) {
  return insert(Value::string(std::string(key)), std::move(value));
}

bool Mapping::swap_remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!is_string_key(entries_[i].key, key)) continue;
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }
  return false;
}

bool Mapping::shift_remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!is_string_key(it->key, key)) continue;
    entries_.erase(it);
    return true;
  }
  return false;
}

std::vector<MapEntry>::iterator Mapping::begin() { return entries_.begin(); }
std::vector<MapEntry>::iterator Mapping::end() { return entries_.end(); }
std::vector<MapEntry>::const_iterator Mapping::begin() const { return entries_.begin(); }
std::vector<MapEntry>::const_iterator Mapping::end() const { return entries_.end(); }

bool operator==(const Mapping& a, const Mapping& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i)
    if (!(a.entries_[i].key == b.entries_[i].key) || !(a.entries_[i].value == b.entries_[i].value)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  v.int_fits_ = true;
  v.text_ = fmt::format("{}", i);
  return v;
}

Value Value::real(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = d;
  v.text_ = format_float(d);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.plain_ = false;
  v.text_ = std::move(s);
  return v;
}

Value Value::sequence(Sequence items) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

Value Value::mapping(Mapping m) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.map_ = std::move(m);
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.kind_ = Kind::Tagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

Value Value::plain(std::string text) {
  Value v;
  v.kind_ = resolve_plain_yaml11(text);
  v.plain_ = true;
  switch (v.kind_) {
    case Kind::Bool:
      v.b_ = *bool_yaml11(text);
      break;
    case Kind::Int: {
      auto i = int_value_yaml11(text);
      v.int_fits_ = i.has_value();
      v.i_ = i.value_or(0);
      break;
    }
    case Kind::Float:
      v.f_ = float_value_yaml11(text).value_or(0);
      break;
    default:
      break;
  }
  v.text_ = std::move(text);
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::Bool) return std::nullopt;
  return b_;
}

std::optional<std::int64_t> Value::as_int() const {
  if (kind_ != Kind::Int || !int_fits_) return std::nullopt;
  return i_;
}

std::optional<double> Value::as_float() const {
  if (kind_ != Kind::Float) return std::nullopt;
  return f_;
}

const std::string& Value::scalar_text() const {
  static const std::string empty;
  return is_scalar() ? text_ : empty;
}

const std::string& Value::tag() const {
  static const std::string empty;
  return kind_ == Kind::Tagged ? text_ : empty;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->items_.front();
  return *v;
}

const Value& Value::untagged() const { return const_cast<Value*>(this)->untagged(); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Int:
      if (a.int_fits_ && b.int_fits_) return a.i_ == b.i_;
      return a.int_fits_ == b.int_fits_ && a.text_ == b.text_;
    case Kind::Float:
      return a.f_ == b.f_ || (std::isnan(a.f_) && std::isnan(b.f_));
    case Kind::Timestamp:
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Sequence:
      return a.items_ == b.items_;
    case Kind::Mapping:
      return a.map_ == b.map_;
    case Kind::Tagged:
      return a.text_ == b.text_ && a.items_ == b.items_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Emitting

namespace {

struct EmitterHandle {
  yaml_emitter_t emitter;
  EmitterHandle() { yaml_emitter_initialize(&emitter); }
  ~EmitterHandle() { yaml_emitter_delete(&emitter); }
  EmitterHandle(const EmitterHandle&) = delete;
  EmitterHandle& operator=(const EmitterHandle&) = delete;
};

int append_output(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* ychars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

class TreeEmitter {
 public:
  Result<std::string> run(const Value& root) {
    EmitterHandle h;
    std::string out;
    yaml_emitter_set_output(&h.emitter, append_output, &out);
    yaml_emitter_set_encoding(&h.emitter, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&h.emitter, 1);
    yaml_emitter_set_indent(&h.emitter, 2);
    yaml_emitter_set_width(&h.emitter, -1);
    yaml_emitter_set_break(&h.emitter, YAML_LN_BREAK);
    emitter_ = &h.emitter;

    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    TRY(emit(e));
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    TRY(emit(e));
    TRY(node(root, ""));
    yaml_document_end_event_initialize(&e, 1);
    TRY(emit(e));
    yaml_stream_end_event_initialize(&e);
    TRY(emit(e));
    return out;
  }

 private:
  Result<void> emit(yaml_event_t& e) {
    if (!yaml_emitter_emit(emitter_, &e)) {
      return fail("{}", emitter_->problem ? emitter_->problem : "the YAML emitter failed");
    }
    return {};
  }

  Result<void> scalar(const std::string& text, const std::string& tag, bool plain_implicit, bool quoted_implicit,
                      yaml_scalar_style_t style) {
    yaml_event_t e;
    if (!yaml_scalar_event_initialize(&e, nullptr, tag.empty() ? nullptr : ychars(tag), ychars(text),
                                      static_cast<int>(text.size()), plain_implicit, quoted_implicit, style))
      return fail("a string is not valid UTF-8");
    return emit(e);
  }

  // `tag` is the tag of an enclosing tagged value, written on this node.
  Result<void> node(const Value& v, const std::string& tag) {
    bool implicit = tag.empty();
    switch (v.kind()) {
      case Kind::Tagged: {
        if (!implicit) return fail("a tagged value holds another tagged value directly");
        return node(*v.tagged_value(), v.tag());
      }
      case Kind::Sequence: {
        yaml_event_t e;
        yaml_sequence_start_event_initialize(&e, nullptr, implicit ? nullptr : ychars(tag), implicit,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        TRY(emit(e));
        for (const auto& item : *v.as_sequence()) TRY(node(item, ""));
        yaml_sequence_end_event_initialize(&e);
        return emit(e);
      }
      case Kind::Mapping: {
        yaml_event_t e;
        yaml_mapping_start_event_initialize(&e, nullptr, implicit ? nullptr : ychars(tag), implicit,
                                            YAML_BLOCK_MAPPING_STYLE);
        TRY(emit(e));
        for (const auto& entry : *v.as_mapping()) {
          TRY(node(entry.key, ""));
          TRY(node(entry.value, ""));
        }
        yaml_mapping_end_event_initialize(&e);
        return emit(e);
      }
      case Kind::String: {
        const std::string& text = v.scalar_text();
        bool multiline = text.find('\n') != std::string::npos;
        if (!implicit) {
          // Under a tag the emitter may write any text plain; a quoted string that would read back as another kind
          // (the empty one as null, "yes" as a boolean) keeps its quotes.
          if (multiline) return scalar(text, tag, 0, 0, YAML_LITERAL_SCALAR_STYLE);
          if (!v.written_plain() && string_needs_quotes(text))
            return scalar(text, tag, 0, 0, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
          return scalar(text, tag, 0, 0, YAML_ANY_SCALAR_STYLE);
        }
        if (v.written_plain()) return scalar(text, "", 1, 1, YAML_PLAIN_SCALAR_STYLE);
        return scalar(text, "", string_needs_quotes(text) ? 0 : 1, 1,
                      multiline ? YAML_LITERAL_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
      }
      default: {
        // Null, booleans, numbers and timestamps: their text, unquoted. An empty null stays empty under a tag
        // ("!local" alone): written "null", its tag's reader would get the text "null".
        std::string text = v.scalar_text();
        if (text.empty() && implicit) text = "null";
        return scalar(text, tag, implicit, 0, YAML_PLAIN_SCALAR_STYLE);
      }
    }
  }

  yaml_emitter_t* emitter_ = nullptr;
};

}  // namespace

Result<std::string> emit(const Value& value) {
  TreeEmitter e;
  return e.run(value);
}

}  // namespace tovik::yaml

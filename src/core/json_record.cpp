#include "core/json_record.h"

#include <iterator>
#include <optional>

#include "core/json_text.h"

namespace tovik::json {

bool EventReader::feed(Event& e) {
  if (!error_.empty()) return false;
  if (complete_) {
    error_ = "trailing characters";
    return false;
  }
  if (e.kind == EventKind::BeginObject || e.kind == EventKind::BeginArray) {
    if (++depth_ > kMaxNesting) {
      error_ = kNestingTooDeep;
      return false;
    }
  } else if (e.kind == EventKind::EndObject || e.kind == EventKind::EndArray) {
    --depth_;
  }
  Step step = stack_.empty() ? start_(target_, e) : stack_.back()->on(e);
  switch (step.kind()) {
    case Step::Kind::Done:
      if (stack_.empty()) complete_ = true;
      break;
    case Step::Kind::Open:
      stack_.push_back(std::move(step.frame()));
      break;
    case Step::Kind::Close:
      stack_.pop_back();
      if (stack_.empty()) complete_ = true;
      break;
    case Step::Kind::Fail:
      error_ = std::move(step.message());
      return false;
  }
  return true;
}

namespace {

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

// The parser's own message without its "[json.exception...] parse error at line L, column C: " preamble.
std::string syntax_message(const std::string& what) {
  std::string_view s = what;
  if (auto close = s.find("] "); close != std::string_view::npos && s.starts_with("[json.exception.")) {
    s.remove_prefix(close + 2);
  }
  if (s.starts_with("parse error at line ")) {
    if (auto colon = s.find(": "); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  } else if (s.starts_with("parse error: ")) {
    s.remove_prefix(13);
  }
  // "last read" quotes the parser's token buffer, which can hold bytes of earlier tokens.
  std::string out(s);
  if (auto at = out.find("; last read: '"); at != std::string::npos) {
    auto end = out.find("'; ", at + 14);
    out.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return out;
}

// Hands the parser's events to the reader. The parser walks the text through a plain pointer; where a reader
// fails, the handler keeps the reader's message and the number of the event, and parse_into finds the event's
// position with a second, tracking pass (failures are rare; tracking every byte slows the common case).
class SaxHandler {
 public:
  SaxHandler(std::string_view text, EventReader& reader) : text_(text), reader_(reader) {}

  bool null() { return deliver(Event{EventKind::Null}); }
  bool boolean(bool v) {
    Event e{EventKind::Bool};
    e.boolean = v;
    return deliver(e);
  }
  bool number_integer(std::int64_t v) {
    Event e{EventKind::Int};
    e.integer = v;
    return deliver(e);
  }
  bool number_unsigned(std::uint64_t v) {
    Event e{EventKind::Uint};
    e.unsigned_integer = v;
    return deliver(e);
  }
  bool number_float(double v, const std::string&) {
    Event e{EventKind::Float};
    e.floating = v;
    return deliver(e);
  }
  bool string(std::string& v) {
    Event e{EventKind::String};
    e.text = &v;
    return deliver(e);
  }
  bool binary(nlohmann::json::binary_t&) { return fail_at_event("binary values are not JSON"); }
  bool start_object(std::size_t) { return deliver(Event{EventKind::BeginObject}); }
  bool key(std::string& v) {
    Event e{EventKind::Key};
    e.text = &v;
    return deliver(e);
  }
  bool end_object() { return deliver(Event{EventKind::EndObject}); }
  bool start_array(std::size_t) { return deliver(Event{EventKind::BeginArray}); }
  bool end_array() { return deliver(Event{EventKind::EndArray}); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (error_.empty()) error_ = syntax_message(ex.what()) + position_suffix(text_, position);
    return false;
  }

  // Set once the parse has failed: the message, complete with its position when the parser found the fault.
  const std::string& error() const { return error_; }
  // When the reader refused an event: the number of that event (from 0); the message still lacks its position.
  std::optional<std::size_t> refused_event() const { return refused_; }

 private:
  bool deliver(Event& e) {
    if (reader_.feed(e)) {
      ++events_;
      return true;
    }
    return fail_at_event(reader_.error());
  }
  bool deliver(Event&& e) { return deliver(e); }

  bool fail_at_event(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      refused_ = events_;
    }
    return false;
  }

  std::string_view text_;
  EventReader& reader_;
  std::size_t events_ = 0;
  std::optional<std::size_t> refused_;
  std::string error_;
};

// The second pass: walks the text byte by byte, remembering how far the parser has read, up to a given event.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// Counts the parser's events up to the wanted one and records where the text stood when it came.
class PositionFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  PositionFinder(std::string_view text, const char** furthest, std::size_t wanted)
      : text_(text), furthest_(furthest), wanted_(wanted) {}

  bool null() override { return event(false); }
  bool boolean(bool) override { return event(false); }
  bool number_integer(number_integer_t) override { return event(true); }
  bool number_unsigned(number_unsigned_t) override { return event(true); }
  bool number_float(number_float_t, const string_t&) override { return event(true); }
  bool string(string_t&) override { return event(false); }
  bool binary(binary_t&) override { return event(false); }
  bool start_object(std::size_t) override { return event(false); }
  bool key(string_t&) override { return event(false); }
  bool end_object() override { return event(false); }
  bool start_array(std::size_t) override { return event(false); }
  bool end_array() override { return event(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

  std::size_t position() const { return position_; }

 private:
  bool event(bool number) {
    if (count_++ < wanted_) return true;
    position_ = static_cast<std::size_t>(*furthest_ - text_.data());
    // The parser has looked one byte past a number unless the text ended there.
    if (number && position_ > 0 && (text_[position_ - 1] < '0' || text_[position_ - 1] > '9')) --position_;
    return false;
  }

  std::string_view text_;
  const char** furthest_;
  std::size_t wanted_;
  std::size_t count_ = 0;
  std::size_t position_ = 0;
};

// The replay walks the tree with a stack of its own: a level costs a stack entry, not a call frame.
template <typename BasicJson>
struct OpenLevel {
  typename BasicJson::const_iterator next;
  typename BasicJson::const_iterator end;
  bool object;
};

// Feeds one value: a scalar whole, an array or object its opening event (its members then come from the stack).
template <typename BasicJson>
bool feed_value(const BasicJson& v, EventReader& reader, std::vector<OpenLevel<BasicJson>>& open) {
  using V = typename BasicJson::value_t;
  auto feed = [&](Event e) { return reader.feed(e); };
  switch (v.type()) {
    case V::null:
    case V::discarded:
      return feed(Event{EventKind::Null});
    case V::boolean: {
      Event e{EventKind::Bool};
      e.boolean = v.template get<bool>();
      return feed(e);
    }
    case V::number_integer: {
      Event e{EventKind::Int};
      e.integer = v.template get<std::int64_t>();
      return feed(e);
    }
    case V::number_unsigned: {
      Event e{EventKind::Uint};
      e.unsigned_integer = v.template get<std::uint64_t>();
      return feed(e);
    }
    case V::number_float: {
      Event e{EventKind::Float};
      e.floating = v.template get<double>();
      return feed(e);
    }
    case V::string: {
      std::string copy = v.template get_ref<const std::string&>();
      Event e{EventKind::String};
      e.text = &copy;
      return feed(e);
    }
    case V::binary: {
      // Not a JSON value; read like an array of its bytes.
      if (!feed(Event{EventKind::BeginArray})) return false;
      for (auto b : v.get_binary()) {
        Event e{EventKind::Uint};
        e.unsigned_integer = b;
        if (!feed(e)) return false;
      }
      return feed(Event{EventKind::EndArray});
    }
    case V::object:
      if (!feed(Event{EventKind::BeginObject})) return false;
      open.push_back({v.cbegin(), v.cend(), true});
      return true;
    case V::array:
      if (!feed(Event{EventKind::BeginArray})) return false;
      open.push_back({v.cbegin(), v.cend(), false});
      return true;
  }
  return false;
}

template <typename BasicJson>
void replay(const BasicJson& root, EventReader& reader) {
  std::vector<OpenLevel<BasicJson>> open;
  if (!feed_value(root, reader, open)) return;
  while (!open.empty()) {
    auto& level = open.back();
    if (level.next == level.end) {
      Event close{level.object ? EventKind::EndObject : EventKind::EndArray};
      open.pop_back();
      if (!reader.feed(close)) return;
      continue;
    }
    const BasicJson& item = *level.next;
    if (level.object) {
      std::string key = level.next.key();
      Event e{EventKind::Key};
      e.text = &key;
      if (!reader.feed(e)) return;
    }
    ++level.next;  // before feed_value, which may grow the stack under `level`
    if (!feed_value(item, reader, open)) return;
  }
}

// " at line {} column {}" of the parser's event number `event` (from 0) in text.
std::string event_position(std::string_view text, std::size_t event) {
  const char* furthest = text.data();
  PositionFinder finder(text, &furthest, event);
  nlohmann::json::sax_parse(TrackingIterator(text.data(), &furthest),
                            TrackingIterator(text.data() + text.size(), &furthest), &finder);
  return position_suffix(text, finder.position());
}

// Walks a text for its nesting only and stops at the first level too deep; what is wrong with the text otherwise
// is left to the parse that follows.
class NestingCheck {
 public:
  bool null() { return next(); }
  bool boolean(bool) { return next(); }
  bool number_integer(std::int64_t) { return next(); }
  bool number_unsigned(std::uint64_t) { return next(); }
  bool number_float(double, const std::string&) { return next(); }
  bool string(std::string&) { return next(); }
  bool binary(nlohmann::json::binary_t&) { return next(); }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return next(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  // The number of the event that opened the level too many.
  std::optional<std::size_t> refused_event() const { return refused_; }

 private:
  bool next() {
    ++events_;
    return true;
  }
  bool open() {
    if (++depth_ > kMaxNesting) {
      refused_ = events_;
      return false;
    }
    return next();
  }
  bool close() {
    --depth_;
    return next();
  }

  std::size_t depth_ = 0;
  std::size_t events_ = 0;
  std::optional<std::size_t> refused_;
};

}  // namespace

Result<void> parse_into(std::string_view text, EventReader& reader) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark at line 1 column 1");
  SaxHandler handler(text, reader);
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler);
  if (auto refused = handler.refused_event()) return fail(handler.error() + event_position(text, *refused));
  if (!handler.error().empty()) return fail(handler.error());
  if (!reader.complete()) return fail("EOF while parsing a value");
  return {};
}

namespace {

template <typename BasicJson>
Result<void> replay_value(const BasicJson& value, EventReader& reader) {
  replay(value, reader);
  if (!reader.error().empty()) return fail(reader.error());
  if (!reader.complete()) return fail("EOF while parsing a value");
  return {};
}

}  // namespace

template <typename BasicJson>
Result<BasicJson> parse_tree(std::string_view text) {
  NestingCheck check;
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &check);
  if (auto refused = check.refused_event()) return fail("{}{}", kNestingTooDeep, event_position(text, *refused));
  try {
    return BasicJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template Result<nlohmann::json> parse_tree<nlohmann::json>(std::string_view);
template Result<nlohmann::ordered_json> parse_tree<nlohmann::ordered_json>(std::string_view);

Result<void> replay_into(const nlohmann::json& value, EventReader& reader) { return replay_value(value, reader); }
Result<void> replay_into(const nlohmann::ordered_json& value, EventReader& reader) {
  return replay_value(value, reader);
}

std::string dump_compact(const nlohmann::ordered_json& value) { return compact_text(value); }

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovik::json

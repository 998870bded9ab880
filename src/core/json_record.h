// JSON records: readers and writers declared once, as a table of fields.
//
// A record type declares its JSON form with one function found by argument-dependent lookup:
//
//   struct Entry { std::string id; std::optional<std::string> note; bool ready = false; };
//   constexpr auto json_record(json::Tag<Entry>) {
//     using R = Entry;
//     return json::record<R>("Entry",                          // the name in "struct Entry" messages
//                            json::field<&R::id>("id"),          // required
//                            json::field<&R::note>("note"),      // std::optional: absent or null reads as none
//                            json::defaulted<&R::ready>("ready"));  // may be absent: keeps the member's value
//   }
//
// Writers emit every field in table order, none as null, compact unless asked otherwise. Readers run on the
// JSON parser's token stream (never a parsed tree), so a key given twice is caught and every error knows its line
// and column. Readers match keys exactly, skip unknown keys, accept a record also as an array of its values in
// table order, and report faults with these texts:
//   "invalid type: {found}, expected {wanted}"   e.g. invalid type: integer `200`, expected a string
//   "invalid value: {found}, expected {wanted}"  an integer outside its type's range
//   "missing field `{key}`"  "duplicate field `{key}`"
//   "invalid length {n}, expected struct {Name} with {count} elements"
// followed by " at line {l} column {c}" when the input was JSON text.
//
// A std::variant whose alternatives are records is written as a status object: "kind" (the alternative's record
// name) first, then its fields.
//
// Other value types join by specialising ValueReader<T> (static Step start(T&, Event&) and
// static std::string expected()) and ValueWriter<T> (static nlohmann::ordered_json write(const T&)).
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tovik::json {

template <typename T>
struct Tag {};

// ---------------------------------------------------------------------------------------------------------------
// Token events, as the parser (or a replay of a parsed value) delivers them.

enum class EventKind { Null, Bool, Int, Uint, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray };

struct Event {
  EventKind kind = EventKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* text = nullptr;  // String and Key; a reader may move it out
};

// What a reader message says it found: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "map", "sequence".
std::string describe_found(const Event& e);
// The same for a value already parsed.
std::string describe_found(const nlohmann::ordered_json& v);

class Frame;

// The outcome of handing one event to a reader.
class Step {
 public:
  enum class Kind { Done, Open, Close, Fail };

  // The event was taken; nothing new opened (a scalar value is complete, or an open value goes on).
  static Step done() { return Step(Kind::Done); }
  // The event began a compound value; the frame takes the events that follow until it closes.
  static Step open(std::unique_ptr<Frame> frame) {
    Step s(Kind::Open);
    s.frame_ = std::move(frame);
    return s;
  }
  // The event ended the open frame's value.
  static Step close() { return Step(Kind::Close); }
  static Step fail(std::string message) {
    Step s(Kind::Fail);
    s.message_ = std::move(message);
    return s;
  }

  Kind kind() const { return kind_; }
  std::unique_ptr<Frame>& frame() { return frame_; }
  std::string& message() { return message_; }

 private:
  explicit Step(Kind k) : kind_(k) {}
  Kind kind_;
  std::unique_ptr<Frame> frame_;
  std::string message_;
};

// An open compound value being read.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Step on(Event& e) = 0;
};

inline Step invalid_type(const Event& e, std::string_view expected) {
  return Step::fail(fmt::format("invalid type: {}, expected {}", describe_found(e), expected));
}

inline bool begins_value(EventKind k) {
  return k != EventKind::Key && k != EventKind::EndObject && k != EventKind::EndArray;
}

// Skips one whole value of any shape.
class SkipFrame final : public Frame {
 public:
  Step on(Event& e) override;

 private:
  std::size_t depth_ = 1;
};

inline Step skip_value(const Event& e) {
  if (e.kind == EventKind::BeginObject || e.kind == EventKind::BeginArray)
    return Step::open(std::make_unique<SkipFrame>());
  return Step::done();
}

// ---------------------------------------------------------------------------------------------------------------
// Value readers.

template <typename T, typename = void>
struct ValueReader;

template <typename T>
concept Readable = requires(T& out, Event& e) {
  { ValueReader<T>::start(out, e) } -> std::same_as<Step>;
  { ValueReader<T>::expected() } -> std::convertible_to<std::string>;
};

template <>
struct ValueReader<std::string> {
  static std::string expected() { return "a string"; }
  static Step start(std::string& out, Event& e) {
    if (e.kind != EventKind::String) return invalid_type(e, expected());
    out = std::move(*e.text);
    return Step::done();
  }
};

template <>
struct ValueReader<bool> {
  static std::string expected() { return "a boolean"; }
  static Step start(bool& out, Event& e) {
    if (e.kind != EventKind::Bool) return invalid_type(e, expected());
    out = e.boolean;
    return Step::done();
  }
};

template <typename T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8); }
  static Step start(T& out, Event& e) {
    if (e.kind == EventKind::Int) {
      if (std::in_range<T>(e.integer)) {
        out = static_cast<T>(e.integer);
        return Step::done();
      }
    } else if (e.kind == EventKind::Uint) {
      if (std::in_range<T>(e.unsigned_integer)) {
        out = static_cast<T>(e.unsigned_integer);
        return Step::done();
      }
    } else {
      return invalid_type(e, expected());
    }
    return Step::fail(fmt::format("invalid value: {}, expected {}", describe_found(e), expected()));
  }
};

template <typename T>
struct ValueReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static Step start(T& out, Event& e) {
    switch (e.kind) {
      case EventKind::Int:
        out = static_cast<T>(e.integer);
        break;
      case EventKind::Uint:
        out = static_cast<T>(e.unsigned_integer);
        break;
      case EventKind::Float:
        out = static_cast<T>(e.floating);
        break;
      default:
        return invalid_type(e, expected());
    }
    return Step::done();
  }
};

// Absent or null reads as none; anything else is read as the inner type (and its errors name that type).
template <typename T>
struct ValueReader<std::optional<T>> {
  static std::string expected() { return "option"; }
  static Step start(std::optional<T>& out, Event& e) {
    if (e.kind == EventKind::Null) {
      out.reset();
      return Step::done();
    }
    return ValueReader<T>::start(out.emplace(), e);
  }
};

template <typename T>
class VectorFrame final : public Frame {
 public:
  explicit VectorFrame(std::vector<T>& out) : out_(out) {}
  Step on(Event& e) override {
    if (e.kind == EventKind::EndArray) return Step::close();
    return ValueReader<T>::start(out_.emplace_back(), e);
  }

 private:
  std::vector<T>& out_;
};

template <typename T>
struct ValueReader<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Step start(std::vector<T>& out, Event& e) {
    if (e.kind != EventKind::BeginArray) return invalid_type(e, expected());
    out.clear();
    return Step::open(std::make_unique<VectorFrame<T>>(out));
  }
};

// A map of names to values; a name given twice keeps its last value.
template <typename M>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(M& out) : out_(out) {}
  Step on(Event& e) override {
    if (e.kind == EventKind::Key) {
      key_ = std::move(*e.text);
      return Step::done();
    }
    if (e.kind == EventKind::EndObject) return Step::close();
    auto& slot = out_[key_];
    slot = typename M::mapped_type{};
    return ValueReader<typename M::mapped_type>::start(slot, e);
  }

 private:
  M& out_;
  std::string key_;
};

template <typename T, typename C>
struct ValueReader<std::map<std::string, T, C>> {
  static std::string expected() { return "a map"; }
  static Step start(std::map<std::string, T, C>& out, Event& e) {
    if (e.kind != EventKind::BeginObject) return invalid_type(e, expected());
    out.clear();
    return Step::open(std::make_unique<MapFrame<std::map<std::string, T, C>>>(out));
  }
};

// Any JSON value, kept as it came (a name given twice in an object keeps its last value).
template <typename J>
class AnyFrame final : public Frame {
 public:
  explicit AnyFrame(J& root) { stack_.push_back(&root); }
  Step on(Event& e) override {
    switch (e.kind) {
      case EventKind::Key:
        key_ = std::move(*e.text);
        return Step::done();
      case EventKind::EndObject:
      case EventKind::EndArray:
        stack_.pop_back();
        return stack_.empty() ? Step::close() : Step::done();
      case EventKind::BeginObject:
        stack_.push_back(place(J::object()));
        return Step::done();
      case EventKind::BeginArray:
        stack_.push_back(place(J::array()));
        return Step::done();
      default:
        place(scalar(e));
        return Step::done();
    }
  }

  static J scalar(Event& e) {
    switch (e.kind) {
      case EventKind::Bool:
        return J(e.boolean);
      case EventKind::Int:
        return J(e.integer);
      case EventKind::Uint:
        return J(e.unsigned_integer);
      case EventKind::Float:
        return J(e.floating);
      case EventKind::String:
        return J(std::move(*e.text));
      default:
        return J(nullptr);
    }
  }

 private:
  J* place(J v) {
    J& top = *stack_.back();
    if (top.is_object()) return &(top[key_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  std::vector<J*> stack_;
  std::string key_;
};

template <typename J>
struct ValueReader<J,
                   std::enable_if_t<std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>>> {
  static std::string expected() { return "any valid JSON value"; }
  static Step start(J& out, Event& e) {
    if (e.kind == EventKind::BeginObject) {
      out = J::object();
      return Step::open(std::make_unique<AnyFrame<J>>(out));
    }
    if (e.kind == EventKind::BeginArray) {
      out = J::array();
      return Step::open(std::make_unique<AnyFrame<J>>(out));
    }
    out = AnyFrame<J>::scalar(e);
    return Step::done();
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Value writers.

template <typename T, typename = void>
struct ValueWriter;

template <typename T>
nlohmann::ordered_json to_json(const T& value) {
  return ValueWriter<T>::write(value);
}

template <>
struct ValueWriter<std::string> {
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <typename T>
struct ValueWriter<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, char>>> {
  static nlohmann::ordered_json write(T v) { return v; }
};

template <typename T>
struct ValueWriter<std::optional<T>> {
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    return v ? ValueWriter<T>::write(*v) : nlohmann::ordered_json(nullptr);
  }
};

template <typename T>
struct ValueWriter<std::vector<T>> {
  static nlohmann::ordered_json write(const std::vector<T>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(ValueWriter<T>::write(item));
    return out;
  }
};

template <typename T, typename C>
struct ValueWriter<std::map<std::string, T, C>> {
  static nlohmann::ordered_json write(const std::map<std::string, T, C>& v) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) out[k] = ValueWriter<T>::write(item);
    return out;
  }
};

template <typename J>
struct ValueWriter<J,
                   std::enable_if_t<std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>>> {
  static nlohmann::ordered_json write(const J& v) { return nlohmann::ordered_json(v); }
};

// ---------------------------------------------------------------------------------------------------------------
// Records.

template <typename R>
struct FieldDef {
  std::string_view key;
  bool required = true;
  bool readable = false;
  Step (*read)(R&, Event&) = nullptr;
  void (*write)(const R&, std::string_view key, nlohmann::ordered_json& object) = nullptr;
};

template <typename R, std::size_t N>
struct RecordDef {
  std::string_view name;
  std::array<FieldDef<R>, N> fields;
};

namespace detail {

template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto M>
Step read_member(typename MemberTraits<decltype(M)>::Class& r, Event& e) {
  return ValueReader<typename MemberTraits<decltype(M)>::Value>::start(r.*M, e);
}

template <auto M>
void write_member(const typename MemberTraits<decltype(M)>::Class& r, std::string_view key,
                  nlohmann::ordered_json& object) {
  object[std::string(key)] = ValueWriter<typename MemberTraits<decltype(M)>::Value>::write(r.*M);
}

}  // namespace detail

namespace detail {
// Written-only types (a status variant, say) have no reader; a record holding one cannot be read.
template <auto M>
constexpr FieldDef<typename MemberTraits<decltype(M)>::Class> make_field(std::string_view key, bool required) {
  using Value = typename MemberTraits<decltype(M)>::Value;
  FieldDef<typename MemberTraits<decltype(M)>::Class> f{key, required, false, nullptr, &write_member<M>};
  if constexpr (Readable<Value>) {
    f.readable = true;
    f.read = &read_member<M>;
  }
  return f;
}
}  // namespace detail

// A field read from and written to `key`. Required, unless the member is a std::optional (absent reads as none).
template <auto M>
constexpr FieldDef<typename detail::MemberTraits<decltype(M)>::Class> field(std::string_view key) {
  using Value = typename detail::MemberTraits<decltype(M)>::Value;
  return detail::make_field<M>(key, !detail::IsOptional<Value>::value);
}

// A field that may be absent: the member keeps the value it was initialised with. A null is read like any other
// value of the member's type (so it fails unless the member is a std::optional).
template <auto M>
constexpr FieldDef<typename detail::MemberTraits<decltype(M)>::Class> defaulted(std::string_view key) {
  return detail::make_field<M>(key, false);
}

template <typename R, typename... F>
constexpr RecordDef<R, sizeof...(F)> record(std::string_view name, F... fields) {
  return {name, {{fields...}}};
}

template <typename T>
concept Record = requires {
  json_record(Tag<T>{});
};

template <Record R>
constexpr auto record_def = json_record(Tag<R>{});

template <Record R>
class RecordFrame final : public Frame {
 public:
  RecordFrame(R& out, bool array_form) : out_(out), array_form_(array_form) {}

  Step on(Event& e) override { return array_form_ ? on_array(e) : on_object(e); }

 private:
  static constexpr auto& def() { return record_def<R>; }
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(record_def<R>.fields)>;
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
  static_assert(kCount <= 64, "a record has at most 64 fields");

  Step on_object(Event& e) {
    if (awaiting_value_) {
      awaiting_value_ = false;
      if (current_ == kSkip) return skip_value(e);
      return def().fields[current_].read(out_, e);
    }
    if (e.kind == EventKind::Key) {
      awaiting_value_ = true;
      current_ = kSkip;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (def().fields[i].key == *e.text) {
          if (seen_[i]) return Step::fail(fmt::format("duplicate field `{}`", def().fields[i].key));
          seen_.set(i);
          current_ = i;
          break;
        }
      }
      return Step::done();
    }
    // The end of the object.
    for (std::size_t i = 0; i < kCount; ++i) {
      if (def().fields[i].required && !seen_[i])
        return Step::fail(fmt::format("missing field `{}`", def().fields[i].key));
    }
    return Step::close();
  }

  Step on_array(Event& e) {
    if (e.kind == EventKind::EndArray) {
      bool short_of_required = false;
      for (std::size_t i = count_; i < kCount; ++i) short_of_required = short_of_required || def().fields[i].required;
      if (short_of_required || count_ > kCount) {
        return Step::fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", count_, def().name, kCount));
      }
      return Step::close();
    }
    if (count_ < kCount) return def().fields[count_++].read(out_, e);
    ++count_;
    return skip_value(e);
  }

  R& out_;
  bool array_form_;
  bool awaiting_value_ = false;
  std::size_t current_ = kSkip;
  std::size_t count_ = 0;
  std::bitset<64> seen_;
};

template <Record R>
constexpr bool all_fields_readable() {
  for (const auto& f : record_def<R>.fields) {
    if (!f.readable) return false;
  }
  return true;
}

// Records whose fields all have readers can be read.
template <Record R>
requires(all_fields_readable<R>()) struct ValueReader<R> {
  static std::string expected() { return fmt::format("struct {}", record_def<R>.name); }
  static Step start(R& out, Event& e) {
    if (e.kind == EventKind::BeginObject) return Step::open(std::make_unique<RecordFrame<R>>(out, false));
    if (e.kind == EventKind::BeginArray) return Step::open(std::make_unique<RecordFrame<R>>(out, true));
    return invalid_type(e, expected());
  }
};

template <Record R>
void write_fields(const R& r, nlohmann::ordered_json& object) {
  for (const auto& f : record_def<R>.fields) f.write(r, f.key, object);
}

template <Record R>
struct ValueWriter<R> {
  static nlohmann::ordered_json write(const R& r) {
    auto out = nlohmann::ordered_json::object();
    write_fields(r, out);
    return out;
  }
};

// A status: "kind" holding the alternative's record name, then the alternative's fields.
template <Record... Alts>
struct ValueWriter<std::variant<Alts...>> {
  static nlohmann::ordered_json write(const std::variant<Alts...>& v) {
    return std::visit(
        [](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          auto out = nlohmann::ordered_json::object();
          out["kind"] = std::string(record_def<A>.name);
          write_fields(alt, out);
          return out;
        },
        v);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Driving a reader.

// Feeds events to the reader of one root value.
class EventReader {
 public:
  template <Readable T>
  explicit EventReader(T& out)
      : target_(&out), start_([](void* t, Event& e) { return ValueReader<T>::start(*static_cast<T*>(t), e); }) {}

  // False once the read has failed; error() then holds the reader's message.
  bool feed(Event& e);
  bool complete() const { return complete_; }
  const std::string& error() const { return error_; }

 private:
  void* target_;
  Step (*start_)(void*, Event&);
  std::vector<std::unique_ptr<Frame>> stack_;
  bool complete_ = false;
  std::string error_;
};

// Runs the parser over text (exactly one JSON value, white space around it allowed; a byte-order mark is not).
// Errors carry " at line {} column {}".
Result<void> parse_into(std::string_view text, EventReader& reader);
// Replays an already parsed value. Errors carry no position.
Result<void> replay_into(const nlohmann::json& value, EventReader& reader);
Result<void> replay_into(const nlohmann::ordered_json& value, EventReader& reader);

template <Readable T>
Result<T> read_json(std::string_view text) {
  T out{};
  EventReader reader(out);
  TRY(parse_into(text, reader));
  return out;
}

// One value already parsed, a command argument say. The messages fit the dispatcher's
// "invalid args `{key}` for command `{name}`: {message}".
template <Readable T, typename BasicJson>
Result<T> read_value(const BasicJson& value) {
  T out{};
  EventReader reader(out);
  TRY(replay_into(value, reader));
  return out;
}

// Compact text (no blanks, no line breaks); text that is not valid UTF-8 is written with U+FFFD in its place.
std::string dump_compact(const nlohmann::ordered_json& value);
// Two blanks of indentation per level, one key or element per line, ": " after keys, "[]" for empty arrays,
// no line break at the end.
std::string dump_pretty(const nlohmann::ordered_json& value);

template <typename T>
std::string write_json(const T& value) {
  return dump_compact(to_json(value));
}

}  // namespace tovik::json

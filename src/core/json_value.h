// JSON values: the token events that readers run on, as the parser (or a replay of a parsed value) delivers them,
// and the readers and writers of plain values: strings, booleans, numbers, optionals, vectors, maps of names, and
// any JSON kept as it came. Records (core/json_record.h) are built on these.
//
// Readers report faults with these texts:
//   "invalid type: {found}, expected {wanted}"   e.g. invalid type: integer `200`, expected a string
//   "invalid value: {found}, expected {wanted}"  an integer outside its type's range
//
// Other value types join by specialising ValueReader<T> (static Step start(T&, Event&) and
// static std::string expected()) and ValueWriter<T> (static nlohmann::ordered_json write(const T&)).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

namespace tovik::json {

// ---------------------------------------------------------------------------------------------------------------
// Token events, as the parser (or a replay of a parsed value) delivers them.

// The deepest nesting of arrays and objects a reader takes: the 513th open level is refused with
// kNestingTooDeep, before anything of it is built.
inline constexpr std::size_t kMaxNesting = 512;
inline constexpr std::string_view kNestingTooDeep = "nesting too deep";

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

// The text of a String or Key event for a reader to keep. A short text is copied, so that the parser keeps the
// room of its token buffer for the next token (a moved-from buffer grows again byte by byte); a long one is moved.
inline constexpr std::size_t kMoveTextFrom = 4096;
inline std::string take_text(Event& e) {
  if (e.text->size() >= kMoveTextFrom) return std::move(*e.text);
  return *e.text;
}

// As take_text, into a string that keeps its own room.
inline void take_text_into(Event& e, std::string& out) {
  if (e.text->size() >= kMoveTextFrom) {
    out = std::move(*e.text);
  } else {
    out.assign(*e.text);
  }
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
    take_text_into(e, out);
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
      take_text_into(e, key_);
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
        take_text_into(e, key_);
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
        return J(take_text(e));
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
  boost::container::small_vector<J*, 8> stack_;  // nesting up to 8 levels needs no allocation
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

}  // namespace tovik::json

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
//   "nesting too deep"  arrays and objects open more than kMaxNesting (512) levels deep
// followed by " at line {l} column {c}" when the input was JSON text.
//
// A std::variant whose alternatives are records is written as a status object: "kind" (the alternative's record
// name) first, then its fields.
//
// The token events and the readers and writers of plain values (strings, numbers, optionals, vectors, maps, any
// JSON) that the records are made of are in core/json_value.h.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_value.h"
#include "core/result.h"

namespace tovik::json {

template <typename T>
struct Tag {};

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
  // Also read from an array of the values in table order; off for records whose format is an object only.
  bool array_form = true;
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

// A record read from a JSON object only (an array is the wrong type).
template <typename R, typename... F>
constexpr RecordDef<R, sizeof...(F)> object_record(std::string_view name, F... fields) {
  return {name, {{fields...}}, false};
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
    if (e.kind == EventKind::BeginArray && record_def<R>.array_form)
      return Step::open(std::make_unique<RecordFrame<R>>(out, true));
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

// Feeds events to the reader of one root value. Arrays and objects nested deeper than kMaxNesting are refused
// with kNestingTooDeep, whatever the reader (a skipped value included).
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
  boost::container::small_vector<std::unique_ptr<Frame>, 8> stack_;
  std::size_t depth_ = 0;
  bool complete_ = false;
  std::string error_;
};

// Runs the parser over text (exactly one JSON value, white space around it allowed; a byte-order mark is not).
// Errors carry " at line {} column {}".
Result<void> parse_into(std::string_view text, EventReader& reader);
// Replays an already parsed value, level by level without recursion. Errors carry no position.
Result<void> replay_into(const nlohmann::json& value, EventReader& reader);
Result<void> replay_into(const nlohmann::ordered_json& value, EventReader& reader);

// JSON text from outside the process read whole into a tree by nlohmann's own parser, under its rules (a leading
// byte-order mark is skipped, a name given twice keeps its last value) and with its messages. Arrays and objects
// nested deeper than kMaxNesting are refused before any of the tree is built, "nesting too deep at line {} column
// {}": the tree's copies, comparisons and writers recurse per level. Every outside text that is not read by a
// record reader comes in here rather than through nlohmann's parse.
template <typename BasicJson>
Result<BasicJson> parse_tree(std::string_view text);
extern template Result<nlohmann::json> parse_tree<nlohmann::json>(std::string_view);
extern template Result<nlohmann::ordered_json> parse_tree<nlohmann::ordered_json>(std::string_view);

// Whether a reader refused a text for its nesting (rather than for what it holds).
inline bool nesting_too_deep(const Error& error) { return error.root().starts_with(kNestingTooDeep); }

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

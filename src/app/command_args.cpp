/*
 * Reads a command's named arguments out of the JSON sent with the call and words the errors. The
 * read_json_* readers check a single value's type, lookup, required and optional find the value by
 * key, and take_required and take_optional join the two, passing a reader's failure through
 * invalid. The typed getters are thin calls of these templates. read_all runs the same readers
 * over a CommandSpec, checking the arguments without keeping what was read.
 */
#include "app/command_args.h"

#include <limits>

namespace tovik::app {
namespace {

std::unexpected<Error> invalid_type(const nlohmann::ordered_json& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe_json_value(v), expected);
}

template <typename T>
Result<T> read_unsigned(const nlohmann::ordered_json& v, std::string_view name) {
  // is_number_integer is also true for unsigned values, so this test has to come first. The parser
  // stores non-negative integers as unsigned, which leaves negative ones for the second test. As
  // u8, 300 fails here because it exceeds 255, -1 fails below, and 1.5 is an invalid type.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail("invalid value: integer `{}`, expected {}", n, name);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) return fail("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name);
  return invalid_type(v, name);
}

// The first element that fails ends the read with that element's error, which does not tell its
// position. An empty array gives an empty vector.
template <typename T, typename F>
Result<std::vector<T>> read_list(const nlohmann::ordered_json& v, F&& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(element(e)));
  return out;
}

}  // namespace

std::string describe_json_value(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::ordered_json::value_t::string:
      // dump adds the quotes and escapes. The replace handler matters because the default one
      // throws on invalid UTF-8, which would turn an error text into an exception.
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    case nlohmann::ordered_json::value_t::array:
      return "sequence";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> read_json_string(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_json_bool(const nlohmann::ordered_json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::uint32_t> read_json_u32(const nlohmann::ordered_json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_json_u64(const nlohmann::ordered_json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

// Integers are accepted too and converted: 3 reads as 3.0. Beyond 2^53 an integer may lose
// precision.
Result<double> read_json_f64(const nlohmann::ordered_json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

// Three outcomes: an error when the call carried raw bytes, null when the key is absent or the
// arguments are no object, else a pointer into the invocation's own JSON. The pointer is good only
// as long as that JSON, so required and optional hand out copies.
Result<const nlohmann::ordered_json*> CommandArgs::lookup(std::string_view key) const {
  if (inv_.raw_body)
    return fail("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key);
  if (!inv_.args.is_object()) return static_cast<const nlohmann::ordered_json*>(nullptr);
  auto it = inv_.args.find(std::string(key));
  if (it == inv_.args.end()) return static_cast<const nlohmann::ordered_json*>(nullptr);
  return &*it;
}

// A key present with a JSON null counts as present; it is then up to the reader to refuse it, for
// instance with "invalid type: null, expected a string".
Result<nlohmann::ordered_json> CommandArgs::required(std::string_view key) const {
  const nlohmann::ordered_json* v = TRY(lookup(key));
  if (!v) return fail("command {} missing required key {}", command_, key);
  return *v;
}

// Here null and an absent key are the same, so a reader never sees null for an optional argument.
Result<std::optional<nlohmann::ordered_json>> CommandArgs::optional(std::string_view key) const {
  const nlohmann::ordered_json* v = TRY(lookup(key));
  if (!v || v->is_null()) return std::optional<nlohmann::ordered_json>();
  return std::optional<nlohmann::ordered_json>(*v);
}

// For key "count" of command "demo" given null, the text is "invalid args `count` for command
// `demo`: invalid type: null, expected u32".
Error CommandArgs::invalid(std::string_view key, const Error& reader_error) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_error.text()));
}

namespace {

// Errors of required itself pass unchanged, as they already name command and key; only the
// reader's error is wrapped.
template <typename T, typename Reader>
Result<T> take_required(const CommandArgs& a, std::string_view key, Reader reader) {
  auto v = TRY(a.required(key));
  auto r = reader(v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::move(*r);
}

template <typename T, typename Reader>
Result<std::optional<T>> take_optional(const CommandArgs& a, std::string_view key, Reader reader) {
  auto v = TRY(a.optional(key));
  if (!v) return std::optional<T>();
  auto r = reader(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::string> CommandArgs::string(std::string_view key) const {
  return take_required<std::string>(*this, key, read_json_string);
}
Result<std::optional<std::string>> CommandArgs::opt_string(std::string_view key) const {
  return take_optional<std::string>(*this, key, read_json_string);
}
Result<bool> CommandArgs::boolean(std::string_view key) const { return take_required<bool>(*this, key, read_json_bool); }
Result<std::optional<bool>> CommandArgs::opt_boolean(std::string_view key) const {
  return take_optional<bool>(*this, key, read_json_bool);
}
Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return take_required<std::uint32_t>(*this, key, read_json_u32);
}
Result<std::optional<std::uint64_t>> CommandArgs::opt_u64(std::string_view key) const {
  return take_optional<std::uint64_t>(*this, key, read_json_u64);
}
Result<double> CommandArgs::number(std::string_view key) const {
  return take_required<double>(*this, key, read_json_f64);
}
Result<std::optional<double>> CommandArgs::opt_number(std::string_view key) const {
  return take_optional<double>(*this, key, read_json_f64);
}
Result<std::vector<std::string>> CommandArgs::string_list(std::string_view key) const {
  return take_required<std::vector<std::string>>(
      *this, key, [](const nlohmann::ordered_json& v) { return read_list<std::string>(v, read_json_string); });
}
// One bad element fails the whole list: [1, 256] is refused because 256 exceeds the u8 range.
Result<std::vector<std::uint8_t>> CommandArgs::byte_list(std::string_view key) const {
  return take_required<std::vector<std::uint8_t>>(*this, key, [](const nlohmann::ordered_json& v) {
    return read_list<std::uint8_t>(v, [](const nlohmann::ordered_json& e) { return read_unsigned<std::uint8_t>(e, "u8"); });
  });
}

// Checks in the order of the spec and returns the first failure. Arguments that the spec does not
// list are not looked at.
Result<void> CommandArgs::read_all(const CommandSpec& spec) const {
  // Looks only at the outer shape: an object or an array passes, and its fields are not examined.
  // The name serves the error text.
  auto record = [](std::string_view name) {
    return [name](const nlohmann::ordered_json& v) -> Result<nlohmann::ordered_json> {
      if (!v.is_object() && !v.is_array()) return invalid_type(v, fmt::format("struct {}", name));
      return v;
    };
  };
  for (const auto& arg : spec.args) {
    Result<void> r;
    // Wraps a reader so that it answers the original JSON instead of its own type. Readers of
    // every type then fit one instantiation, and the value is dropped, leaving only success or the
    // error. For an optional argument, absence is success.
    auto check = [&](auto reader) -> Result<void> {
      if (arg.required) return transform(take_required<nlohmann::ordered_json>(*this, arg.key, [&](const nlohmann::ordered_json& v) {
                                           return transform(reader(v), [&](auto&&) { return v; });
                                         }),
                                         [](nlohmann::ordered_json&&) {});
      return transform(take_optional<nlohmann::ordered_json>(*this, arg.key, [&](const nlohmann::ordered_json& v) {
                         return transform(reader(v), [&](auto&&) { return v; });
                       }),
                       [](std::optional<nlohmann::ordered_json>&&) {});
    };
    switch (arg.kind) {
      case ArgKind::String: r = check(read_json_string); break;
      case ArgKind::Bool: r = check(read_json_bool); break;
      case ArgKind::U32: r = check(read_json_u32); break;
      case ArgKind::U64: r = check(read_json_u64); break;
      case ArgKind::Number: r = check(read_json_f64); break;
      case ArgKind::StringList:
        r = check([](const nlohmann::ordered_json& v) { return read_list<std::string>(v, read_json_string); });
        break;
      case ArgKind::ByteList:
        r = check([](const nlohmann::ordered_json& v) {
          return read_list<std::uint8_t>(v, [](const nlohmann::ordered_json& e) { return read_unsigned<std::uint8_t>(e, "u8"); });
        });
        break;
      // Accepts whatever value is there, null included, but a required key must still be present.
      case ArgKind::Any: r = check([](const nlohmann::ordered_json& v) -> Result<nlohmann::ordered_json> { return v; }); break;
      case ArgKind::Record: r = check(record(arg.record)); break;
      case ArgKind::RecordList:
        r = check([&](const nlohmann::ordered_json& v) { return read_list<nlohmann::ordered_json>(v, record(arg.record)); });
        break;
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace tovik::app

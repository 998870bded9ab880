/*
 * Takes a command's arguments out of the JSON of one invocation and words the failure when they do
 * not fit. lookup finds the raw value and tells a bytes payload, which is a failure, from an
 * absent key, which is a null pointer; the typed readers in the header build on that. read_all
 * walks the spec table through the same readers but throws the values away, so its outcome is
 * either the first failure or nothing.
 */
#include "command/command_args.h"

namespace tovik::command {
namespace {

// A record argument of a command whose reader is not built yet: only its JSON kind is checked.
Result<void> record_shape(const nlohmann::ordered_json& v, std::string_view record) {
  // An array of any content passes like an object does, so [] is accepted for a record while "x"
  // or 3 is not.
  if (v.is_object() || v.is_array()) return {};
  return fail("invalid type: {}, expected struct {}", json::describe_found(v), record);
}

}  // namespace

Result<const nlohmann::ordered_json*> CommandArgs::lookup(std::string_view key) const {
  if (inv_.raw_body)
    return fail("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key);
  // Arguments that are no JSON object count as having no keys: a required one is then reported
  // missing and an optional one reads as nullopt.
  if (!inv_.args.is_object()) return static_cast<const nlohmann::ordered_json*>(nullptr);
  auto it = inv_.args.find(key);
  if (it == inv_.args.end()) return static_cast<const nlohmann::ordered_json*>(nullptr);
  // Points into inv_.args, so it must not outlive the invocation.
  return &*it;
}

Result<void> CommandArgs::read_all(const CommandSpec& spec) const {
  for (const auto& arg : spec.args) {
    auto take = [&]<typename T>() -> Result<void> {
      // get hands a JSON null to the reader of T, while opt takes it as absent.
      if (arg.required) return transform(get<T>(arg.key), [](T&&) {});
      return transform(opt<T>(arg.key), [](std::optional<T>&&) {});
    };
    Result<void> r;
    switch (arg.kind) {
      case ArgKind::String:
        r = take.operator()<std::string>();
        break;
      case ArgKind::Bool:
        r = take.operator()<bool>();
        break;
      case ArgKind::U32:
        r = take.operator()<std::uint32_t>();
        break;
      case ArgKind::U64:
        r = take.operator()<std::uint64_t>();
        break;
      case ArgKind::Number:
        r = take.operator()<double>();
        break;
      case ArgKind::StringList:
        r = take.operator()<std::vector<std::string>>();
        break;
      case ArgKind::ByteList:
        r = take.operator()<std::vector<std::uint8_t>>();
        break;
      case ArgKind::Any:
        r = take.operator()<nlohmann::ordered_json>();
        break;
      case ArgKind::Record:
      case ArgKind::RecordList: {
        const nlohmann::ordered_json* v = TRY(lookup(arg.key));
        if (!v || v->is_null()) {
          if (arg.required && !v) return fail("command {} missing required key {}", command_, arg.key);
          if (arg.required) r = record_shape(*v, arg.record);
          break;
        }
        if (arg.kind == ArgKind::Record) {
          r = record_shape(*v, arg.record);
        } else if (!v->is_array()) {
          r = fail("invalid type: {}, expected a sequence", json::describe_found(*v));
        } else {
          // The first bad item stays in r and later ones are skipped; an empty list passes.
          for (const auto& item : *v)
            if (r) r = record_shape(item, arg.record);
        }
        if (!r) return fail("invalid args `{}` for command `{}`: {}", arg.key, command_, r.error().text());
        break;
      }
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace tovik::command

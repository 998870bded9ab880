/*
 * Renders the application's built-in tables of commands, events and plugin command grants as JSON.
 * Each function reads its table afresh and returns an array of objects, changing nothing. The
 * ordered JSON type keeps keys in the order they are inserted, so equal tables give equal text.
 */
#include "app/table_export.h"

#include <string_view>

#include "app/command_table.h"
#include "context/event_names.h"
#include "context/permissions.h"

namespace tovik::app {
namespace {

// The switch has no default, so a compiler can warn when a new kind is left out. The "?" answers a
// value outside the enumerators.
std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "String";
    case ArgKind::Bool:
      return "Bool";
    case ArgKind::U32:
      return "U32";
    case ArgKind::U64:
      return "U64";
    case ArgKind::Number:
      return "Number";
    case ArgKind::StringList:
      return "StringList";
    case ArgKind::ByteList:
      return "ByteList";
    case ArgKind::Any:
      return "Any";
    case ArgKind::Record:
      return "Record";
    case ArgKind::RecordList:
      return "RecordList";
  }
  return "?";
}

}  // namespace

nlohmann::ordered_json commands_json() {
  // Starts as an explicit array, so an empty table yields [] and not null; the same goes for the
  // argument lists.
  auto out = nlohmann::ordered_json::array();
  for (const Command& c : command_specs()) {
    auto args = nlohmann::ordered_json::array();
    for (const ArgSpec& a : c.args) {
      nlohmann::ordered_json arg = {{"key", a.key}, {"kind", kind_name(a.kind)}, {"required", a.required}};
      // The "record" key is present for the two record kinds alone, so a reader must treat it as
      // optional.
      if (a.kind == ArgKind::Record || a.kind == ArgKind::RecordList) arg["record"] = a.record;
      args.push_back(std::move(arg));
    }
    out.push_back(
        {{"name", c.name}, {"mode", c.mode == CommandMode::Sync ? "sync" : "async"}, {"arguments", std::move(args)}});
  }
  return out;
}

nlohmann::ordered_json events_json() {
  auto out = nlohmann::ordered_json::array();
  for (const context::EventName& e : context::kEventNames) out.push_back({{"name", e.text}, {"perId", e.per_id}});
  return out;
}

nlohmann::ordered_json plugin_commands_json() {
  // Held in a local because the loop walks the authority's own table and also resolves through it.
  auto authority = context::builtin_command_authority();
  const auto windows = context::builtin_window_grants();
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : authority->table().allowed) {
    const std::string& name = entry.first;
    // Asks the authority itself about each window instead of reading the grants directly, so the
    // list shows what `resolve` answers for the application's own pages. A command allowed in the
    // table but granted to no window is still listed, with an empty array.
    auto granted = nlohmann::ordered_json::array();
    for (const auto& w : windows)
      if (authority->resolve(name, w.window, w.window, context::PageOrigin::own())) granted.push_back(w.window);
    out.push_back({{"name", name}, {"windows", std::move(granted)}});
  }
  return out;
}

}  // namespace tovik::app

// The application's fixed tables as the JSON the build writes to <build>/generated/ (tools/table_export.cpp), for
// the page's bindings check and anyone else who reads them.
#pragma once

#include <nlohmann/json.hpp>

namespace tovik::app {

// Every command of the table, in its order:
// [{"name", "mode": "sync"|"async", "arguments": [{"key", "kind", "required"[, "record"]}]}]. "kind" is the name
// of the argument's ArgKind ("String", "U32", "RecordList"...); "record" is there for Record and RecordList.
nlohmann::ordered_json commands_json();

// Every event the native side sends: [{"name", "perId"}], perId true when it is sent as "<name>:<id>".
nlohmann::ordered_json events_json();

// Every shell and plugin command of the permission table: [{"name": "plugin:dialog|open", "windows": [...]}], with
// the windows whose own page may call it.
nlohmann::ordered_json plugin_commands_json();

}  // namespace tovik::app

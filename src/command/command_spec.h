// How a page command is described: its name, its mode and the arguments it reads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovik::command {

enum class CommandMode { Sync, Async };

// How a JSON argument is read.
enum class ArgKind {
  String,
  Bool,
  U32,
  U64,
  Number,      // f64
  StringList,  // list of strings
  ByteList,    // list of byte values
  Any,         // any JSON value
  Record,      // a record, named by ArgSpec::record
  RecordList,  // a list of records
};

struct ArgSpec {
  std::string_view key;  // camelCase JSON key
  ArgKind kind;
  bool required;
  std::string_view record = {};  // record name for Record and RecordList
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::span<const ArgSpec> args;
};

}  // namespace tovik::command

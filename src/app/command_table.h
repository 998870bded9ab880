// The fixed table of the page's commands: names, modes and argument lists.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovik::app {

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

inline constexpr std::size_t kCommandCount = 80;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 37;

// Every command, sorted by name.
std::span<const CommandSpec> command_specs();

// The command of exactly this name, or null. Compares length first, then bytes; allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace tovik::app

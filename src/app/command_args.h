// Taking a command's arguments from the page's call, with the texts the page gets back for bad calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "core/result.h"
#include "shell/shell.h"

namespace tovik::app {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const shell::Invocation& inv) : command_(command), inv_(inv) {}

  std::string_view command() const { return command_; }

  // The raw value of a required key ("command {} missing required key {}" when absent).
  Result<nlohmann::ordered_json> required(std::string_view key) const;
  // The raw value of an optional key; absent and null both answer nullopt.
  Result<std::optional<nlohmann::ordered_json>> optional(std::string_view key) const;

  // Wraps a reader's message as the page sees it: "invalid args `{key}` for command `{name}`: {message}".
  Error invalid(std::string_view key, const Error& reader_error) const;

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<std::vector<std::string>> string_list(std::string_view key) const;
  Result<std::vector<std::uint8_t>> byte_list(std::string_view key) const;

  // A managed state parameter: the value, or the "state not managed" failure naming param.
  template <typename T>
  Result<std::shared_ptr<T>> state(shell::Shell& shell, std::string_view param) const {
    if (auto v = shell.managed().get<T>()) return v;
    return fail("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                param, command_);
  }

  // Reads every argument of spec in order, as the command's own reader would (records only by their JSON kind);
  // the first failure ends the reading.
  Result<void> read_all(const CommandSpec& spec) const;

 private:
  Result<const nlohmann::ordered_json*> lookup(std::string_view key) const;

  std::string_view command_;
  const shell::Invocation& inv_;
};

// How a JSON value is named in reader messages ("string \"x\"", "integer `5`", "map", ...).
std::string describe_json_value(const nlohmann::ordered_json& v);

// Readers of single JSON values, with the reader messages ("invalid type: {found}, expected {what}").
Result<std::string> read_json_string(const nlohmann::ordered_json& v);
Result<bool> read_json_bool(const nlohmann::ordered_json& v);
Result<std::uint32_t> read_json_u32(const nlohmann::ordered_json& v);
Result<std::uint64_t> read_json_u64(const nlohmann::ordered_json& v);
Result<double> read_json_f64(const nlohmann::ordered_json& v);

}  // namespace tovik::app

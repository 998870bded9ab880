// Taking a command's arguments from the page's call, with the texts the page gets back for bad calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_spec.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/result.h"
#include "shell/shell.h"

namespace tovik::command {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const shell::Invocation& inv) : command_(command), inv_(inv) {}

  std::string_view command() const { return command_; }

  // A required argument read as T (a string, a number, a list, a record...): "command {} missing required key {}"
  // when absent, "invalid args `{key}` for command `{name}`: {reader message}" when it does not read.
  template <json::Readable T>
  Result<T> get(std::string_view key) const {
    const nlohmann::ordered_json* v = TRY(lookup(key));
    if (!v) return fail("command {} missing required key {}", command_, key);
    return read<T>(key, *v);
  }

  // An optional argument: absent and null both answer nullopt.
  template <json::Readable T>
  Result<std::optional<T>> opt(std::string_view key) const {
    const nlohmann::ordered_json* v = TRY(lookup(key));
    if (!v || v->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(read<T>(key, *v)));
  }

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

  template <typename T>
  Result<T> read(std::string_view key, const nlohmann::ordered_json& v) const {
    auto r = json::read_value<T>(v);
    if (!r) return fail("invalid args `{}` for command `{}`: {}", key, command_, r.error().text());
    return r;
  }

  std::string_view command_;
  const shell::Invocation& inv_;
};

}  // namespace tovik::command

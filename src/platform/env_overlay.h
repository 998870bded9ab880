// The application's environment as its children and its settings see it.
//
// The process environment is only ever read once threads run: setenv is not safe beside getenv on other
// threads. Values the application decides after start (the install folder, for instance) go into an overlay
// instead; every read here and every child's environment take the overlay first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

// A child's environment: names to values, sorted by name.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// The value of `name`: the overlay's when it holds one, else the process environment's, else nothing.
std::optional<std::string> env_var(std::string_view name);

// Sets `name` to `value` in the overlay, for every later read and every child spawned afterwards.
// The name must be non-empty and hold no "=" or NUL; other names are ignored.
void set_env_overlay(std::string name, std::string value);

// The process environment merged with the overlay: what a child inherits unless its spawner changes it. Values set
// with set_own_env are left out.
EnvMap app_environment();

// Sets `name` to `value` in the process environment, for the libraries of this process and the processes they
// start themselves (the web engine's), unless the environment holds `name` already: a value the user gave is kept.
// The application's own children (app_environment) start without a value set here. Call before any thread starts.
void set_own_env(std::string_view name, std::string_view value);

// The process environment as "NAME=value" entries, without the values set with set_own_env: what the program
// started again in place of this process (exec) starts with.
std::vector<std::string> environment_for_exec();

// Removes every overlay value, and forgets which values set_own_env set. For tests.
void clear_env_overlay();

}  // namespace tovik::platform

/*
 * Serves lookups and child environments from two layers, the process environment and an in-memory
 * overlay, with one shared mutex over the overlay and the recorded names. set_own_env writes to
 * the process environment itself and records the name, which app_environment and
 * environment_for_exec then leave out. Only app_environment merges the overlay in;
 * environment_for_exec passes on none of its values.
 */
#include "platform/env_overlay.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

extern char** environ;

namespace tovik::platform {
namespace {

struct Overlay {
  std::shared_mutex mutex;
  EnvMap values;
  std::set<std::string, std::less<>> own;  // names set_own_env set in the process environment
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  {
    auto& o = overlay();
    std::shared_lock lock(o.mutex);
    // An empty overlay value still counts as held and hides the process's own. The answer is a
    // copy, so it stays valid after the lock is released.
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
  }
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

void set_env_overlay(std::string name, std::string value) {
  if (!valid_name(name) || value.find('\0') != std::string::npos) return;
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  o.values.insert_or_assign(std::move(name), std::move(value));
}

EnvMap app_environment() {
  EnvMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" or with an empty name cannot be passed on faithfully; it is left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    // When a name occurs twice, emplace keeps the first entry.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  auto& o = overlay();
  std::shared_lock lock(o.mutex);
  // Erasing comes before merging, so a name that is in both sets reaches the child with its
  // overlay value.
  for (const auto& name : o.own) env.erase(name);
  for (const auto& [k, v] : o.values) env.insert_or_assign(k, v);
  return env;
}

void set_own_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return;
  const std::string key(name);
  // Returning before the insert keeps a value the user gave out of the recorded names, so children
  // still receive it.
  if (std::getenv(key.c_str()) != nullptr) return;
  if (::setenv(key.c_str(), std::string(value).c_str(), 0) != 0) return;
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  o.own.insert(key);
}

std::vector<std::string> environment_for_exec() {
  std::vector<std::string> entries;
  auto& o = overlay();
  std::shared_lock lock(o.mutex);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!o.own.contains(entry.substr(0, entry.find('=')))) entries.emplace_back(entry);
  }
  return entries;
}

void clear_env_overlay() {
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  // The process environment is not touched: variables set by set_own_env stay there and from now
  // on are passed to children like the others.
  o.values.clear();
  o.own.clear();
}

}  // namespace tovik::platform

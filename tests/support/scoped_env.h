// Sets or unsets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tovik::testing {

// The first set() of a name keeps its earlier value in a map, which the destructor writes back to
// the process-wide environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    // Later sets of a name must not save again: with X=1, setting 2 and then 3 still restores 1.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records a name that was not set, so the destructor unsets it instead of leaving it
      // empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tovik::testing

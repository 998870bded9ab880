// Deep links: addresses of the configured schemes ("tovik") handed to the application, by a second start or by
// the desktop's URL handler registration (which starts the program with the address as its one argument).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tovik::shell {

// The scheme of an absolute URL ("tovik" of "tovik://x"), lower-cased; nothing when text is not an absolute URL
// (no scheme, a scheme with characters other than letters, digits, "+", "-" and ".", or white space and control
// characters anywhere in it).
std::optional<std::string> url_scheme(std::string_view text);

// The schemes of the plugin value {"desktop": {"schemes": [...]}}; a value of another shape configures none.
std::vector<std::string> deep_link_schemes(const nlohmann::ordered_json& plugin_value);

// The URL as the log shows it, read as scheme, authority, path, query and fragment: the password of the
// authority's user part as "***", the path as it is, every query value as "..." (names kept), the fragment left
// out ("tovik://me:***@host/cb?code=..."). An "@" or ":" in the path or the query never moves these borders. An
// authority whose ":" is followed by more than digits holds a password with a raw "/", "?" or "#": it is shown up to
// that ":" and "***", and nothing after it ("tovik://me:***").
std::string loggable_url(std::string_view url);

class DeepLinks {
 public:
  using Listener = std::function<void(const std::vector<std::string>& urls)>;

  explicit DeepLinks(std::vector<std::string> schemes);

  const std::vector<std::string>& schemes() const { return schemes_; }

  // Whether a start's command line is exactly the program and one argument that is a URL of a configured scheme.
  bool carries_link(const std::vector<std::string>& argv) const;
  // A start's command line (a second start's, or this process's own once the main page listens for links): when
  // it carries a link, records the link as the current deep link and announces it (to the listeners and the
  // pages). Answers whether it did.
  bool handle_start(const std::vector<std::string>& argv, Shell& shell);

  std::optional<std::vector<std::string>> current() const;
  void on_new_url(Listener listener);

  // Notes that this process's own start link has been handled.
  void own_link_handled();
  // The command line a restart runs, from this process's own: the same, less its link once that has been handled
  // (a callback link handled again after a restart would be taken twice).
  std::vector<std::string> restart_argv(std::vector<std::string> argv) const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
  std::vector<Listener> listeners_;
  std::atomic<bool> own_link_handled_{false};
};

}  // namespace tovik::shell

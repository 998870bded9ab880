#include "shell/deep_link.h"

#include <algorithm>

#include "context/event_names.h"
#include "core/log.h"

namespace tovik::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string loggable_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  // The scheme: a letter, then letters, digits, "+", "-" and ".", up to a ":" before any "/", "?" or "#".
  if (auto colon = url.find(':');
      colon != std::string_view::npos && colon < url.find_first_of("/?#") && colon > 0 && is_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    out.append(url.substr(0, colon + 1));
    rest.remove_prefix(colon + 1);
  }
  rest = rest.substr(0, rest.find('#'));  // the fragment is left out whole
  const auto question = rest.find('?');
  std::string_view hier = rest.substr(0, question);
  if (hier.starts_with("//")) {
    // The authority runs to the path; its user part to the authority's last "@".
    out += "//";
    hier.remove_prefix(2);
    std::string_view authority = hier.substr(0, hier.find('/'));
    hier.remove_prefix(authority.size());
    std::string_view user;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      user = authority.substr(0, at);
      authority.remove_prefix(at);
    }
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon + 1)).append("***");
    } else {
      out += user;
    }
    // After the host only digits may follow a ":". Anything else is a password holding a raw "/", "?" or "#"
    // (the link is not well formed): it and all that follows are left out.
    const auto close = authority.rfind(']');
    const auto colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    if (colon != std::string_view::npos &&
        !std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(colon) + 1, authority.end(), is_digit)) {
      out.append(authority.substr(0, colon + 1)).append("***");
      return out;
    }
    out += authority;
  }
  out += hier;
  if (question == std::string_view::npos) return out;
  out += '?';
  std::string_view query = rest.substr(question + 1);
  bool first = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=...";
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return scheme;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

std::vector<std::string> deep_link_schemes(const nlohmann::ordered_json& plugin_value) {
  std::vector<std::string> schemes;
  if (plugin_value.is_object()) {
    auto desktop = plugin_value.find("desktop");
    if (desktop != plugin_value.end() && desktop->is_object()) {
      auto list = desktop->find("schemes");
      if (list != desktop->end() && list->is_array())
        for (const auto& s : *list)
          if (s.is_string()) schemes.push_back(s.get<std::string>());
    }
  }
  return schemes;
}

bool DeepLinks::carries_link(const std::vector<std::string>& argv) const {
  if (argv.size() != 2) return false;
  auto scheme = url_scheme(argv[1]);
  return scheme && std::find(schemes_.begin(), schemes_.end(), *scheme) != schemes_.end();
}

void DeepLinks::own_link_handled() { own_link_handled_.store(true); }

std::vector<std::string> DeepLinks::restart_argv(std::vector<std::string> argv) const {
  if (own_link_handled_.load() && carries_link(argv)) argv.pop_back();
  return argv;
}

bool DeepLinks::handle_start(const std::vector<std::string>& argv, Shell& shell) {
  if (!carries_link(argv)) return false;
  std::vector<std::string> urls{argv[1]};
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = urls;
    listeners = listeners_;
  }
  log::info("vantor_tovik_lib::shell::deep_link", "deep link received", {{"url", log::plain(loggable_url(argv[1]))}});
  for (const auto& l : listeners) l(urls);
  shell.emit(context::kDeepLinkEvent, urls);
  return true;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinks::on_new_url(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

}  // namespace tovik::shell

#include "shell/deep_link.h"

#include <algorithm>

#include "context/event_names.h"
#include "core/log.h"
#include "core/url_redaction.h"

namespace tovik::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string redact_url_query(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url.substr(0, url.find('#')));
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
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

std::string loggable_url(std::string_view url) { return redact_url_query(core::redact_url_password(url)); }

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

#include "platform/user_path.h"

#include <string>

#include "core/text.h"
#include "platform/known_folders.h"

namespace tovik::platform {

std::filesystem::path normalize_user_path(std::string_view text) {
  std::string_view s = core::trim_white_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s == "~") {
    auto home = home_dir();
    if (!home || !core::valid_utf8(home->native())) return std::filesystem::path("~");
    return *home;
  }
  if (s.starts_with("~/") || s.starts_with("~\\")) {
    auto home = home_dir();
    if (!home) return std::filesystem::path(std::string(s));
    return *home / std::string(s.substr(2));
  }
  return std::filesystem::path(std::string(s));
}

}  // namespace tovik::platform

// Paths typed or pasted by the user, or sent by the page: surrounding blanks and quotes gone, a leading "~" read
// as the home folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovik::platform {

// In order: white space off both ends; every double quote off both ends; then every single quote off both ends.
// "~" alone is the home folder; "~/" or "~\" followed by a rest is the home folder joined with the rest. Anything
// else (a tilde elsewhere, "~x", "~~") stays as it is, and so does the whole text when the home folder cannot be
// found. Never fails; the path is neither checked nor made absolute.
std::filesystem::path normalize_user_path(std::string_view text);

}  // namespace tovik::platform

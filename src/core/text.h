// Text helpers shared by the readers of environment variables and files: UTF-8 validity and Unicode trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::core {

// The UTF-8 sequence starting at s[i]: its code point and length, or nothing when it is invalid (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view s, std::size_t i);

bool valid_utf8(std::string_view s);

// s with each byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);

// s without Unicode white space at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view s);

// Text in double quotes with quotes, backslashes and control characters escaped ("a \"b\"\n"), for messages.
std::string debug_quote(std::string_view s);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

}  // namespace tovik::core

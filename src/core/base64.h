// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /", "=" padding) and data URLs.
//
// The decoder is strict: the padding must stand exactly where the encoder puts it, and anything outside the
// alphabet (white space, line breaks, a "data:" prefix) or non-zero bits after the last whole byte fail with one
// of these texts ({byte} in decimal, {offset} counted from 0 in the input):
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet, or a misplaced "="
//   "Invalid input length: {n}"                 one symbol too many for a whole number of bytes
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol carries bits past the last byte
//   "Invalid padding"                           padding missing, or too short
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::core {

// Padded, no line breaks.
std::string base64_encode(std::string_view bytes);

Result<std::string> base64_decode(std::string_view text);

// "data:{mime_type};base64,{the whole content, encoded}".
std::string data_url(std::string_view mime_type, std::string_view bytes);

}  // namespace tovik::core

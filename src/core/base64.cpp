#include "core/base64.h"

#include <array>
#include <cstdint>

namespace tovik::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

std::uint8_t value_of(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::unexpected<Error> invalid_symbol(char c, std::size_t offset) {
  return fail("Invalid symbol {}, offset {}.", byte_of(c), offset);
}

std::size_t encoded_size(std::string_view bytes) { return (bytes.size() + 2) / 3 * 4; }

void append_base64(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kPad;
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(encoded_size(bytes));
  append_base64(out, bytes);
  return out;
}

// The input is read as whole quads followed by one last group of one to four symbols, which is the only place
// padding may stand. Faults are reported in this order: a stray last byte of an input one symbol too long (the
// usual trailing line break), then the first bad symbol of the whole quads, then the last group.
Result<std::string> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1) {
    char last = text.back();
    if (last != kPad && value_of(last) == kInvalid) return invalid_symbol(last, len - 1);
  }
  // Whole quads before the last group (which is a whole quad itself when the length divides by four).
  std::size_t body = len - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(body / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = value_of(text[i + k]);
      if (v == kInvalid) return invalid_symbol(text[i + k], i + k);
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  // The last group: symbols, then padding, and nothing after the padding.
  std::array<std::uint8_t, 4> values{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const char c = text[body + k];
    if (c == kPad) {
      // Padding may only follow two or three symbols.
      if (k < 2) return invalid_symbol(c, body + k);
      if (padding == 0) first_pad = body + k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(kPad, first_pad);
    std::uint8_t v = value_of(c);
    if (v == kInvalid) return invalid_symbol(c, body + k);
    values[symbols++] = v;
    last_symbol = c;
  }
  if (len > 0 && symbols < 2) return fail("Invalid input length: {}", body + symbols);
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");

  // Two symbols make one byte, three make two, four make three; the bits past the last byte must be zero.
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) n = (n << 6) | values[k];
  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t spare = bytes == 0 ? 0 : (n & ((1u << (24 - bytes * 8)) - 1));
  if (spare != 0) return fail("Invalid last symbol {}, offset {}.", byte_of(last_symbol), body + symbols - 1);
  for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>((n >> (16 - 8 * b)) & 0xFF);
  return out;
}

std::string data_url(std::string_view mime_type, std::string_view bytes) {
  std::string out = "data:";
  out.reserve(5 + mime_type.size() + 8 + encoded_size(bytes));
  out += mime_type;
  out += ";base64,";
  append_base64(out, bytes);
  return out;
}

}  // namespace tovik::core

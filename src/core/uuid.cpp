#include "core/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tovik::core {
namespace {

Result<void> fill_random(unsigned char* b, std::size_t size, std::string_view what) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(b + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail("{}: {} (os error {})", what, ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "Unknown error", err);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> uuid_text(bool hyphens) {
  std::array<unsigned char, 16> b{};
  TRY(fill_random(b.data(), b.size(), "generate id"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

Result<std::string> new_uuid_v4() { return uuid_text(true); }
Result<std::string> new_uuid_v4_simple() { return uuid_text(false); }

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  TRY(fill_random(b.data(), b.size(), "random bytes"));
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace tovik::core

/*
 * Hashes a package file with OpenSSL and compares the result, as hexadecimal text, with the digest
 * the caller expects. Opening, reading and hashing share one inner scope, which leaves only the
 * finished hexadecimal string for the comparison. A failure at any step returns at once with its
 * own error text.
 */
#include "component/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/process.h"

namespace tovik::component {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Closes the descriptor on every way out of the scope, early error returns included; a negative
// one, from a failed open, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<void> verify_sha512(const std::filesystem::path& package, std::string_view expected) {
  std::string hex;
  {
    FdCloser file{::open(package.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
      return fail(Error(platform::os_error_text(errno)).context(fmt::format("open {}", package.string())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return fail("start SHA-512 digest");
    std::vector<unsigned char> buffer(kBufferSize);
    while (true) {
      ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A signal came before any byte was read, so nothing has been hashed yet and the read can
        // simply be repeated.
        if (errno == EINTR) continue;
        return fail(Error(platform::os_error_text(errno)).context(fmt::format("read {}", package.string())));
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return fail("SHA-512 digest");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("finish SHA-512 digest");
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: the byte 0x3f becomes "3f".
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xf];
    }
  }  // the file is closed before the comparison
  const std::string_view want = core::trim_white_space(expected);
  // Sizes are compared first, so the loop never indexes past the end of hex; an empty expected
  // text fails here.
  bool same = want.size() == hex.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = lower_ascii(want[i]) == hex[i];
  if (!same) return fail("sha512 mismatch for {}: expected {}, got {}", package.string(), want, hex);
  return {};
}

}  // namespace tovik::component

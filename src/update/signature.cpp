/*
 * Checks minisign signatures through OpenSSL's EVP calls. read_public_key turns the setting into a
 * key, and MinisignSignature::read accepts a signature text only under that key and keeps a copy
 * of it, so that afterwards only a digest is needed. The digest comes either from verify_file,
 * which reads a finished file, or from a Blake2b512 fed piece by piece, whose result goes to
 * verify_digest. Both ways, like the global signature inside read, end in ed25519_verify.
 */
#include "update/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"

namespace tovik::update {
namespace {

// The blank at the end belongs to each prefix: a line with nothing after its colon does not match.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The lines of a text, without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three, the middle one empty.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The signature must point at 64 readable bytes, since its length is fixed in the call. The
// message is the 64-byte digest for a file, or signature plus comment text for the global
// signature.
Result<void> ed25519_verify(const MinisignKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                            std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return fail("unusable public key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses to start with
  // one named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return fail("signature check could not start");
  // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only
  // exactly 1 passes.
  if (EVP_DigestVerify(ctx.get(), signature, 64, message, size) != 1) return fail("bad signature");
  return {};
}

}  // namespace

Result<MinisignKey> read_public_key(std::string_view setting) {
  auto file = core::base64_decode(setting);
  if (!file) return fail("updater public key is not base64");
  std::string_view key_line;
  // The first line that is neither empty nor an untrusted comment is taken, and later ones are
  // ignored. With no such line key_line stays empty and fails the length check below.
  for (auto line : lines_of(*file)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    key_line = line;
    break;
  }
  auto raw = core::base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below. The
  // copies rely on this check.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("updater public key is malformed");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> MinisignSignature::read(std::string_view text, const MinisignKey& key) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("malformed signature file");
  auto sig = core::base64_decode(lines[1]);
  auto global = core::base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The global signature is the bare
  // 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("malformed signature file");
  if (sig->compare(0, 2, "Ed") == 0) return fail("legacy signature (not prehashed) refused");
  if (sig->compare(0, 2, "ED") != 0) return fail("unknown signature algorithm");
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return fail("signed with another key");

  MinisignSignature s;
  s.key_ = key;
  std::memcpy(s.signature_.data(), sig->data() + 10, 64);
  // The global signature covers the signature and the trusted comment's text.
  std::string signed_comment(sig->data() + 10, 64);
  // The prefix is not signed, and lines_of has already removed the line end: for "trusted comment:
  // v1" the message is 64 + 2 = 66 bytes.
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  auto ok = ed25519_verify(key, reinterpret_cast<const std::uint8_t*>(global->data()),
                           reinterpret_cast<const std::uint8_t*>(signed_comment.data()), signed_comment.size());
  if (!ok) return fail("trusted comment does not match its signature");
  return s;
}

Result<void> MinisignSignature::verify_file(const std::filesystem::path& file) const {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", file.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool started = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1;
  std::vector<char> buffer(1 << 16);
  Result<void> outcome;
  // The loop is left only by break or by started turning false, never by a return, so the
  // descriptor is closed on every path.
  while (started) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = fail("read {}: {}", file.string(), std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) started = false;
  }
  ::close(fd);
  if (!started) return fail("digest could not be computed");
  // A read error leaves started true and is reported here, before the digest of a partly read file
  // could be used.
  TRY(std::move(outcome));
  std::uint8_t digest[64];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != 64) return fail("digest could not be computed");
  if (!ed25519_verify(key_, signature_.data(), digest, size)) return fail("signature does not match the file");
  return {};
}

Result<void> MinisignSignature::verify_digest(const std::array<std::uint8_t, 64>& digest) const {
  if (!ed25519_verify(key_, signature_.data(), digest.data(), digest.size()))
    return fail("signature does not match the file");
  return {};
}

// ok is true only between a successful start and the first failure or finish.
struct Blake2b512::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

Blake2b512::Blake2b512() : impl_(new Impl) {
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() { delete impl_; }

void Blake2b512::update(std::string_view bytes) {
  if (impl_->ok && EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) impl_->ok = false;
}

// Works once: after a successful finish ok is false, so a second call fails and further updates
// are ignored. An update that failed earlier also surfaces here, as update itself reports nothing.
Result<std::array<std::uint8_t, 64>> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &size) != 1 || size != 64)
    return fail("digest could not be computed");
  impl_->ok = false;
  return digest;
}

// A signature text that is malformed or made with another key is refused before the file is
// opened.
Result<void> verify_minisign(const std::filesystem::path& file, std::string_view signature_text,
                             const MinisignKey& key) {
  auto signature = TRY(MinisignSignature::read(signature_text, key));
  return signature.verify_file(file);
}

}  // namespace tovik::update

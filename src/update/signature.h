// Minisign signatures of update installers, checked with OpenSSL.
//
// A public key is the updater's "pubkey" setting: the base64 of a minisign public key file (its "untrusted
// comment:" line, then the key line). A key line is the base64 of "Ed", the 8-byte key id and the 32-byte Ed25519
// key. A signature file (".minisig") has four lines: an untrusted comment; the base64 of the algorithm, the key id
// and the 64-byte signature; "trusted comment: " and its text; the base64 of the global signature, which signs the
// signature followed by the trusted comment's text.
//
// Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 digest of the file) are accepted, so the file is
// read in pieces and never held whole; a legacy signature ("Ed", over the whole file) is refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tovik::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the updater's "pubkey" setting.
Result<MinisignKey> read_public_key(std::string_view setting);

// A signature file read and checked against the key: its form, its key id, and the global signature over its
// trusted comment. What remains is the file's digest.
class MinisignSignature {
 public:
  static Result<MinisignSignature> read(std::string_view text, const MinisignKey& key);

  // Checks the file's BLAKE2b-512 digest against the signature. Reads the file in pieces.
  Result<void> verify_file(const std::filesystem::path& file) const;
  // Checks a digest taken while the file was written.
  Result<void> verify_digest(const std::array<std::uint8_t, 64>& digest) const;

 private:
  MinisignKey key_;
  std::array<std::uint8_t, 64> signature_{};
};

// A BLAKE2b-512 digest taken piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  // The digest; fails when the library could not compute it.
  Result<std::array<std::uint8_t, 64>> finish();

 private:
  struct Impl;
  Impl* impl_;
};

// Both steps in one: the form of the signature file, then the file.
Result<void> verify_minisign(const std::filesystem::path& file, std::string_view signature_text,
                             const MinisignKey& key);

}  // namespace tovik::update

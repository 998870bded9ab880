// The SHA-512 check of a downloaded package.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "component/verify.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

// Gives the digest as 128 hex digits, two for each of the 64 bytes SHA512 writes. The 02 in the
// format keeps a leading zero, so byte 0x0a adds "0a"; without it the text would come out short.
std::string sha512_hex(const std::string& bytes) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class PackageVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. The remove_all that follows
    // clears a folder left by an earlier run with the same id.
    root_ = fs::temp_directory_path() / ("tovik-verify-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. Opening truncates, which lets the rows reuse one file name.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }
  fs::path root_;
};

TEST_F(PackageVerify, AcceptsTheDigestInItsForms) {
  std::string big(64 * 1024 + 1, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
  // 65536 is 5. A second block read as a copy of the first would therefore change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;  // built from the bytes' digest
  };
  const std::string empty_digest = sha512_hex("");
  const Row rows[] = {
      {"lower", "package bytes", sha512_hex("package bytes")},
      {"upper", "package bytes", upper(sha512_hex("package bytes"))},
      {"blanks and newline", "package bytes", " \t" + sha512_hex("package bytes") + "\r\n"},
      {"unicode blanks", "package bytes", "\u3000" + sha512_hex("package bytes") + "\u00a0"},
      {"empty file", "", empty_digest},
      {"one byte past the buffer", big, sha512_hex(big)},
      {"one buffer exactly", big.substr(0, 64 * 1024), sha512_hex(big.substr(0, 64 * 1024))},
  };
  for (const auto& r : rows) {
    auto got = verify_sha512(write("p.zip", r.bytes), r.expected);
    EXPECT_TRUE(got) << r.name << ": " << (got ? "" : got.error().text());
  }
  // Holds the helper against a literal, so a mistake in sha512_hex cannot hide behind expectations
  // built with it.
  EXPECT_EQ(empty_digest.substr(0, 16), "cf83e1357eefb8bd");
}

TEST_F(PackageVerify, RefusesWithItsText) {
  const fs::path p = write("p.zip", "package bytes");
  const std::string good = sha512_hex("package bytes");
  struct Row {
    const char* name;
    std::string expected;
    // Differs from expected in the base64 row alone: blanks around the text are gone from the
    // message, while the inner blank stays.
    std::string shown;  // the expected text the message shows
  };
  const Row rows[] = {
      {"127 digits", good.substr(0, 127), good.substr(0, 127)},
      {"129 digits", good + "0", good + "0"},
      {"prefixed", "sha512-" + good, "sha512-" + good},
      {"base64", " z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg== ",
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
      {"other content", sha512_hex("other bytes"), sha512_hex("other bytes")},
      {"empty", "", ""},
      {"inner blank", good.substr(0, 64) + " " + good.substr(64), good.substr(0, 64) + " " + good.substr(64)},
  };
  for (const auto& r : rows) {
    auto got = verify_sha512(p, r.expected);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(),
              fmt::format("sha512 mismatch for {}: expected {}, got {}", p.string(), r.shown, good))
        << r.name;
    // A mismatch has no deeper cause, so the chain holds this one message.
    EXPECT_EQ(got.error().chain().size(), 1u) << r.name;
  }

  auto missing = verify_sha512(root_ / "missing.zip", good);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (root_ / "missing.zip").string());
  // The system's reason sits at the root of the chain, below the "open" message.
  EXPECT_NE(missing.error().root().find("os error 2"), std::string::npos) << missing.error().root();

  // A folder opens but does not read.
  auto folder = verify_sha512(root_, good);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + root_.string());
}

}  // namespace
}  // namespace tovik::component

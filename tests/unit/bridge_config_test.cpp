/*
 * Pins down how the bridge settings file is read, written and given a secret. Reading returns a
 * whole configuration whatever is on disk: a file that does not parse gives the defaults and a
 * warning, a missing or unreadable one gives the defaults in silence. Writing replaces the file
 * with a fixed layout and reports the failing step. Reads whose log matters run in a forked copy
 * through run_forked_logged, which returns the logged text. The tests share no files; each has a
 * TempDir of its own.
 */
#include "sales_agent/bridge_config.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_io.h"
#include "support/forked.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// Creates the missing parent folders first, because an ofstream does not create them and would
// fail without a word.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Disabled, no secret, port 18790: the value expected wherever a file cannot be used.
const BridgeConfig kDefaults{false, "", 18790};

TEST(BridgeConfigRead, FileTable) {
  struct Row {
    const char* label;
    std::optional<std::string> bytes;  // none: no file
    BridgeConfig want;
    bool warns;  // a parse error: the WARN line
  };
  // One bad field discards the whole file: with "enabled" true and the port missing, the result is
  // still disabled. The port has to fit 0 to 65535, both ends included. An array of the three
  // values in order is accepted too. Bytes that are not UTF-8 count as an unreadable file and not
  // as a parse error, hence no warning in that row.
  const Row rows[] = {
      {"missing", std::nullopt, kDefaults, false},
      {"empty", "", kDefaults, true},
      {"blank", " \n\t ", kDefaults, true},
      {"empty object", "{}", kDefaults, true},
      {"a key missing", R"({"enabled": true, "shared_secret": "s"})", kDefaults, true},
      {"extra key",
       R"({"enabled": true, "comment": [1, {"x": null}], "shared_secret": "s", "local_server_port": 1})",
       {true, "s", 1},
       false},
      {"port 70000", R"({"enabled": true, "shared_secret": "s", "local_server_port": 70000})", kDefaults, true},
      {"port -1", R"({"enabled": true, "shared_secret": "s", "local_server_port": -1})", kDefaults, true},
      {"port 0", R"({"enabled": false, "shared_secret": "", "local_server_port": 0})", {false, "", 0}, false},
      {"port 65535",
       R"({"enabled": true, "shared_secret": "k", "local_server_port": 65535})",
       {true, "k", 65535},
       false},
      {"array form", R"([true, "abc", 4242])", {true, "abc", 4242}, false},
      {"array of two", R"([true, "abc"])", kDefaults, true},
      {"duplicate key", R"({"enabled": true, "enabled": false, "shared_secret": "s", "local_server_port": 1})",
       kDefaults, true},
      {"null value", R"({"enabled": null, "shared_secret": "s", "local_server_port": 1})", kDefaults, true},
      {"another JSON type", "42", kDefaults, true},
      {"trailing text", R"({"enabled": true, "shared_secret": "s", "local_server_port": 1} x)", kDefaults, true},
      {"not UTF-8", "{\"enabled\": true, \"shared_secret\": \"\xff\", \"local_server_port\": 1}", kDefaults, false},
      {"spaces-only secret",
       R"({"enabled": true, "shared_secret": "   ", "local_server_port": 18790})",
       {true, "   ", 18790},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir t;
    const fs::path root = t.path() / "root";
    const fs::path file = root / "bridge-config.json";
    // The missing row does not even create the folder, so the read has to cope with a root that is
    // not there.
    if (r.bytes) write_bytes(file, *r.bytes);
    const std::string logged =
        tovik::testing::run_forked_logged(t.path() / "logs", [&] { EXPECT_EQ(read_bridge_config(root), r.want); });
    if (r.warns) {
      EXPECT_THAT(logged, HasSubstr("bridge-config.json parse failed; resetting"));
      EXPECT_THAT(logged, HasSubstr(file.string()));
    } else {
      // The whole log must be empty, so a message of another kind would fail the row as well.
      EXPECT_EQ(logged, "");
    }
    if (r.bytes) {
      // The warning speaks of resetting, but that concerns the returned value: the file keeps its
      // bytes, and the user's text is not lost.
      EXPECT_EQ(slurp(file), *r.bytes) << "the file was touched";
    }
  }
}

TEST(BridgeConfigRead, ParseErrorNamesTheFault) {
  TempDir t;
  write_bytes(t.path() / "bridge-config.json", R"({"enabled": true, "shared_secret": "s"})");
  const std::string logged =
      tovik::testing::run_forked_logged(t.path() / "logs", [&] { (void)read_bridge_config(t.path()); });
  // The log names the first missing field, which is what someone repairing the file by hand needs.
  EXPECT_THAT(logged, HasSubstr("missing field `local_server_port`"));
}

TEST(BridgeConfigRead, UnreadableFileIsSilent) {
  TempDir t;
  fs::create_directories(t.path() / "bridge-config.json");  // a folder: cannot be read as a file
  const std::string logged =
      tovik::testing::run_forked_logged(t.path() / "logs", [&] { EXPECT_EQ(read_bridge_config(t.path()), kDefaults); });
  EXPECT_EQ(logged, "");
}

TEST(BridgeConfigWrite, ExactBytesPrivateModeAndMissingFolders) {
  TempDir t;
  const fs::path root = t.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, and the quote in the secret shows that strings are escaped.
  ASSERT_TRUE(write_bridge_config(root, {true, "s\"e", 18790}));
  const fs::path file = root / "bridge-config.json";
  EXPECT_EQ(slurp(file),
            "{\n  \"enabled\": true,\n  \"shared_secret\": \"s\\\"e\",\n  \"local_server_port\": 18790\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // 0077 selects the bits of group and others, which must all be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "a folder we create is the owner's alone";
  EXPECT_EQ(read_bridge_config(root), (BridgeConfig{true, "s\"e", 18790}));
}

TEST(BridgeConfigWrite, ExtraKeysAreNotWrittenBack) {
  TempDir t;
  write_bytes(t.path() / "bridge-config.json",
              R"({"comment": "x", "enabled": false, "shared_secret": "k", "local_server_port": 5})");
  // Reading keeps just the three known fields, so "comment" is lost on the way back, and the keys
  // come out in the fixed order and layout.
  ASSERT_TRUE(write_bridge_config(t.path(), read_bridge_config(t.path())));
  EXPECT_EQ(slurp(t.path() / "bridge-config.json"),
            "{\n  \"enabled\": false,\n  \"shared_secret\": \"k\",\n  \"local_server_port\": 5\n}");
}

TEST(BridgeConfigWrite, FailedWriteAnswersTheSystemsReasonAndLeavesNoTemporary) {
  TempDir t;
  // The file's place is taken by a folder: the new file cannot replace it.
  fs::create_directories(t.path() / "bridge-config.json" / "x");
  auto written = write_bridge_config(t.path(), {false, "", 1});
  ASSERT_FALSE(written);
  // message() holds the failed step alone, while text() also ends with the system's reason.
  EXPECT_EQ(written.error().message(), "write " + (t.path() / "bridge-config.json").string());
  EXPECT_TRUE(written.error().text().ends_with("bridge-config.json: Is a directory")) << written.error().text();
  EXPECT_TRUE(fs::is_directory(t.path() / "bridge-config.json" / "x"));
  // Besides the folder that was in the way there must be no other entry, such as a temporary.
  for (const auto& entry : fs::directory_iterator(t.path())) EXPECT_EQ(entry.path().filename(), "bridge-config.json");
}

TEST(BridgeConfigWrite, ParentThatIsAFileFails) {
  TempDir t;
  write_bytes(t.path() / "file", "x");
  // "file" is a regular file, so no folder can be made below it; the error names the folder step,
  // before any write is tried.
  auto written = write_bridge_config(t.path() / "file" / "root", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "create bridge-config parent dir at " + (t.path() / "file" / "root").string());
}

TEST(BridgeSecret, BlankIsReplacedOtherwiseKept) {
  struct Row {
    const char* secret;
    bool replaced;
  };
  // Blank is meant in the Unicode sense: U+3000, the ideographic space, counts along with tab and
  // newline. The blanks around " kept " do not matter, and that secret stays exactly as it was.
  const Row rows[] = {{"", true}, {"   ", true}, {"\t\u3000\n", true}, {" kept ", false}, {"x", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.secret);
    BridgeConfig c{true, r.secret, 1};
    ASSERT_TRUE(ensure_bridge_secret(c));
    if (!r.replaced) {
      EXPECT_EQ(c.shared_secret, r.secret);
      continue;
    }
    // 32 hexadecimal digits and 4 hyphens make 36 characters.
    ASSERT_EQ(c.shared_secret.size(), 36u);
    // The form of a random, version 4 UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. The pattern has to match the whole secret.
    EXPECT_THAT(c.shared_secret,
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
}

}  // namespace
}  // namespace tovik::sales_agent

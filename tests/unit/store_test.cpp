/*
 * Exercises a JSON key-value store kept in files, first through the registry that opens stores by
 * name and then through the page's plugin commands. Every test makes its own temporary folder,
 * builds a registry over it and opens stores from that. Several tests then parse or compare the
 * file itself, so a value that lives only in memory does not pass. The folder is declared before
 * the registry, which makes it the later of the two to be destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shell/headless/headless_shell.h"
#include "shell/plugins.h"
#include "shell/store.h"

namespace tovik::shell {
namespace {

// Owns one folder and deletes it with its contents at the end of the scope. Do not copy it: the
// first copy destroyed would remove the folder under the other.
struct StoreTempDir {
  std::filesystem::path path;
  StoreTempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/tovik-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StoreTempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The callback captures the folder by value, so the registry may outlive the argument.
std::shared_ptr<StoreRegistry> registry_in(const std::filesystem::path& folder) {
  return std::make_shared<StoreRegistry>([folder]() -> Result<std::filesystem::path> { return folder; });
}

TEST(Store, RoundTripThroughTheFile) {
  StoreTempDir dir;
  auto folder = dir.path / "com.norquil.vantor-tovik";
  {
    // The block drops the first registry and store before the second pair is made, so the reads
    // below depend on what reached the file.
    auto regp = registry_in(folder);
    auto& reg = *regp;
    auto store = *reg.open("ui-settings.json");
    ASSERT_TRUE(store->set("language", "de"));
    ASSERT_TRUE(store->set("size", nlohmann::ordered_json({{"w", 1}})));
    EXPECT_EQ(store->remove("size"), true);
    EXPECT_EQ(store->remove("size"), false);
  }
  auto regp = registry_in(folder);
  auto& reg = *regp;
  auto store = *reg.open("ui-settings.json");
  EXPECT_EQ(*store->get("language"), std::optional<nlohmann::ordered_json>("de"));
  EXPECT_EQ(*store->get("size"), std::nullopt);
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(folder / "ui-settings.json")),
            nlohmann::ordered_json({{"language", "de"}}));
}

TEST(Store, ConcurrentWritersLoseNothing) {
  StoreTempDir dir;
  auto regp = registry_in(dir.path);
  auto& reg = *regp;
  std::vector<std::thread> writers;
  // Eight threads write 25 distinct keys each, k0-0 to k7-24, so 200 must be on disk. An update
  // overwritten by another thread would lower the count. The store is opened anew for each key,
  // which puts opening under the same contention.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&reg, t] {
      for (int i = 0; i < 25; ++i) {
        auto store = *reg.open("shared.json");
        ASSERT_TRUE(store->set(fmt::format("k{}-{}", t, i), i));
      }
    });
  for (auto& w : writers) w.join();
  auto on_disk = nlohmann::ordered_json::parse(read_file(dir.path / "shared.json"));
  EXPECT_EQ(on_disk.size(), 200u);
}

TEST(Store, ACorruptFileIsReportedAndKept) {
  StoreTempDir dir;
  auto file = dir.path / "ui-settings.json";
  { std::ofstream(file) << "{\"language\": \"de\""; }
  auto regp = registry_in(dir.path);
  auto& reg = *regp;
  auto store = *reg.open("ui-settings.json");
  auto got = store->get("language");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("not valid JSON"), std::string::npos);
  // A write must fail too: starting from an empty object would replace the damaged file and lose
  // what it still holds.
  EXPECT_FALSE(store->set("language", "en"));
  EXPECT_EQ(read_file(file), "{\"language\": \"de\"");
}

TEST(Store, AFailedWriteKeepsTheOldValue) {
  StoreTempDir dir;
  // A regular file stands where the folder should be, so nothing can be created beneath it,
  // whatever rights the test runs with.
  auto blocker = dir.path / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  auto regp = registry_in(blocker);
  auto& reg = *regp;
  auto store = *reg.open("s.json");
  EXPECT_FALSE(store->set("a", 1));
  // The read succeeds and finds nothing: the value whose write failed must not stay in memory.
  EXPECT_EQ(*store->get("a"), std::nullopt);
}

TEST(Store, NamesMustBePlainFileNames) {
  StoreTempDir dir;
  auto regp = registry_in(dir.path);
  auto& reg = *regp;
  for (const char* bad : {"", ".", "..", "../x.json", "a/b.json", "/etc/passwd"}) EXPECT_FALSE(reg.open(bad)) << bad;
  EXPECT_EQ(*reg.open("a.json"), *reg.open("a.json"));
}

TEST(StorePlugin, PageCommandsReachTheStore) {
  StoreTempDir dir;
  HeadlessShell shell;
  auto plugins = std::make_shared<Plugins>();
  plugins->stores = registry_in(dir.path);
  register_plugin_commands(shell.plugins(), plugins);
  // The answer is read as soon as invoke returns, so this helper suits only commands that reply
  // before then.
  auto call = [&](const std::string& cmd, nlohmann::ordered_json args) {
    std::optional<Result<nlohmann::ordered_json>> answer;
    Invocation inv;
    inv.window = "main";
    inv.command = cmd;
    inv.args = std::move(args);
    shell.invoke(std::move(inv), [&](Result<nlohmann::ordered_json> r) { answer = std::move(r); });
    return *answer;
  };
  EXPECT_TRUE(call("plugin:store|set", {{"path", "ui-settings.json"}, {"key", "k"}, {"value", 3}}));
  // The reply is a pair of value and presence, which tells an absent key from a stored null.
  EXPECT_EQ(*call("plugin:store|get", {{"path", "ui-settings.json"}, {"key", "k"}}),
            nlohmann::ordered_json::array({3, true}));
  EXPECT_EQ(*call("plugin:store|get", {{"path", "ui-settings.json"}, {"key", "x"}}),
            nlohmann::ordered_json::array({nullptr, false}));
  EXPECT_EQ(*call("plugin:store|length", {{"path", "ui-settings.json"}}), 1);
  EXPECT_FALSE(call("plugin:store|get", {{"path", "../x"}, {"key", "k"}}));
  auto unknown = call("plugin:store|nope", nlohmann::ordered_json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Command plugin:store|nope not allowed by ACL");
}

}  // namespace
}  // namespace tovik::shell

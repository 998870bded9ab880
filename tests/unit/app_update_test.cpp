// The application's own update: the update base URL, the installer's file name, the manifest fetch and the signed
// download against the stand-in update host on a loopback port, and the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "core/runtime.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "shell/plugins.h"
#include "shell/updater_config.h"
#include "state/app_state.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "support/scoped_env.h"
#include "support/update_host.h"
#include "update/commands.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::slurp;
using tovik::testing::TempDir;
using tovik::testing::write_file;

constexpr const char* kProduction = "https://dl.norquil.com/tovik/vantor/production/latest/";
constexpr const char* kUat = "https://dl.norquil.com/tovik/vantor/uat/latest/";

TEST(UpdateBaseUrl, OverrideThenBuildSettingThenEnvironment) {
  struct Row {
    std::optional<std::string> override_value;
    std::string build;
    state::AppEnv env;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, kProduction, state::AppEnv::Uat, kProduction},  // the build setting wins over the environment
      {"  https://u.example/up///  ", kProduction, state::AppEnv::Production, "https://u.example/up/"},
      {" //// ", kProduction, state::AppEnv::Uat, kProduction},  // blanks and slashes only: absent
      {"   ", kProduction, state::AppEnv::Uat, kProduction},
      {"https://u.example/\xff\xfe", kProduction, state::AppEnv::Uat, kProduction},  // not UTF-8: absent
      {std::nullopt, "", state::AppEnv::Production, kProduction},
      {std::nullopt, "", state::AppEnv::Uat, kUat},
      {std::nullopt, "", state::AppEnv::Dev, kUat},
      {std::nullopt, " / ", state::AppEnv::Dev, kUat},
      {"https://u.example/x", "", state::AppEnv::Dev, "https://u.example/x/"},
  };
  for (const auto& r : rows) {
    tovik::testing::ScopedEnv env;
    env.set("VANTOR_TOVIK_UPDATE_URL", r.override_value);
    EXPECT_EQ(update_base_url(r.build, r.env), r.expected)
        << (r.override_value ? *r.override_value : "(unset)") << " | " << r.build;
  }
}

TEST(UpdateBaseUrl, BuildConfigAnswersSixKeysInOrder) {
  tovik::testing::ScopedEnv env;
  env.set("VANTOR_TOVIK_UPDATE_URL", std::nullopt);
  env.set("VANTOR_TOVIK_ENV", "uat");
  auto config = app_build_config();
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"env", "apiBaseUrl", "websiteUrl", "updateBaseUrl", "versionChannel", "logDir"}));
  EXPECT_EQ(config["env"], "uat");
  EXPECT_EQ(config["updateBaseUrl"], state::trim_trailing_slashes(build_update_url()) + "/");
  EXPECT_EQ(app_build_config(), config);
}

TEST(InstallerFileName, FromTheUrlText) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://h/dl/Tovik-setup.bin?sig=1&x=2", "Tovik-setup.bin"},
      {"https://h/dl/", "vantor-tovik-update"},
      {"https://h/dl/?only=query", "vantor-tovik-update"},
      {"https://h/get?file=/a/inst.bin?v=2", "inst.bin"},  // the last "/" is in the query
      {"https://h/dl/..", "vantor-tovik-update"},
      {"https://h/dl/.", "vantor-tovik-update"},
      {"https://h/dl/a%20b.bin#frag", "a%20b.bin#frag"},
      {"plain-name", "plain-name"},
      {std::string("https://h/a\0b", 12), "vantor-tovik-update"},
  };
  for (const auto& [url, name] : rows) EXPECT_EQ(installer_file_name(url), name) << url;
  EXPECT_EQ(signature_url("https://h/a.bin?x=1#f"), "https://h/a.bin.minisig?x=1#f");
  EXPECT_EQ(signature_url("https://h/a.bin"), "https://h/a.bin.minisig");
}

// The commands through the dispatcher, against the stand-in host serving `served_`.
class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served_);
    shell_.add_window("main", true);
    shell_.managed().manage(runtime_);
    settings_->download_dir = dir_.path() / "tmp";
    // Far beyond any transfer of these tests on a busy machine: only the case about a stalled transfer shortens it.
    settings_->limits.low_speed_time = std::chrono::minutes(2);
    shell_.managed().manage(settings_);
    auto updater = std::make_shared<shell::UpdaterConfig>();
    updater->pubkey = tovik::testing::pubkey_setting(tovik::testing::test_public_key());
    shell_.managed().manage(updater);
    shell_.set_dispatcher(app::invoke_handler);
  }

  Result<ordered_json> call(const std::string& command, ordered_json args) {
    return tovik::testing::page_call(shell_, command, std::move(args));
  }
  Result<ordered_json> download(const std::string& path) { return call("download_update_file", {{"url", url(path)}}); }
  std::string url(const std::string& path) const { return host_.url(path); }
  fs::path update_dir() const { return dir_.path() / "tmp" / "vantor-tovik-update"; }

  // A served file and its signature.
  fs::path serve(const std::string& name, const std::string& bytes, bool sign = true) {
    write_file(served_ / name, bytes);
    if (sign) tovik::testing::sign_file(served_ / name);
    return served_ / name;
  }
  std::vector<ordered_json> progress() const {
    std::vector<ordered_json> out;
    for (const auto& e : shell_.events())
      if (e.event == "update:download-progress") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> update_files() const {
    std::vector<std::string> out;
    if (!fs::exists(update_dir())) return out;
    for (const auto& e : fs::directory_iterator(update_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string error_of(const Result<ordered_json>& r) const { return r ? "(success)" : r.error().text(); }

  TempDir dir_;
  fs::path served_ = dir_.path() / "served";
  tovik::testing::UpdateHost host_{served_};
  shell::HeadlessShell shell_;
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  std::shared_ptr<UpdateSettings> settings_ = std::make_shared<UpdateSettings>();
};

TEST_F(AppUpdate, ManifestFetch) {
  host_.route("/latest.json", {{"body", R"({"version":"9.9.9"})"}});
  host_.route("/empty.json", {{"status", 204}});
  host_.route("/cut.json", {{"body", "0123456789"}, {"mode", "cut"}, {"cut_at", 3}});
  struct Row {
    std::string url;
    std::string answer;  // the body, or the start of the error
    bool ok;
  };
  const std::vector<Row> rows = {
      {url("/latest.json"), R"({"version":"9.9.9"})", true},
      {url("/empty.json"), "", true},
      {url("/missing.json"), "fetch update manifest: HTTP 404 Not Found", false},
      {url("/cut.json"), "read update manifest: ", false},
      {"http://no-such-host.invalid/latest.json", "fetch update manifest: ", false},
      {"file:///etc/passwd", "fetch update manifest: ", false},
  };
  for (const auto& r : rows) {
    auto got = call("fetch_update_manifest", {{"url", r.url}});
    if (r.ok) {
      EXPECT_EQ(got, Result<ordered_json>(ordered_json(r.answer))) << r.url;
    } else {
      ASSERT_FALSE(got) << r.url;
      EXPECT_THAT(got.error().text(), StartsWith(r.answer)) << r.url;
      EXPECT_THAT(got.error().text(), Not(HasSubstr("root:"))) << r.url;
      if (r.answer.ends_with(": ")) {
        EXPECT_GT(got.error().text().size(), r.answer.size()) << r.url;
      }
    }
  }
}

TEST_F(AppUpdate, DownloadWithLengthEndsAtHundredPercentAndNamesTheCheckedFile) {
  const std::string body(300 * 1024, 'x');
  serve("Tovik-setup.bin", body);
  auto got = call("download_update_file", {{"url", url("/Tovik-setup.bin?token=abc")}});
  ASSERT_TRUE(got) << got.error().text();
  const fs::path file = update_dir() / "Tovik-setup.bin";
  EXPECT_EQ(*got, (ordered_json{{"filePath", file.string()}}));
  EXPECT_EQ(slurp(file), body);
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Tovik-setup.bin"}));  // no ".part" left
  auto events = progress();
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& e : events) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"transferred", "total", "percent", "bytesPerSecond"}));
    EXPECT_EQ(e["total"], body.size());
    EXPECT_GT(e["transferred"].get<std::uint64_t>(), last);
    last = e["transferred"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back()["transferred"], body.size());
  EXPECT_EQ(events.back()["percent"], 100.0);
  EXPECT_EQ(fs::status(update_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AppUpdate, DownloadWithoutLengthReportsBytesOnly) {
  const std::string body(200 * 1024, 'y');
  serve("chunked.bin", body);
  host_.route("/chunked.bin", {{"file", (served_ / "chunked.bin").string()}, {"mode", "chunked"}});
  auto got = download("/chunked.bin");
  ASSERT_TRUE(got) << got.error().text();
  auto events = progress();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["total"], 0u);
    EXPECT_EQ(e["percent"], 0.0);
  }
  EXPECT_EQ(events.back()["transferred"], body.size());
  EXPECT_GT(events.back()["bytesPerSecond"].get<std::uint64_t>(), 0u);
}

TEST_F(AppUpdate, EmptyBodyMakesAnEmptyFileWithoutEvents) {
  serve("empty.bin", "");
  auto got = download("/empty.bin");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(slurp(update_dir() / "empty.bin"), "");
  EXPECT_TRUE(progress().empty());
}

TEST_F(AppUpdate, SameUrlTwiceLeavesTheSecondContent) {
  serve("again.bin", "first");
  ASSERT_TRUE(download("/again.bin"));
  serve("again.bin", "second, longer");
  ASSERT_TRUE(download("/again.bin"));
  EXPECT_EQ(slurp(update_dir() / "again.bin"), "second, longer");
  EXPECT_EQ(update_files(), (std::vector<std::string>{"again.bin"}));
}

TEST_F(AppUpdate, RedirectsAreFollowedOverHttpOnly) {
  serve("good.bin", "installer bytes");
  host_.route("/moved.bin", {{"status", 302}, {"location", url("/good.bin")}});
  host_.route("/moved.bin.minisig", {{"status", 302}, {"location", url("/good.bin.minisig")}});
  host_.route("/to-file.bin", {{"status", 302}, {"location", "file:///etc/passwd"}});
  auto moved = download("/moved.bin");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(slurp(update_dir() / "moved.bin"), "installer bytes");  // named after the address asked for
  auto to_file = download("/to-file.bin");
  EXPECT_THAT(error_of(to_file), StartsWith("download update: "));
  EXPECT_EQ(update_files(), (std::vector<std::string>{"moved.bin"}));
}

TEST_F(AppUpdate, RefusedTransfersLeaveNothing) {
  serve("big.bin", std::string(256 * 1024, 'z'));
  host_.route("/cut.bin", {{"file", (served_ / "big.bin").string()}, {"mode", "cut"}, {"cut_at", 100000}});
  host_.route("/stall.bin", {{"file", (served_ / "big.bin").string()}, {"mode", "stall"}, {"cut_at", 1000}});
  struct Row {
    std::string url;
    std::string error;
    bool stalls = false;  // the transfer stops moving: a short low-speed window ends it
  };
  const std::vector<Row> rows = {
      {url("/missing.bin"), "download update: HTTP 404 Not Found"},      {url("/cut.bin"), "read update chunk: "},
      {url("/stall.bin"), "read update chunk: transfer too slow", true}, {"file:///etc/passwd", "download update: "},
      {"http://no-such-host.invalid/x.bin", "download update: "},
  };
  const auto generous = settings_->limits.low_speed_time;
  for (const auto& r : rows) {
    settings_->limits.low_speed_time = r.stalls ? std::chrono::milliseconds(200) : generous;
    auto got = call("download_update_file", {{"url", r.url}});
    ASSERT_FALSE(got) << r.url;
    EXPECT_THAT(got.error().text(), StartsWith(r.error)) << r.url;
    EXPECT_EQ(update_files(), std::vector<std::string>{}) << r.url;
  }
  // A refused status creates no folder at all.
  fs::remove_all(dir_.path() / "tmp");
  EXPECT_FALSE(download("/missing.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp"));
}

// What earlier runs left in the update folder: the parts of downloads that never ended go at the next download
// (a part a download of this run is writing stays), and at start-up every file goes.
TEST_F(AppUpdate, LeftoversOfEarlierRunsGoAtTheNextDownloadAndAtStartUp) {
  settings_->limits.low_speed_time = std::chrono::minutes(5);  // the stalled download ends when the host lets it
  const std::string body(100 * 1024, 'x');
  serve("Tovik-setup.bin", body);
  host_.route("/stalled.bin", {{"file", (served_ / "Tovik-setup.bin").string()}, {"mode", "stall"}, {"cut_at", 1000}});
  fs::create_directories(update_dir());
  const std::vector<std::string> crashed = {"Tovik-setup.bin.0123456789abcdef.part", "x.fedcba9876543210.part"};
  for (const auto& name : crashed) write_file(update_dir() / name, "partial");
  write_file(update_dir() / "earlier-setup.bin", "an installer an earlier run checked");
  write_file(update_dir() / "named.part", "an installer whose own name ends in .part");

  auto stalled = std::async(std::launch::async, [&] { return download("/stalled.bin"); });
  std::string running;
  ASSERT_TRUE(tovik::testing::eventually([&] {
    for (const auto& name : update_files())
      if (name.starts_with("stalled.bin.")) running = name;
    return !running.empty();
  }));
  auto got = download("/Tovik-setup.bin");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Tovik-setup.bin", "earlier-setup.bin", "named.part", running}));

  host_.control({{"op", "release"}});
  EXPECT_THAT(error_of(stalled.get()), StartsWith("read update chunk: "));
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Tovik-setup.bin", "earlier-setup.bin", "named.part"}));

  for (const auto& name : crashed) write_file(update_dir() / name, "partial");
  fs::create_directories(update_dir() / "a folder");
  remove_update_download_leftovers(*settings_);
  EXPECT_EQ(update_files(), std::vector<std::string>{"a folder"});
}

// Without a folder of its own the installer goes to the private cache folder, on disk, not to the temporary folder
// (which may live in memory); the update folder earlier versions made there goes at start-up.
TEST_F(AppUpdate, InstallersGoToThePrivateCacheFolder) {
  tovik::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  env.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  fs::create_directories(dir_.path() / "run");
  settings_->download_dir.reset();
  serve("Tovik-setup.bin", "installer bytes");
  auto got = download("/Tovik-setup.bin");
  ASSERT_TRUE(got) << got.error().text();
  const fs::path cache = dir_.path() / "cache" / "vantor-tovik";
  EXPECT_EQ(*got, (ordered_json{{"filePath", (cache / "vantor-tovik-update" / "Tovik-setup.bin").string()}}));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_.path() / "run" / "vantor-tovik" / "vantor-tovik-update"));

  const auto temp = platform::private_temp_dir();
  ASSERT_TRUE(temp) << temp.error().text();
  const fs::path earlier = *temp / "vantor-tovik-update";
  fs::create_directories(earlier);
  write_file(earlier / "old-setup.bin.0123456789abcdef.part", "what an earlier version left");
  remove_update_download_leftovers(*settings_);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(cache / "vantor-tovik-update" / "Tovik-setup.bin"));
}

// A link put where the update folder goes is neither followed nor emptied, at a download or at start-up: the folder
// it leads to keeps every file, and both say why they stopped.
TEST_F(AppUpdate, ALinkAtTheUpdateFolderIsRefusedAndWhatItLeadsToKeepsEveryFile) {
  tovik::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  settings_->download_dir.reset();
  const auto cache = platform::private_cache_dir();
  ASSERT_TRUE(cache) << cache.error().text();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "sub");
  const std::vector<std::string> kept = {"Tovik-setup.bin.0123456789abcdef.part", "old-setup.bin", "sub"};
  for (const auto& name : {kept[0], kept[1], std::string("sub/c.txt")}) write_file(elsewhere / name, name);
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(elsewhere)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const fs::path folder = *cache / "vantor-tovik-update";
  fs::create_directory_symlink(elsewhere, folder);
  const std::string sentence = folder.string() + " is a symbolic link, not a folder of ours; it is left alone";

  serve("Tovik-setup.bin", "installer bytes");
  EXPECT_EQ(error_of(download("/Tovik-setup.bin")), "create update temp dir: " + sentence);
  EXPECT_EQ(listing(), kept);
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "c.txt"));

  const auto removed = remove_update_download_leftovers(*settings_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), sentence);
  EXPECT_EQ(listing(), kept);
  EXPECT_TRUE(fs::is_symlink(folder));

  fs::remove(folder);
  auto got = download("/Tovik-setup.bin");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (ordered_json{{"filePath", (folder / "Tovik-setup.bin").string()}}));
  EXPECT_TRUE(remove_update_download_leftovers(*settings_));
  EXPECT_FALSE(fs::exists(folder / "Tovik-setup.bin"));
}

TEST_F(AppUpdate, SignatureChecks) {
  tovik::testing::make_key_pair(dir_.path(), "other");
  const std::string body = "installer bytes";
  serve("good.bin", body);
  const std::string good_sig = slurp(served_ / "good.bin.minisig");
  auto lines = tovik::testing::lines_of(good_sig);
  ASSERT_EQ(lines.size(), 4u);

  // Variants of the served pair: (body, signature text or none).
  auto flipped_file = body;
  flipped_file[3] ^= 1;
  auto flipped_comment = lines;
  flipped_comment[2].back() ^= 1;
  auto rejoin = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  };
  write_file(served_ / "legacy.bin", body);
  tovik::testing::sign_file(served_ / "legacy.bin", tovik::testing::test_secret_key(), /*legacy=*/true);
  write_file(served_ / "other.bin", body);
  tovik::testing::sign_file(served_ / "other.bin", dir_.path() / "other.sec");

  struct Row {
    std::string name;
    std::optional<std::string> body;       // none: served as signed
    std::optional<std::string> signature;  // none: served as signed; "" with no_sig: no ".minisig"
    bool no_sig;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"good.bin", std::nullopt, std::nullopt, false, ""},
      {"legacy.bin", std::nullopt, std::nullopt, false, "verify update signature: legacy signature"},
      {"other.bin", std::nullopt, std::nullopt, false, "verify update signature: signed with another key"},
      {"flipped.bin", flipped_file, good_sig, false, "verify update signature: signature does not match the file"},
      {"comment.bin", body, rejoin(flipped_comment), false,
       "verify update signature: trusted comment does not match its signature"},
      {"nosig.bin", body, std::nullopt, true, "download update signature: HTTP 404 Not Found"},
      {"garbage.bin", body, std::string("not a signature\n"), false, "verify update signature: malformed"},
  };
  for (const auto& r : rows) {
    if (r.body) write_file(served_ / r.name, *r.body);
    if (r.signature) write_file(served_ / (r.name + ".minisig"), *r.signature);
    if (r.no_sig) fs::remove(served_ / (r.name + ".minisig"));
    auto got = download("/" + r.name);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name << ": " << error_of(got);
    } else {
      EXPECT_THAT(error_of(got), StartsWith(r.error)) << r.name;
      EXPECT_FALSE(fs::exists(update_dir() / r.name)) << r.name;
    }
  }
  EXPECT_EQ(update_files(), (std::vector<std::string>{"good.bin"}));
  // The key in force is the one the updater's settings carry: the other key's own file passes with it.
  shell::HeadlessShell other;
  auto verified = std::make_shared<VerifiedInstaller>();
  auto passed = download_update_file(other, url("/other.bin"), *settings_, *verified,
                                     tovik::testing::pubkey_setting(dir_.path() / "other.pub"));
  EXPECT_TRUE(passed) << passed.error().text();
}

TEST_F(AppUpdate, RestartStopsTheChildrenFirst) {
  auto state = std::make_shared<state::AppState>(dir_.path(), dir_.path() / "core", dir_.path() / "sales",
                                                 dir_.path() / "db", "key", std::nullopt);
  shell_.managed().manage(state);
  auto answer = tovik::testing::page_call_async(shell_, "restart_app");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::vector<std::string> names;
  for (const auto& e : shell_.events()) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"acp:status", "gateway:status", "sales-agent:status"}));
  EXPECT_TRUE(shell_.restarted());
}

// The hand-over in a harness process (it ends inside the command): the installer records its arguments, whether
// the stand-in gateway still ran when it started, whether it leads a group of its own, where its standard streams
// lead and the temporary folder it was given; then it writes a line and records that it got through.
class InstallerHandOver : public AppUpdate {
 protected:
  struct Run {
    int exit_code = -1;
    std::string output;  // the harness's lines
  };
  enum class Output { read, closed };

  // What each run of the stand-in installer recorded, one JSON object a line.
  fs::path runs_file() const { return dir_.path() / "installer-runs.jsonl"; }
  std::vector<nlohmann::json> installer_runs() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : tovik::testing::lines_of(tovik::testing::slurp(runs_file())))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path installer_log() const { return home() / "logs" / std::string(kInstallerLogName); }
  fs::path log_dir_ = home() / "logs";
  // The temporary folder the harness runs with (TMPDIR).
  fs::path temp() const { return dir_.path() / "temp"; }
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp())) out.push_back(e.path().filename().string());
    return out;
  }

  Run hand_over(const std::string& mode, const std::string& target, Output output = Output::read) {
    const fs::path core = dir_.path() / "core";
    if (!fs::exists(core)) tovik::testing::make_fake_core(core, /*with_adapter=*/false);
    // The harness takes the last gateway pid the core recorded: only this run's.
    fs::remove(core / "launches.log");
    fs::create_directories(home() / "run");
    if (!fs::exists(temp())) fs::create_directories(temp());
    platform::Command cmd(TOVIK_UPDATE_HARNESS_BIN);
    cmd.args({(dir_.path() / "tmp").string(), core.string(), tovik::testing::test_public_key().string(), mode, target});
    cmd.env("HOME", home().string())
        .env("XDG_DATA_HOME", (home() / "data").string())
        .env("XDG_CONFIG_HOME", (home() / "config").string())
        .env("XDG_RUNTIME_DIR", (home() / "run").string())
        .env("VANTOR_TOVIK_LOG_DIR", log_dir_.string())
        .env("TMPDIR", temp().string())
        .env("TOVIK_TEST_INSTALLER_RUNS", runs_file().string())
        .stdin_stream(platform::Stdio::null())
        .stdout_stream(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    auto out = child->take_stdout();
    Run run;
    // Nobody reads the application's output any more, as when it was started as "tovik | head" and head ended.
    if (output == Output::closed) out = platform::UniqueFd();
    else run.output = tovik::testing::read_all(out.get());
    auto status = child->wait();
    if (status && status->code()) run.exit_code = *status->code();
    return run;
  }

  // The stand-in installer; its check ("/CHECK") leaves a folder in its temporary folder, as a self-extracting
  // archive does, writes `check_error` to standard error and ends with `check_exit`. `header`: text its file starts
  // with, after the first line.
  std::string installer_script(int check_exit = 0, const std::string& check_error = "",
                               const std::string& header = "") const {
    return "#!" + tovik::testing::python() + "\n" + header + R"PY(
import json, os, sys
pid = os.environ.get("TOVIK_TEST_GATEWAY_PID")
def alive(p):
    try:
        with open("/proc/%s/stat" % p) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, TypeError):
        return False
def leads(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return None
record = {"args": sys.argv[1:], "gateway_alive": alive(pid), "own_group": os.getpgid(0) == os.getpid(),
          "streams": [leads(0), leads(1), leads(2)], "tmpdir": os.environ.get("TMPDIR")}
def note(entry):
    with open(os.environ["TOVIK_TEST_INSTALLER_RUNS"], "a") as f:
        f.write(json.dumps(entry) + "\n")
note(record)
if sys.argv[1:] == ["/CHECK"]:
    os.mkdir(os.path.join(os.environ["TMPDIR"], "selfgz%d" % os.getpid()))
    sys.stderr.write()PY" +
           nlohmann::json(check_error).dump() + R"PY()
    sys.exit()PY" +
           std::to_string(check_exit) + R"PY()
print("installer " + json.dumps(record, separators=(",", ":")), flush=True)
note({"wrote": True})
)PY";
  }
};

TEST_F(InstallerHandOver, RefusedPathsAnswerAndTheApplicationRunsOn) {
  const fs::path by_hand = update_dir() / "by-hand.bin";
  fs::create_directories(update_dir());
  write_file(by_hand, installer_script());
  fs::permissions(by_hand, fs::perms::owner_all);
  struct Row {
    std::string path;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {(dir_.path() / "nothing-here.bin").string(),
       "answer update installer not found: " + (dir_.path() / "nothing-here.bin").string()},
      {update_dir().string(), "answer update installer not found: " + update_dir().string()},
      {by_hand.string(), "answer update installer not verified: " + by_hand.string()},
  };
  for (const auto& r : rows) {
    auto run = hand_over("path", r.path);
    EXPECT_EQ(run.exit_code, 2) << r.path;
    EXPECT_EQ(run.output, r.answer + "\n") << r.path;
  }
}

// The installer writes to a file of its own in the log folder, never to the application's output: read or not, it
// gets through (a write to a pipe nobody reads would end it once the application has gone).
TEST_F(InstallerHandOver, VerifiedInstallerStartsAfterTheChildrenStoppedAndTheApplicationExitsZero) {
  for (const auto output : {Output::read, Output::closed}) {
    SCOPED_TRACE(output == Output::read ? "output read" : "output closed");
    fs::remove(runs_file());
    fs::remove(installer_log());
    serve("Tovik-setup.bin", installer_script());
    auto run = hand_over("download", url("/Tovik-setup.bin"), output);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, "");
    // The installer outlives the application: it is done once it has recorded that it got through.
    std::vector<nlohmann::json> runs;
    EXPECT_TRUE(tovik::testing::eventually([&] { return (runs = installer_runs()).size() >= 3; }));
    ASSERT_EQ(runs.size(), 3u) << slurp(runs_file());
    const auto& record = runs[1];
    EXPECT_EQ(record["args"], (nlohmann::json{"/UPDATE", "/P", "/R"}));
    EXPECT_EQ(record["gateway_alive"], false);
    EXPECT_EQ(record["own_group"], true);
    EXPECT_EQ(record["streams"], (nlohmann::json{"/dev/null", installer_log().string(), installer_log().string()}));
    EXPECT_EQ(record["tmpdir"], temp().string());
    EXPECT_EQ(runs[2], (nlohmann::json{{"wrote", true}}));
    EXPECT_EQ(slurp(installer_log()), "installer " + record.dump() + "\n");
    EXPECT_EQ(fs::status(installer_log()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(update_dir() / "Tovik-setup.bin").permissions() & fs::perms::all, fs::perms::owner_all);
    // The installer checked its target first, while everything still ran, unpacking into a folder of the check's
    // own in the temporary folder, which is gone with what it left there.
    EXPECT_EQ(runs[0]["args"], (nlohmann::json{"/CHECK"}));
    EXPECT_EQ(runs[0]["gateway_alive"], true);
    const fs::path check_temp = runs[0]["tmpdir"].get<std::string>();
    EXPECT_EQ(check_temp.parent_path(), temp());
    EXPECT_THAT(check_temp.filename().string(), StartsWith("tovik-update-check."));
    EXPECT_EQ(temp_entries(), std::vector<std::string>{});
  }
}

// A log folder that cannot be made (a file where its parent folder should be) stops no update: the installer is
// started with its output going to /dev/null.
TEST_F(InstallerHandOver, AnUnopenableLogSendsTheInstallersOutputToDevNull) {
  write_file(dir_.path() / "not-a-folder", "x");
  log_dir_ = dir_.path() / "not-a-folder" / "logs";
  serve("Tovik-setup.bin", installer_script());
  auto run = hand_over("download", url("/Tovik-setup.bin"));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<nlohmann::json> runs;
  EXPECT_TRUE(tovik::testing::eventually([&] { return (runs = installer_runs()).size() >= 3; }));
  ASSERT_EQ(runs.size(), 3u) << slurp(runs_file());
  EXPECT_EQ(runs[1]["args"], (nlohmann::json{"/UPDATE", "/P", "/R"}));
  EXPECT_EQ(runs[1]["streams"], (nlohmann::json{"/dev/null", "/dev/null", "/dev/null"}));
}

// An installer whose check fails is never started for the update: the page hears the installer's own sentence (never
// what the archive around it wrote: its progress, its options), the application runs on with its children, it can
// be tried again, and the temporary folder holds nothing of the check.
TEST_F(InstallerHandOver, AFailedCheckAnswersTheInstallersSentenceBeforeAnythingStops) {
  struct Row {
    int exit_code;
    std::string error;
    std::string answer;
  };
  const std::string full =
      "there is not enough space in /home/ada/.local/share: Tovik 9.0.0 needs 21 MB and 3 MB are free";
  const std::vector<Row> rows = {
      {1, "Verifying archive integrity...\nTovik installer: " + full + "\n",
       "answer the update cannot be installed: " + full},
      // The archive's progress, with backspaces, on the line of the sentence.
      {1, "     0% \b\b\b\b\b\b\b   42% \b\b\b\b\b\b\b 100%  Tovik installer: " + full + "\n",
       "answer the update cannot be installed: " + full},
      // No sentence of the installer's: what the archive said is not shown.
      {1,
       "Not enough space left in /tmp (120 KB) to decompress ./Tovik.run (21000 KB)\nUse --nodiskspace option to "
       "skip this check and proceed anyway\n",
       "answer the update cannot be installed: its installer's check ended with exit code: 1"},
      {1, "Cannot create target directory /tmp/selfgz1234\nYou should try option --target dir\n",
       "answer the update cannot be installed: its installer's check ended with exit code: 1"},
      {2, "sh: 1: ./install.sh: Permission denied\n\n",
       "answer the update cannot be installed: its installer's check ended with exit code: 2"},
      {3, "", "answer the update cannot be installed: its installer's check ended with exit code: 3"},
      // Another argument refused is no missing check.
      {2, "Tovik installer: unknown argument \"/P\" (it takes /UPDATE, /P and /R); nothing was changed\n",
       "answer the update cannot be installed: unknown argument \"/P\" (it takes /UPDATE, /P and /R); nothing was "
       "changed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    fs::remove(runs_file());
    serve("Tovik-setup.bin", installer_script(r.exit_code, r.error));
    auto run = hand_over("download", url("/Tovik-setup.bin"));
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(run.output, r.answer + "\n");
    auto runs = installer_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], (nlohmann::json{"/CHECK"}));
    EXPECT_EQ(runs[0]["gateway_alive"], true);
    EXPECT_EQ(temp_entries(), std::vector<std::string>{});
  }
}

// What the archive would refuse in the temporary folder is found before it runs, in our words.
TEST_F(InstallerHandOver, ATemporaryFolderTheInstallerCannotUnpackInIsRefusedBeforeItRuns) {
  serve("Tovik-setup.bin", installer_script());
  auto run = hand_over("download", url("/Tovik-setup.bin"));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The installer it started, done.
  ASSERT_TRUE(tovik::testing::eventually([&] { return installer_runs().size() >= 3; }));

  // Room: the archive's header says how much it unpacks to.
  fs::remove(runs_file());
  serve("Tovik-setup.bin", installer_script(0, "", "# Uncompressed size: 999999999999 KB\n"));
  run = hand_over("download", url("/Tovik-setup.bin"));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.output, StartsWith("answer the update cannot be installed: the installer needs 976562500 MB in the "
                                     "temporary folder " +
                                     temp().string() + " to unpack itself and "));
  EXPECT_THAT(run.output, HasSubstr(" MB are free (set TMPDIR to a folder with more room)\n"));
  EXPECT_FALSE(fs::exists(runs_file()));

  // A temporary folder that cannot be written to (here a file in its place).
  fs::remove_all(temp());
  write_file(temp(), "not a folder");
  serve("Tovik-setup.bin", installer_script());
  run = hand_over("download", url("/Tovik-setup.bin"));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output, "answer the update cannot be installed: the temporary folder " + temp().string() +
                            " cannot be written to: Not a directory (os error 20) (set TMPDIR to a folder that "
                            "can)\n");
  EXPECT_FALSE(fs::exists(runs_file()));
}

// An installer made before the check existed refuses it as an unknown argument, having changed nothing: it is
// started for the update all the same (its own failure then starts the installed version again).
TEST_F(InstallerHandOver, AnInstallerWithoutTheCheckIsStartedWithoutIt) {
  serve("Tovik-setup.bin",
        installer_script(2,
                         "Tovik installer: unknown argument \"/CHECK\" (it takes /UPDATE, /P and /R); nothing was "
                         "changed\n"));
  auto run = hand_over("download", url("/Tovik-setup.bin"));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<nlohmann::json> runs;
  EXPECT_TRUE(tovik::testing::eventually([&] { return (runs = installer_runs()).size() >= 3; }));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["args"], (nlohmann::json{"/CHECK"}));
  EXPECT_EQ(runs[1]["args"], (nlohmann::json{"/UPDATE", "/P", "/R"}));
  EXPECT_EQ(temp_entries(), std::vector<std::string>{});
}

TEST(AppVersionPlugin, AnswersTheConfigurationsVersion) {
  shell::HeadlessShell shell;
  shell.add_window("main", true);
  auto plugins = std::make_shared<shell::Plugins>();
  plugins->app_version = "0.5.5";
  shell::register_plugin_commands(shell.plugins(), plugins);
  EXPECT_EQ(tovik::testing::page_call(shell, "plugin:app|version"), Result<ordered_json>(ordered_json("0.5.5")));
}

}  // namespace
}  // namespace tovik::update

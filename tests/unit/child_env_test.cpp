#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "children/child_env.h"
#include "core/log.h"
#include "platform/gio/gsettings_proxy_source.h"
#include "state/system_proxy.h"
#include "support/child_io.h"
#include "support/forked.h"

namespace tovik::children {
// The proxy variables the children get are tested here beside the rest of their environment.
using namespace tovik::state;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::lines_of;
using tovik::testing::read_all;
using tovik::testing::slurp;
using tovik::testing::TempDir;

void touch(const fs::path& p, bool executable = true) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------------------------------------
// find_python

TEST(FindPython, LooksInTheVenvsThenAlongThePath) {
  TempDir t;
  const fs::path root = t.path();
  const fs::path core = root / "core";
  fs::create_directories(core);
  struct Row {
    const char* label;
    std::vector<const char*> files;   // relative to the temporary root; a trailing "/" makes a folder
    std::optional<std::string> path;  // "$" stands for the root
    std::string want;                 // relative to the root
  };
  const Row rows[] = {
      {"both venvs", {"core/.venv/bin/python", "core/venv/bin/python"}, "$/bin", "core/.venv/bin/python"},
      {"venv only", {"core/venv/bin/python"}, "$/bin", "core/venv/bin/python"},
      {"venv entry of any kind", {"core/.venv/bin/python/"}, std::nullopt, "core/.venv/bin/python"},
      {"python before python3 in one folder", {"a/python", "a/python3"}, "$/a", "a/python"},
      {"python along the whole path first", {"a/python3", "b/python"}, "$/a:$/b", "b/python"},
      {"python3 when no python anywhere", {"a/python3"}, "$/none:$/a", "a/python3"},
      {"a folder named python is passed over", {"a/python/", "b/python"}, "$/a:$/b", "b/python"},
      {"empty entries are skipped over", {"b/python"}, ":$/none::$/b:", "b/python"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove_all(core);
    for (const char* d : {"a", "b", "bin"}) fs::remove_all(root / d);
    fs::create_directories(core);
    for (std::string f : r.files) {
      if (f.ends_with('/')) {
        fs::create_directories(root / f);
      } else {
        touch(root / f);
      }
    }
    std::optional<std::string> path;
    if (r.path) {
      path = *r.path;
      for (auto at = path->find('$'); at != std::string::npos; at = path->find('$'))
        path->replace(at, 1, root.string());
    }
    auto found = find_python(core, path);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->python, root / r.want);
    EXPECT_EQ(found->vantor_core_dir, core);
  }
}

TEST(FindPython, FailsWithTheExactTexts) {
  TempDir t;
  touch(t.path() / "bin" / "python");
  const fs::path missing = t.path() / "missing";
  auto e = find_python(missing, (t.path() / "bin").string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "agent core folder not found at " + missing.string() + " (set VANTOR_CORE_DIR to the agent core's folder)");

  const fs::path core = t.path() / "co\"re";
  fs::create_directories(core);
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("/nonexistent")}) {
    auto none = find_python(core, path);
    ASSERT_FALSE(none);
    const std::string quoted = t.path().string() + "/co\\\"re";
    EXPECT_EQ(none.error().text(), "No Python interpreter found. Expected one of [\"" + quoted +
                                       "/.venv/bin/python\", \"" + quoted + "/venv/bin/python\"] or `python` on PATH.");
  }
}

// ---------------------------------------------------------------------------------------------------------
// apply_child_env

TEST(ChildEnv, ChildGetsTheCommonVariables) {
  TempDir t;
  platform::set_env_overlay("VANTOR_AUTO_VISIBLE_BROWSER", "1");
  platform::Command cmd(tovik::testing::python());
  cmd.arg(tovik::testing::child_probe())
      .args({"env", "PYTHONPYCACHEPREFIX", "TOVIK_HOME", "VANTOR_HOME", "VANTOR_AUTO_VISIBLE_BROWSER",
             "VANTOR_DISABLE_LOCAL_STT"});
  cmd.env("TOVIK_HOME", "earlier value").env("VANTOR_DISABLE_LOCAL_STT", "0");
  apply_child_env(cmd, t.path() / "home", t.path() / "local");
  cmd.stdout_stream(platform::Stdio::piped());
  auto child = platform::spawn(std::move(cmd));
  ASSERT_TRUE(child) << child.error().text();
  auto out = child->take_stdout();
  auto lines = lines_of(read_all(out.get()));
  platform::clear_env_overlay();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "PYTHONPYCACHEPREFIX=" + (t.path() / "local" / "Tovik" / "pycache").string());
  EXPECT_EQ(lines[1], "TOVIK_HOME=" + (t.path() / "home").string());
  EXPECT_EQ(lines[2], "VANTOR_HOME=" + (t.path() / "home").string());
  EXPECT_EQ(lines[3], "VANTOR_AUTO_VISIBLE_BROWSER unset");
  EXPECT_EQ(lines[4], "VANTOR_DISABLE_LOCAL_STT=1");
  EXPECT_FALSE(fs::exists(t.path() / "local"));  // no folder is made

  platform::Command inherit("true");
  inherit.env("PYTHONPYCACHEPREFIX", "inherited");
  apply_child_env(inherit, "/h", std::nullopt);
  EXPECT_EQ(inherit.env_value("PYTHONPYCACHEPREFIX"), "inherited");
}

TEST(ChildEnv, FoldersAsTheApplicationResolvesThem) {
  tovik::testing::run_forked([] {
    ::setenv("TOVIK_HOME", "/srv/agent-home", 1);
    ::setenv("VANTOR_HOME", "/elsewhere", 1);
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    platform::Command cmd("true");
    apply_child_env(cmd);
    EXPECT_EQ(cmd.env_value("TOVIK_HOME"), "/srv/agent-home");
    EXPECT_EQ(cmd.env_value("VANTOR_HOME"), "/srv/agent-home");
    EXPECT_EQ(cmd.env_value("PYTHONPYCACHEPREFIX"), "/srv/data/Tovik/pycache");
  });
}

// ---------------------------------------------------------------------------------------------------------
// Proxy variables

class FakeProxySource final : public platform::SystemProxySource {
 public:
  std::optional<platform::SystemProxySettings> settings;
  mutable int reads = 0;
  std::optional<platform::SystemProxySettings> read() const override {
    ++reads;
    return settings;
  }
};

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

const std::pair<std::string, std::string> kNo{"NO_PROXY", "localhost,127.0.0.1,::1"};
const std::pair<std::string, std::string> kNoLower{"no_proxy", "localhost,127.0.0.1,::1"};

TEST(SystemProxy, ResolutionTable) {
  using Settings = platform::SystemProxySettings;
  struct Row {
    const char* label;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<Settings> system;
    EnvPairs want;
    bool system_read;
  };
  const Row rows[] = {
      {"only HTTPS_PROXY inherited",
       {{"HTTPS_PROXY", "http://p:1"}},
       Settings{true, "sys:9"},
       {{"HTTPS_PROXY", "http://p:1"}, kNo, kNoLower},
       false},
      {"inherited NO_PROXY and a system proxy",
       {{"NO_PROXY", "corp"}},
       Settings{true, "sys:9"},
       {{"NO_PROXY", "corp"}, {"HTTP_PROXY", "http://sys:9"}, {"HTTPS_PROXY", "http://sys:9"}},
       true},
      {"lower-case no_proxy counts as an exclusion",
       {{"no_proxy", "corp"}, {"all_proxy", "socks5://s:1"}},
       Settings{true, "sys:9"},
       {{"no_proxy", "corp"}, {"all_proxy", "socks5://s:1"}},
       false},
      {"all eight in table order, values untrimmed",
       {{"all_proxy", "a"},
        {"ALL_PROXY", "A"},
        {"no_proxy", "n"},
        {"NO_PROXY", "N"},
        {"https_proxy", "s"},
        {"http_proxy", " h "},
        {"HTTPS_PROXY", "S"},
        {"HTTP_PROXY", "H"}},
       std::nullopt,
       {{"HTTP_PROXY", "H"},
        {"HTTPS_PROXY", "S"},
        {"http_proxy", " h "},
        {"https_proxy", "s"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"},
        {"ALL_PROXY", "A"},
        {"all_proxy", "a"}},
       false},
      {"blank proxy variable neither repeated nor counted",
       {{"HTTP_PROXY", " \t\xE3\x80\x80"}},
       Settings{true, "sys:9"},
       {{"HTTP_PROXY", "http://sys:9"}, {"HTTPS_PROXY", "http://sys:9"}, kNo, kNoLower},
       true},
      {"invalid UTF-8 counts as unset", {{"HTTP_PROXY", "\xFF\xFE"}}, std::nullopt, {kNo, kNoLower}, true},
      {"host and port without a scheme",
       {},
       Settings{true, " proxy.corp:3128 "},
       {{"HTTP_PROXY", "http://proxy.corp:3128"}, {"HTTPS_PROXY", "http://proxy.corp:3128"}, kNo, kNoLower},
       true},
      {"a scheme is kept",
       {},
       Settings{true, "socks5://p:1080"},
       {{"HTTP_PROXY", "socks5://p:1080"}, {"HTTPS_PROXY", "socks5://p:1080"}, kNo, kNoLower},
       true},
      {"per scheme, https only",
       {},
       Settings{true, "https=s:443"},
       {{"HTTP_PROXY", "http://s:443"}, {"HTTPS_PROXY", "http://s:443"}, kNo, kNoLower},
       true},
      {"per scheme, both, case and blanks, later wins",
       {},
       Settings{true, " HTTP = h:1 ; ;ftp=f:2;https=x:3;https=s:4;=z;bad"},
       {{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:4"}, kNo, kNoLower},
       true},
      {"per scheme, only ftp and socks", {}, Settings{true, "ftp=f:21;socks=s:1080"}, {kNo, kNoLower}, true},
      {"switched off", {}, Settings{false, "proxy:3128"}, {kNo, kNoLower}, true},
      {"switched on, empty server", {}, Settings{true, "   "}, {kNo, kNoLower}, true},
      {"no settings at all", {}, std::nullopt, {kNo, kNoLower}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    FakeProxySource source;
    source.settings = r.system;
    EXPECT_EQ(apply_system_proxy_env(env_of(r.env), source), r.want);
    EXPECT_EQ(source.reads > 0, r.system_read);
  }
}

TEST(SystemProxy, NormalizeRedactAndDebugForms) {
  EXPECT_EQ(normalize_proxy_url("  p:1 \n"), "http://p:1");
  EXPECT_EQ(normalize_proxy_url("https://p:1"), "https://p:1");
  EXPECT_EQ(normalize_proxy_url(""), "http://");

  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"http://proxy:8080", "http://proxy:8080"},
      {"http://user:secret@proxy:8080", "http://user:***@proxy:8080"},
      {"http://user@proxy:8080", "http://user@proxy:8080"},
      {"user:secret@proxy:8080", "user:***@proxy:8080"},
      {"http://user:p@ss:w@proxy:8080/path", "http://user:***@proxy:8080/path"},
      {"socks5://:token@host", "socks5://:***@host"},
      {"http://proxy:8080/?next=a:b@c", "http://proxy:8080/?next=a:b@c"},
      {"localhost,127.0.0.1,::1", "localhost,127.0.0.1,::1"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(redact_proxy_url(r.in), r.out) << r.in;

  EXPECT_EQ(debug_pairs({}), "[]");
  EXPECT_EQ(debug_pairs({{"A", "x\"y\\z"}, {"B", ""}}), R"([("A", "x\"y\\z"), ("B", "")])");
}

TEST(SystemProxy, LogLinesNeverShowAPassword) {
  TempDir t;
  auto logged = tovik::testing::run_forked(
      [] {
        FakeProxySource source;
        source.settings = platform::SystemProxySettings{true, "http=sys:9"};
        auto pairs = apply_system_proxy_env(env_of({{"ALL_PROXY", "socks5://me:hunter2@s:1080"}}), source);
        // The child still gets the value whole.
        EXPECT_EQ(pairs.front().second, "socks5://me:hunter2@s:1080");
      },
      t.path() / "logs");
  EXPECT_THAT(logged, Not(HasSubstr("hunter2")));
  EXPECT_THAT(logged,
              HasSubstr("INFO vantor_tovik_lib::net: [proxy] inherited env: ALL_PROXY=socks5://me:***@s:1080\n"));
  EXPECT_THAT(logged, HasSubstr("[proxy] adding default NO_PROXY=localhost,127.0.0.1,::1\n"));
  EXPECT_THAT(logged, HasSubstr(R"([proxy] final env vars: [("ALL_PROXY", "socks5://me:***@s:1080"), )"));
  EXPECT_THAT(logged, Not(HasSubstr("detected Windows system proxy")));

  TempDir t2;
  auto detected = tovik::testing::run_forked(
      [] {
        FakeProxySource source;
        source.settings = platform::SystemProxySettings{true, "sys:9"};
        apply_system_proxy_env(env_of({{"NO_PROXY", "corp"}}), source);
      },
      t2.path() / "logs");
  EXPECT_THAT(detected, HasSubstr(R"([proxy] detected Windows system proxy: [("HTTP_PROXY", "http://sys:9"), )"
                                  R"(("HTTPS_PROXY", "http://sys:9")])"));
  EXPECT_THAT(detected, Not(HasSubstr("adding default NO_PROXY")));
}

// ---------------------------------------------------------------------------------------------------------
// GSettings

TEST(GSettingsProxy, ReadsTheDesktopSettingsWhenTheSchemaIsInstalled) {
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml")) {
    GTEST_SKIP() << "the desktop proxy schema is not installed";
  }
  TempDir t;
  struct Row {
    const char* label;
    const char* keyfile;
    std::optional<platform::SystemProxySettings> want;
  };
  const Row rows[] = {
      {"manual, two schemes",
       "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.corp'\nport=3128\n"
       "[system/proxy/https]\nhost='::1'\nport=8443\n",
       platform::SystemProxySettings{true, "http=proxy.corp:3128;https=[::1]:8443"}},
      {"manual, socks only", "[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='s'\nport=1080\n",
       platform::SystemProxySettings{true, "socks=s:1080"}},
      {"automatic configuration is not a manual proxy",
       "[system/proxy]\nmode='auto'\n[system/proxy/http]\nhost='proxy.corp'\nport=3128\n",
       platform::SystemProxySettings{false, "http=proxy.corp:3128"}},
      {"nothing set", "", platform::SystemProxySettings{false, ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    tovik::testing::run_forked([&] {
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
      fs::create_directories(t.path() / "glib-2.0" / "settings");
      std::ofstream(t.path() / "glib-2.0" / "settings" / "keyfile") << r.keyfile;
      EXPECT_EQ(platform::GSettingsProxySource().read(), r.want);
    });
  }

  // Without the schema there are no settings, and nothing aborts.
  tovik::testing::run_forked([&] {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("XDG_DATA_DIRS", (t.path() / "no-schemas").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (t.path() / "no-schemas").c_str(), 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
    EXPECT_EQ(platform::GSettingsProxySource().read(), std::nullopt);
  });
}

}  // namespace
}  // namespace tovik::children

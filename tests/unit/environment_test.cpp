/*
 * Checks how the app picks its environment, endpoints, release channel, folders and start-up
 * session from environment variables and build defaults. Most tests are tables: each row sets its
 * variables afresh, calls the resolver and compares the answer. The fixture points HOME and
 * XDG_CONFIG_HOME into a scratch folder, so files are looked up there and not in the caller's
 * home. Session reads also have their log checked, so they run in a forked child that hands its
 * results back to the test through files.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "auth/session_store.h"
#include "core/log.h"
#include "state/environment.h"
#include "support/scoped_env.h"

namespace tovik::state {
namespace {

namespace fs = std::filesystem;
using Var = std::optional<std::string>;  // nullopt: unset

using tovik::testing::ScopedEnv;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, not an
// error, so a caller can't tell missing from empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a scratch folder and known variables. A test changes variables through env_
// first and calls the resolvers afterwards; a forked child starts with whatever was set by then.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name does
    // the same for tests within one process.
    root_ = fs::temp_directory_path() / ("environment-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left a folder behind if it ended before
    // TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    // Values from the caller's shell would otherwise decide the results, since these variables
    // rank above build defaults and the home folder.
    for (const char* v : {"VANTOR_TOVIK_ENV", "VANTOR_TOVIK_WEBSITE_URL", "VANTOR_TOVIK_API_BASE_URL",
                          "VANTOR_TOVIK_VERSION_CHANNEL", "TOVIK_HOME", "VANTOR_HOME"}) {
      env_.set(v, std::nullopt);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Logged {
    std::string answer;  // what body answered
    std::string log;     // what it logged
  };
  // Runs body in a forked copy of the test with a logger writing to a fresh folder. The process-wide logger can
  // be installed once per process, so it lives and dies with the copy.
  Logged logged(const std::function<std::string()>& body) {
    // The counter goes up in the parent, before the fork, so a second call in the same test gets a
    // new folder and can't pick up the first call's log lines.
    const fs::path dir = root_ / ("log-" + std::to_string(++logs_));
    // Kept beside the log folder, not in it, because every entry of that folder is read back as
    // log text.
    const fs::path answer = root_ / ("answer-" + std::to_string(logs_));
    fs::create_directories(dir);
    pid_t pid = ::fork();
    if (pid == 0) {
      log::LoggerOptions options;
      options.file_dir = dir;
      options.stderr_fd = -1;
      auto logger = log::Logger::create(std::move(options));
      // _exit skips destructors and exit handlers, so the child never runs the fixture's TearDown,
      // which would delete the folder the parent is still using. Status 3 makes the exit check in
      // the parent fail.
      if (!logger || !log::install_default(std::move(*logger))) ::_exit(3);
      // The child's memory is not shared with the parent, so the answer travels by file. The
      // temporary stream closes at the end of this statement, which writes the text out before
      // _exit, which would not flush it.
      std::ofstream(answer) << body();
      log::flush();
      ::_exit(0);
    }
    int status = 0;
    // Waiting comes before any reading: only once the child has ended are the answer and the log
    // complete.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked copy failed, status " << status;
    Logged out{slurp(answer), ""};
    // The log file's name is not assumed; whatever the logger wrote in the folder is joined
    // together.
    for (const auto& e : fs::directory_iterator(dir)) out.log += slurp(e.path());
    return out;
  }

  // The start-up read's answer in short.
  static std::string startup_user() {
    auto user = auth::load_auth_session_at_startup();
    if (!user) return "none";
    // The suffix appears if either lumeral field is set, so an exact match on "token=tok
    // user_id=42" also proves that both stayed unset.
    return "token=" + user->token + " user_id=" + std::to_string(user->user_id) +
           (user->lumeral_api_key || user->lumeral_api_base_url ? " lumeral" : "");
  }

  fs::path root_;
  ScopedEnv env_;
  int logs_ = 0;
};

constexpr BuildDefaults kNoDefaults{};
// Every field is filled, so a row using it shows whether a build value beats the environment's own
// default.
constexpr BuildDefaults kShipped{"production", "https://www.norquil.com", "https://api.norquil.com", "production"};

TEST_F(Environment, SelectsTheEnvironment) {
  struct Row {
    Var variable;
    BuildDefaults build;
    AppEnv want;
  };
  // Outer blanks and letter case don't matter, but a blank inside does: "de v" is an unknown word.
  // The order is variable, then build default, then production; with "   " and "qa" neither is
  // usable, so production wins.
  const Row rows[] = {
      {std::nullopt, kNoDefaults, AppEnv::Production},
      {" PROD ", kNoDefaults, AppEnv::Production},
      {"production", kNoDefaults, AppEnv::Production},
      {"Uat", kNoDefaults, AppEnv::Uat},
      {"\tDEV\n", kShipped, AppEnv::Dev},
      {"\xC2\xA0uat\xE3\x80\x80", kNoDefaults, AppEnv::Uat},  // no-break space and ideographic space
      {"staging", kNoDefaults, AppEnv::Production},
      {"", kNoDefaults, AppEnv::Production},
      {"de v", kNoDefaults, AppEnv::Production},
      {std::nullopt, {.environment = " Dev "}, AppEnv::Dev},
      {"staging", {.environment = "uat"}, AppEnv::Uat},  // an unknown word falls back to the build's
      {"\xFF"
       "dev",
       {.environment = "uat"},
       AppEnv::Uat},                                      // not UTF-8: as if unset
      {"\xED\xA0\x80", kNoDefaults, AppEnv::Production},  // an encoded surrogate is not UTF-8 either
      {"   ", {.environment = "qa"}, AppEnv::Production},
  };
  for (const auto& r : rows) {
    env_.set("VANTOR_TOVIK_ENV", r.variable);
    EXPECT_EQ(app_env(r.build), r.want) << r.variable.value_or("<unset>") << " / " << r.build.environment;
  }
  // The call without an argument must read the variable too; a recognised word there outranks a
  // build default.
  env_.set("VANTOR_TOVIK_ENV", "uat");
  EXPECT_EQ(app_env(), AppEnv::Uat);

  EXPECT_EQ(app_identifier(AppEnv::Production), "com.norquil.vantor-tovik");
  EXPECT_EQ(app_identifier(AppEnv::Uat), "com.norquil.vantor-tovik.uat");
  EXPECT_EQ(app_identifier(AppEnv::Dev), "com.norquil.vantor-tovik.dev");
  EXPECT_EQ(app_env_name(AppEnv::Production), "production");
  EXPECT_EQ(app_env_name(AppEnv::Uat), "uat");
  EXPECT_EQ(app_env_name(AppEnv::Dev), "dev");
}

TEST_F(Environment, ResolvesEndpointsAndChannel) {
  EXPECT_EQ(trim_trailing_slashes("  https://api.example.com/v1///  "), "https://api.example.com/v1");
  EXPECT_EQ(trim_trailing_slashes("https://x/a/ //"), "https://x/a/ ");  // blanks before the slashes stay
  EXPECT_EQ(trim_trailing_slashes(" /// "), "");

  struct Row {
    Var env;
    Var override_url;
    BuildDefaults build;
    std::string website;
    std::string api;
  };
  // Untidy on purpose: build URLs must be trimmed just as overrides are.
  const BuildDefaults built_urls{.website_url = "https://site.example/", .api_base_url = " https://api.example// "};
  const Row rows[] = {
      {std::nullopt, std::nullopt, kNoDefaults, "https://www.norquil.com", "https://api.norquil.com"},
      {"uat", std::nullopt, kNoDefaults, "https://uat.norquil.com", "https://uat-api.norquil.com"},
      {"dev", std::nullopt, kNoDefaults, "https://uat.norquil.com", "https://uat-api.norquil.com"},
      // The shipped build's URLs win over the environment's own defaults.
      {"uat", std::nullopt, kShipped, "https://www.norquil.com", "https://api.norquil.com"},
      {"dev", std::nullopt, built_urls, "https://site.example", "https://api.example"},
      {"uat", " https://o.example/p/// ", kShipped, "https://o.example/p", "https://o.example/p"},
      {std::nullopt, "   ", built_urls, "https://site.example", "https://api.example"},
      {std::nullopt, "///", kShipped, "https://www.norquil.com", "https://api.norquil.com"},
      {"uat", "https://o.example\xFF", kNoDefaults, "https://uat.norquil.com", "https://uat-api.norquil.com"},
  };
  for (const auto& r : rows) {
    env_.set("VANTOR_TOVIK_ENV", r.env);
    // Both overrides get the same value, so one column serves both resolvers. An override that
    // trims to nothing, such as "///", counts as unset and the build's URL is used.
    env_.set("VANTOR_TOVIK_WEBSITE_URL", r.override_url);
    env_.set("VANTOR_TOVIK_API_BASE_URL", r.override_url);
    EXPECT_EQ(website_url(r.build), r.website) << r.env.value_or("-") << " " << r.override_url.value_or("-");
    EXPECT_EQ(api_base_url(r.build), r.api) << r.env.value_or("-") << " " << r.override_url.value_or("-");
  }

  struct ChannelRow {
    Var env;
    Var channel;
    BuildDefaults build;
    std::string want;
  };
  // The override is trimmed but keeps its letter case. Blank or non-UTF-8 text falls through to
  // the build's channel and then to the environment's, where dev shares "uat".
  const ChannelRow channels[] = {
      {std::nullopt, std::nullopt, kNoDefaults, "production"},
      {"uat", std::nullopt, kNoDefaults, "uat"},
      {"dev", std::nullopt, kNoDefaults, "uat"},
      {"uat", std::nullopt, kShipped, "production"},
      {"dev", " Beta-Ring ", kShipped, "Beta-Ring"},
      {"dev", "  ", {.version_channel = " nightly "}, "nightly"},
      {"uat", "\xFFx", kNoDefaults, "uat"},
  };
  for (const auto& r : channels) {
    env_.set("VANTOR_TOVIK_ENV", r.env);
    env_.set("VANTOR_TOVIK_VERSION_CHANNEL", r.channel);
    EXPECT_EQ(version_channel(r.build), r.want) << r.env.value_or("-") << " " << r.channel.value_or("-");
  }
}

TEST_F(Environment, Folders) {
  struct Row {
    Var tovik_home;
    Var vantor_home;
    fs::path want;
  };
  const fs::path home = root_ / "home";
  // TOVIK_HOME comes before VANTOR_HOME, and an empty value counts as unset. Only the fallback
  // under HOME gets ".tovik" appended; a folder from a variable is taken as it is.
  const Row rows[] = {
      {std::nullopt, std::nullopt, home / ".tovik"},
      {"", "/srv/vantor home", "/srv/vantor home"},
      {" /srv/t ", "/srv/v", " /srv/t "},  // used unchanged, blanks included
      {"", "", home / ".tovik"},
  };
  for (const auto& r : rows) {
    env_.set("TOVIK_HOME", r.tovik_home);
    env_.set("VANTOR_HOME", r.vantor_home);
    EXPECT_EQ(tovik_home_dir(), r.want);
  }

  EXPECT_EQ(app_data_dir(), root_ / "config/com.norquil.vantor-tovik");
  EXPECT_EQ(startup_auth_store_path(), root_ / "config/com.norquil.vantor-tovik/auth.json");
  env_.set("VANTOR_TOVIK_ENV", "dev");
  // The session file follows the environment; the data folder does not.
  EXPECT_EQ(startup_auth_store_path(), root_ / "config/com.norquil.vantor-tovik.dev/auth.json");
  EXPECT_EQ(app_data_dir(), root_ / "config/com.norquil.vantor-tovik");
  // Without XDG_CONFIG_HOME the base becomes ".config" under HOME.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(startup_auth_store_path(), home / ".config/com.norquil.vantor-tovik.dev/auth.json");
}

constexpr const char* kUser =
    R"({"token":"tok","tokenEncrypted":false,"userId":42,"email":"a@b.c","name":"A","avatar":"","isNew":false,)"
    R"("gatewayModelList":[]})";

TEST_F(Environment, StartupSessionRead) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string answer;
    std::string log;  // a line of the log from its level on ("" for nothing logged at all)
  };
  const std::string path = (root_ / "config/com.norquil.vantor-tovik/auth.json").string();
  // Columns in the parse errors count from 1. In the duplicate row, the first key and its null end
  // with the comma at column 20, and the second "currentUser" spans 21 to 33, so the error points
  // at its closing quote. In the malformed row, column 28 is the brace closing the user object,
  // where the missing userId becomes certain. A token of two blanks still counts as a session;
  // only an empty one is refused.
  const Row rows[] = {
      {"absent", std::nullopt, "none", "INFO vantor_tovik_lib::state: no auth.json \u2014 fresh start path=" + path},
      {"empty object", "{}", "none", ""},
      {"null user", " {\"currentUser\":null}\n", "none", ""},
      {"user", std::string("{\"other\":[1,{}],\"currentUser\":") + kUser + "}", "token=tok user_id=42",
       "INFO vantor_tovik_lib::state: auth session loaded at startup path=" + path + " user_id=42 email=\"a@b.c\""},
      {"blank token", R"({"currentUser":{"token":"  ","userId":-1,"email":"e","name":"","avatar":"","isNew":true,
                          "tokenEncrypted":"skipped"}})",
       "token=   user_id=-1", "auth session loaded at startup"},
      {"empty token", R"({"currentUser":{"token":"","userId":1,"email":"e","name":"","avatar":"","isNew":true}})",
       "none", "WARN vantor_tovik_lib::state: empty token in auth.json path=" + path},
      {"duplicate user", std::string("{\"currentUser\":null,\"currentUser\":") + kUser + "}", "none",
       "WARN vantor_tovik_lib::state: failed to parse auth.json path=" + path +
           " error=duplicate field `currentUser` at line 1 column 33"},
      {"trailing text", "{} x", "none", "failed to parse auth.json"},
      {"malformed user", R"({"currentUser":{"token":"t"}})", "none",
       "error=missing field `userId` at line 1 column 28"},
      {"empty file", "", "none", "failed to parse auth.json"},
      {"not UTF-8", "{\"currentUser\":\"\xFF\"}", "none",
       "WARN vantor_tovik_lib::state: failed to read auth.json path=" + path + " error=the file is not valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the folder as well as the file, so the "absent" row runs with neither and no row
    // sees the previous one's content.
    fs::remove_all(root_ / "config");
    if (r.content) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << *r.content;
    }
    auto got = logged(startup_user);
    EXPECT_EQ(got.answer, r.answer);
    // Searching for an empty string would succeed in any log, so rows that expect silence need an
    // exact comparison.
    if (r.log.empty()) {
      EXPECT_EQ(got.log, "");
    } else {
      // A substring match leaves out whatever the logger puts before the level.
      EXPECT_NE(got.log.find(r.log), std::string::npos) << got.log;
    }
    // The read never changes the file.
    if (r.content) {
      EXPECT_EQ(slurp(path), *r.content);
    }
  }
}

TEST_F(Environment, StartupSessionReadFollowsEnvironmentAndReportsReadErrors) {
  // uat: only the ".uat" folder counts.
  env_.set("VANTOR_TOVIK_ENV", "uat");
  const fs::path production = root_ / "config/com.norquil.vantor-tovik";
  const fs::path uat = root_ / "config/com.norquil.vantor-tovik.uat";
  fs::create_directories(production);
  // A valid session in the production folder is the bait: reading the wrong folder would answer
  // with its token instead of "none".
  std::ofstream(production / "auth.json") << "{\"currentUser\":" << kUser << "}";
  auto got = logged(startup_user);
  EXPECT_EQ(got.answer, "none");
  EXPECT_NE(got.log.find("no auth.json \u2014 fresh start path=" + (uat / "auth.json").string()), std::string::npos)
      << got.log;

  fs::create_directories(uat);
  std::ofstream(uat / "auth.json") << "{\"currentUser\":" << kUser << "}";
  got = logged(startup_user);
  EXPECT_EQ(got.answer, "token=tok user_id=42");
  EXPECT_NE(got.log.find("auth session loaded at startup path=" + (uat / "auth.json").string()), std::string::npos)
      << got.log;

  // A folder where the file should be, and a file where the folder should be: read failures, not a fresh start.
  fs::remove(uat / "auth.json");
  // The file had to be removed first, since a directory can't be created over a regular file of
  // the same name.
  fs::create_directories(uat / "auth.json");
  got = logged(startup_user);
  EXPECT_EQ(got.answer, "none");
  EXPECT_NE(got.log.find("WARN vantor_tovik_lib::state: failed to read auth.json path=" + (uat / "auth.json").string() +
                         " error=Is a directory"),
            std::string::npos)
      << got.log;

  // Now the parent itself becomes a regular file. std::filesystem::exists answers false for a path
  // below a file, so a plain existence check would mistake this case for a fresh start.
  fs::remove_all(uat);
  std::ofstream(uat) << "a file";
  got = logged(startup_user);
  EXPECT_EQ(got.answer, "none");
  EXPECT_NE(got.log.find("failed to read auth.json path=" + (uat / "auth.json").string() + " error=Not a directory"),
            std::string::npos)
      << got.log;
}

}  // namespace
}  // namespace tovik::state

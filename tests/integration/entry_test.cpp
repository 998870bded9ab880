#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"

namespace tovik::app {
namespace {

TEST(Entry, ContextIsBuiltOnItsOwnThreadWithAnEightMiBStack) {
  size_t stack = 0;
  bool other_thread = false;
  auto main_id = pthread_self();
  auto ctx = build_context_on_thread(
      [&](std::shared_ptr<const context::AssetSource> a) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(main_id, pthread_self());
        return context::build_application_context(std::move(a));
      },
      nullptr);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(ctx->config.app.windows.size(), 3u);
}

TEST(Entry, AFailedContextBuildIsAnError) {
  auto ctx = build_context_on_thread(
      [](std::shared_ptr<const context::AssetSource>) -> context::ApplicationContext {
        throw std::runtime_error("boom");
      },
      nullptr);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().text(), "generated context panicked during creation: boom");
}

TEST(Entry, AFailedContextBuildEndsTheProgramWithStatus101AndOneLine) {
  // The entry routine starts logging first; its INFO line is filtered out so that standard error holds only
  // what the failure writes (a warning or error logged on the way would still show as a second line).
  // Its log folder is a folder of its own, not the one beside the test programs that other tests look at.
  char logs[] = "/tmp/tovik-entry-logs-XXXXXX";
  ASSERT_NE(::mkdtemp(logs), nullptr);
  std::string cmd = "VANTOR_TOVIK_LOG=warn VANTOR_TOVIK_LOG_DIR=" + std::string(logs) + " " +
                    std::string(TOVIK_CONTEXT_FAIL_BIN) + " 2>&1 1>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) err.append(buf.data(), n);
  int status = pclose(p);
  std::filesystem::remove_all(logs);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("generated context panicked during creation: test: context construction failed"),
            std::string::npos)
      << err;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The main log files of a folder, read one after the other ("" when there is none).
std::string daily_logs_in(const std::filesystem::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("vantor-tovik.")) text += slurp(entry.path());
  return text;
}

TEST(Entry, LogsGoToTheUsersStateFolderWhereverTheProgramIsInstalled) {
  // The program runs from a folder of its own where the folder "logs" cannot be made (a file stands there), as
  // in an installation the user cannot write.
  namespace fs = std::filesystem;
  char made[] = "/tmp/tovik-entry-state-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path root = made;
  fs::create_directories(root / "bin");
  fs::copy_file(TOVIK_CONTEXT_FAIL_BIN, root / "bin" / "tovik");
  std::ofstream(root / "bin" / "logs") << "not a folder";
  std::ofstream(root / "file") << "x";

  struct Row {
    const char* what;
    std::string env;  // what the start sets or unsets
    fs::path logs;    // where the log is found; empty: nowhere
  };
  const std::vector<Row> rows = {
      {"state folder given", "XDG_STATE_HOME=" + (root / "state").string(), root / "state" / "vantor-tovik" / "logs"},
      {"state folder below home", "", root / "home" / ".local" / "state" / "vantor-tovik" / "logs"},
      {"no folder can be made", "XDG_STATE_HOME=" + (root / "file").string(), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path err_file = root / "stderr";
    std::string cmd =
        "cd " + (root / "bin").string() + " && env -u VANTOR_TOVIK_LOG_DIR -u XDG_STATE_HOME VANTOR_TOVIK_LOG=info " +
        "NO_COLOR=1 HOME=" + (root / "home").string() + " " + r.env + " ./tovik >/dev/null 2>" + err_file.string();
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    const std::string err = slurp(err_file);
    EXPECT_NE(err.find("generated context panicked during creation"), std::string::npos) << err;
    EXPECT_EQ(slurp(root / "bin" / "logs"), "not a folder");
    if (r.logs.empty()) {
      const std::string warning =
          "WARN vantor_tovik_lib::logging: log folder cannot be made; logging to standard "
          "error only log_dir=" +
          (root / "file" / "vantor-tovik" / "logs").string() + " error=";
      EXPECT_NE(err.find(warning), std::string::npos) << err;
      EXPECT_EQ(err.find("log folder cannot be made"), err.rfind("log folder cannot be made")) << err;
      EXPECT_EQ(slurp(root / "file"), "x");
      continue;
    }
    const std::string logged = daily_logs_in(r.logs);
    EXPECT_NE(
        logged.find("INFO vantor_tovik_lib::logging: vantor-tovik logging initialized log_dir=" + r.logs.string()),
        std::string::npos)
        << logged;
    EXPECT_EQ(err.find("WARN"), std::string::npos) << err;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovik::app

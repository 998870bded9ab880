#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace tovik::app

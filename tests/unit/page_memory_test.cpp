// The release of the page's memory after the agent's sessions close: asked for once a burst of closes has had its
// delay, never at once.
#include <gtest/gtest.h>

#include <chrono>

#include "acp/page_memory.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "support/fake_gateway_core.h"

namespace tovik::acp {
namespace {

using namespace std::chrono_literals;

TEST(PageMemoryRelease, ABurstOfClosesGivesOneReleaseAfterTheDelayAndALaterCloseAnother) {
  rt::Runtime runtime({.workers = 2, .blocking_threads = 1});
  shell::HeadlessShell shell;
  // Five closes in a row, well inside the delay.
  for (int i = 0; i < 5; ++i) release_page_memory_after(shell, runtime.executor(), 1s);
  EXPECT_EQ(shell.page_memory_releases(), 0u);
  ASSERT_TRUE(tovik::testing::eventually([&] { return shell.page_memory_releases() >= 1; }));
  // A close after the release asks for one of its own.
  release_page_memory_after(shell, runtime.executor(), 10ms);
  ASSERT_TRUE(tovik::testing::eventually([&] { return shell.page_memory_releases() >= 2; }));
  runtime.shutdown();
  EXPECT_EQ(shell.page_memory_releases(), 2u);
}

}  // namespace
}  // namespace tovik::acp

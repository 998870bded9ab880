// The one stop sequence of the long-running children: a running child ends with its whole process group and leaves
// its slot empty; a child whose exit was seen already, and an empty slot, are left alone.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "children/stop_child.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "support/async_test.h"
#include "support/child_io.h"

namespace tovik::children {
namespace {

using tovik::testing::child_probe;
using tovik::testing::read_line;
using tovik::testing::wait_readable;

std::shared_ptr<platform::Child> spawn_probe(std::vector<std::string> args) {
  platform::Command cmd(tovik::testing::python());
  cmd.arg(child_probe()).args(args);
  cmd.stdout_stream(platform::Stdio::piped()).own_process_group().kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return nullptr;
  }
  return std::make_shared<platform::Child>(std::move(*child));
}

class StopChild : public ::testing::Test {
 protected:
  void stop_in_slot(ChildSlot& slot) { test::block_on(runtime_.executor(), stop_child_in_slot(slot)); }

  rt::Runtime runtime_;
};

TEST_F(StopChild, ARunningChildEndsWithItsGroupAndLeavesTheSlotEmpty) {
  auto child = spawn_probe({"family"});
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  const std::string line = read_line(out.get());
  std::uint32_t leader = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "pids %u %u", &leader, &grandchild), 2) << line;
  platform::UniqueFd grand_fd(platform::open_pidfd(grandchild));
  ASSERT_TRUE(grand_fd);

  ChildSlot slot(child);
  stop_in_slot(slot);

  EXPECT_EQ(*test::block_on(runtime_.executor(), slot.read()), nullptr);
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(child->exit_status()->signal(), SIGKILL);
  EXPECT_TRUE(wait_readable(grand_fd.get()));
}

TEST_F(StopChild, AnEndedChildAndAnEmptySlotAreLeftAlone) {
  // Its exit seen already: no signal is sent, the status stays the one it ended with.
  auto ended = spawn_probe({"exit", "3"});
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->wait()->code(), 3);
  // Ended but its exit not seen yet: the kill reaches no running process and the wait reaps it.
  auto unseen = spawn_probe({"exit", "4"});
  ASSERT_TRUE(unseen);
  platform::UniqueFd pidfd(platform::duplicate_fd(unseen->pidfd()).value());
  ASSERT_TRUE(wait_readable(pidfd.get()));

  struct Row {
    const char* name;
    std::shared_ptr<platform::Child> child;
    std::optional<int> code;  // the exit code it ends with
  };
  const Row rows[] = {{"ended and seen", ended, 3}, {"ended, not seen", unseen, 4}, {"empty", nullptr, {}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ChildSlot slot(r.child);
    stop_in_slot(slot);
    EXPECT_EQ(*test::block_on(runtime_.executor(), slot.read()), nullptr);
    if (!r.child) continue;
    ASSERT_TRUE(r.child->exit_status());
    EXPECT_EQ(r.child->exit_status()->code(), r.code);
  }
}

}  // namespace
}  // namespace tovik::children

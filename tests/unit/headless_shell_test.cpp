// The in-memory shell holds every caller to the threads shell.h allows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace tovik::shell {
namespace {

struct MainThreadMember {
  std::string name;
  std::function<void(HeadlessShell&)> call;
};

// Has the same id that the member table passes to the tray calls, so those calls name the icon
// made from this spec.
TrayIconSpec tray_spec() {
  TrayIconSpec spec;
  spec.id = "tray";
  return spec;
}

// Every member the shell keeps to the main thread.
std::vector<MainThreadMember> main_thread_members() {
  return {
      {"window_state", [](HeadlessShell& s) { (void)s.window_state("main"); }},
      {"monitors", [](HeadlessShell& s) { (void)s.monitors(); }},
      {"cursor_position", [](HeadlessShell& s) { (void)s.cursor_position(); }},
      {"create_tray_icon", [](HeadlessShell& s) { (void)s.create_tray_icon(tray_spec()); }},
      {"has_tray_icon", [](HeadlessShell& s) { (void)s.has_tray_icon("tray"); }},
      {"set_tray_tooltip", [](HeadlessShell& s) { (void)s.set_tray_tooltip("tray", "Tovik"); }},
      {"fire_tray", [](HeadlessShell& s) { (void)s.fire_tray("tray", TrayIconEvent{}); }},
      {"fire_tray_menu", [](HeadlessShell& s) { (void)s.fire_tray_menu("tray", "tray-show"); }},
      {"read_clipboard_file_paths",
       [](HeadlessShell& s) { s.read_clipboard_file_paths([](Result<std::vector<std::string>>) {}); }},
      {"run_posted", [](HeadlessShell& s) { (void)s.run_posted(); }},
  };
}

// Joins before returning, so closures may capture locals by reference and the caller can read what
// the worker wrote without a lock.
void on_worker(const std::function<void()>& fn) { std::thread(fn).join(); }

TEST(HeadlessShellThreads, AWorkerCallingAMainThreadMemberAbortsNamingIt) {
  // The threadsafe style runs the death statement in a freshly executed process instead of a bare
  // fork, which matters because the statement itself starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& member : main_thread_members()) {
    SCOPED_TRACE(member.name);
    HeadlessShell shell;
    shell.add_window("main", true);
    EXPECT_DEATH(on_worker([&] { member.call(shell); }),
                 "HeadlessShell::" + member.name + " is for the main thread only: called on thread");
  }
}

TEST(HeadlessShellThreads, TheCreatingThreadIsTheMainThreadAndWorkersReachItByPosting) {
  HeadlessShell shell;
  shell.add_window("main", true);
  // The icon must exist before the loop, since the table's tray members look up "tray".
  ASSERT_TRUE(shell.create_tray_icon(tray_spec()));
  for (const auto& member : main_thread_members()) member.call(shell);
  EXPECT_TRUE(shell.on_main_thread());

  // Starts as true, the opposite of the expected answer, so the check below also fails if the
  // worker never assigns it.
  bool worker_on_main = true;
  on_worker([&] {
    worker_on_main = shell.on_main_thread();
    // The closure only queues here. It runs inside run_posted below, after the worker has been
    // joined, so the shell must outlive the queue.
    shell.post_main([&shell] {
      EXPECT_TRUE(shell.on_main_thread());
      EXPECT_TRUE(shell.window_state("main"));
      EXPECT_TRUE(shell.set_tray_tooltip("tray", "from a worker"));
    });
  });
  EXPECT_FALSE(worker_on_main);
  // Exactly one closure is expected, so a table entry that left work queued would raise the count
  // and fail here.
  EXPECT_EQ(shell.run_posted(), 1u);
  EXPECT_EQ(shell.tray("tray")->spec.tooltip, "from a worker");
}

}  // namespace
}  // namespace tovik::shell

/*
 * Runs real child processes to check how they are started, what they inherit, how their end is
 * seen and how they are ended by handle or by id. Most tests build a command with probe(), start
 * it with must_spawn() and read a first line from its output, which shows that the child is
 * running before the test acts on it. Ends are then observed through wait(), a pidfd or a closed
 * pipe. The last tests end processes by id and start time, where the group, the age of its members
 * and their session decide who is spared.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime.h"
#include "platform/child_log.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/group_member.h"
#include "support/scoped_env.h"

namespace tovik::platform {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::child_probe;
using tovik::testing::lines_of;
using tovik::testing::read_all;
using tovik::testing::read_line;
using tovik::testing::TempDir;
using tovik::testing::wait_readable;

// The script's path comes first, so the first of the given arguments selects what the script does,
// such as "env", "sleep" or "family". Streams and environment are left for the caller to set
// before spawning.
Command probe(std::vector<std::string> args) {
  Command c(tovik::testing::python());
  c.arg(child_probe()).args(args);
  return c;
}

Child must_spawn(Command&& c) {
  auto child = spawn(std::move(c));
  if (!child) ADD_FAILURE() << child.error().text();
  return std::move(*child);
}

// Before the program replaces itself, its children left (the web views' processes) are ended and reaped: one that
// ends when asked and one that ignores SIGTERM (killed after the grace). Run in a process of its own, whose only
// children are these two.
TEST(Process, EndOwnChildrenEndsAndReapsEveryChild) {
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // The helper leaves through _exit() on every path, so it never returns into the test runner it
  // was copied from. It can report only by exit status: 9, 10 and 11 are failures of its own
  // setup, and 20 or more carries the number of children ended.
  if (helper == 0) {
    pid_t polite = ::fork();
    if (polite == 0) {
      ::pause();
      ::_exit(0);
    }
    // The pipe orders the two sides. Without it SIGTERM could reach the second child before it
    // ignores the signal; it would then end at once, and the kill after the grace would go
    // untested.
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(9);
    pid_t stubborn = ::fork();
    if (stubborn == 0) {
      ::signal(SIGTERM, SIG_IGN);
      // Sent only after the signal is ignored, so its arrival proves that the setup is done.
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    if (polite < 0 || stubborn < 0) ::_exit(10);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) ::_exit(11);  // the stubborn one ignores SIGTERM from now on
    // The first child ends on SIGTERM; the second outlasts the 100 ms and has to be killed. Both
    // count, so 2 is expected.
    std::size_t ended = end_own_children(std::chrono::milliseconds(100));
    int status = 0;
    // ECHILD means that no child is left, not even an unreaped one. WNOHANG keeps a surviving
    // child from blocking the helper: the call then returns 0 and the check fails.
    bool none_left = ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    ::_exit(ended == 2 && none_left ? 0 : 20 + static_cast<int>(ended));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, EnvironmentAndWorkingFolderReachTheChild) {
  TempDir dir;
  // The overlay belongs to this process and not to the command, yet the child has to see it
  // without a call to env().
  set_env_overlay("TOVIK_TEST_OVERLAY", "from-overlay");
  auto cmd = probe({"env", "GIVEN", "TOVIK_TEST_OVERLAY", "HOME"});
  cmd.env("GIVEN", "a value with = and blanks").env_remove("HOME").current_dir(dir.path());
  cmd.stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  // Read up to the end of the output, so the list also proves that nothing else was printed. The
  // folder is compared in canonical form because the temporary path may lead through a symbolic
  // link.
  EXPECT_THAT(lines_of(read_all(out.get())),
              ElementsAre("GIVEN=a value with = and blanks", "TOVIK_TEST_OVERLAY=from-overlay", "HOME unset",
                          "cwd=" + std::filesystem::canonical(dir.path()).string()));
  EXPECT_EQ(child.wait()->text(), "exit code: 0");
  // The overlay is shared by the whole process and would otherwise reach the children of later
  // tests.
  clear_env_overlay();
  EXPECT_EQ(env_var("TOVIK_TEST_OVERLAY"), std::nullopt);
}

// A value the process sets for its own libraries stays out of its children's environment; a value the user gave
// is neither replaced nor kept from them.
TEST(Process, OwnEnvironmentStaysOutOfChildren) {
  tovik::testing::ScopedEnv env;
  // Has to be unset at first, as set_own_env() leaves a variable alone that already has a value;
  // the second variable shows that case.
  env.set("TOVIK_TEST_OWN", std::nullopt);
  env.set("TOVIK_TEST_USERS", "the user's");
  set_own_env("TOVIK_TEST_OWN", "for the library");
  set_own_env("TOVIK_TEST_USERS", "for the library");
  // Inside this process both values are visible through getenv(), which is where a library would
  // look. Only the children are kept from the first one.
  EXPECT_STREQ(std::getenv("TOVIK_TEST_OWN"), "for the library");
  EXPECT_STREQ(std::getenv("TOVIK_TEST_USERS"), "the user's");
  auto cmd = probe({"env", "TOVIK_TEST_OWN", "TOVIK_TEST_USERS"});
  cmd.stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  EXPECT_THAT(lines_of(read_all(out.get())),
              ElementsAre("TOVIK_TEST_OWN unset", "TOVIK_TEST_USERS=the user's", StartsWith("cwd=")));
  EXPECT_EQ(child.wait()->text(), "exit code: 0");
  // Nor does the program started again in this process's place get it.
  const auto entries = environment_for_exec();
  EXPECT_THAT(entries, ::testing::Contains("TOVIK_TEST_USERS=the user's"));
  EXPECT_THAT(entries, ::testing::Not(::testing::Contains(StartsWith("TOVIK_TEST_OWN="))));
  // Shows that the list is a real environment, so the missing entry above is not just the result
  // of an empty list.
  EXPECT_THAT(entries, ::testing::Contains(StartsWith("PATH=")));
  clear_env_overlay();
}

TEST(Process, BothStreamsIntoOneFileAndNullInput) {
  TempDir dir;
  auto path = dir.path() / "child.log";
  // Append mode puts each write at the end of the file, so the child's output follows the banner
  // and the two streams do not overwrite each other.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "banner\n", 7), 7);
  // The duplicate has to be made before the descriptor is moved into the command, as each stream
  // takes ownership of its own.
  auto copy = duplicate_fd(file.get());
  ASSERT_TRUE(copy);
  auto cmd = probe({"streams"});
  cmd.stdin_stream(Stdio::null())
      .stdout_stream(Stdio::file(std::move(file)))
      .stderr_stream(Stdio::file(std::move(*copy)));
  auto child = must_spawn(std::move(cmd));
  ASSERT_TRUE(child.wait()->success());
  EXPECT_EQ(tovik::testing::slurp(path), "banner\nto stdout\nto stderr\n");
}

TEST(Process, ChildLogGetsBothStreamsBehindTheBanner) {
  TempDir dir;
  // The log folder comes from the environment; it is set in a forked copy of the test only.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Checks in the forked copy would not reach the parent's test result, so any failure ends it
  // with status 1, and the parent reads the log files afterwards.
  if (pid == 0) {
    ::setenv("VANTOR_TOVIK_LOG_DIR", (dir.path() / "logs").c_str(), 1);
    // The second run shows that the log is appended to and gets a new banner for each start.
    for (int run = 0; run < 2; ++run) {
      auto stdio = log::child_stdio_from_log("gateway");
      auto cmd = probe({"streams"});
      cmd.stdin_stream(Stdio::null())
          .stdout_stream(Stdio::file_or_inherit(std::move(stdio.out)))
          .stderr_stream(Stdio::file_or_inherit(std::move(stdio.err)));
      auto child = spawn(std::move(cmd));
      if (!child || !child->wait()->success()) ::_exit(1);
    }
    // Only standard error into the log; standard output stays a pipe of ours.
    auto cmd = probe({"streams"});
    cmd.stdout_stream(Stdio::piped()).stderr_stream(Stdio::file_or_inherit(log::child_stderr_from_log("acp")));
    auto child = spawn(std::move(cmd));
    if (!child) ::_exit(1);
    auto out = child->take_stdout();
    // The output holds this one line only, so the banner and standard error went to the log and
    // not into the pipe.
    if (read_all(out.get()) != "to stdout\n" || !child->wait()->success()) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The banner carries the id of the process that starts the child, here the forked copy, and not
  // the child's own.
  const std::string banner = fmt::format("\n===== gateway spawn pid={} =====\n", pid);
  EXPECT_EQ(tovik::testing::slurp(dir.path() / "logs" / "gateway.log"),
            banner + "to stdout\nto stderr\n" + banner + "to stdout\nto stderr\n");
  EXPECT_EQ(tovik::testing::slurp(dir.path() / "logs" / "acp.log"),
            fmt::format("\n===== acp spawn pid={} =====\nto stderr\n", pid));
}

TEST(Process, EndIsSeenWithoutPolling) {
  auto cmd = probe({"until-eof", "3"});
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  ASSERT_EQ(read_line(out.get()), "ready");

  // The loop is driven by hand: poll() runs the coroutine up to its wait and returns, and run()
  // then blocks until the child's end wakes it.
  asio::io_context io;
  // Empty while the coroutine is still waiting; once filled it holds either an error or the exit
  // status.
  std::optional<Result<ExitStatus>> seen;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { seen = co_await child.async_wait(); }, asio::detached);
  // The wait is registered and pending; nothing has ended yet.
  io.poll();
  EXPECT_FALSE(seen.has_value());
  // Closing the write end is the child's signal to finish with status 3.
  in.reset();
  io.run();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->has_value()) << seen->error().text();
  EXPECT_EQ((*seen)->code(), 3);
  // The line was written before the child ended and is still in the pipe, so it can be read after
  // the child has been reaped.
  EXPECT_EQ(read_line(out.get()), "eof");
  // Reaped once; later questions answer the same status.
  EXPECT_EQ(child.try_wait()->value(), ExitStatus::exited(3));
  EXPECT_EQ(child.exit_status(), ExitStatus::exited(3));
}

TEST(Process, AbandonedWaitLeavesTheChildWaitable) {
  auto cmd = probe({"until-eof", "5"});
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  // From here the child waits for the end of its input. As the write end stays open here, it
  // cannot finish on its own within the 20 ms below.
  ASSERT_EQ(read_line(out.get()), "ready");

  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  // A deadline that passes first cancels the wait; the child is neither reaped nor harmed.
  auto timed_out =
      test::block_on(runtime.executor(), rt::with_timeout(child.async_wait(), std::chrono::milliseconds(20)));
  EXPECT_FALSE(timed_out.has_value());
  // No status is recorded, so the abandoned wait has not used up the one chance to collect it. The
  // second wait below still gets code 5.
  EXPECT_EQ(child.exit_status(), std::nullopt);
  in.reset();
  auto status = test::block_on(runtime.executor(), child.async_wait());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code(), 5);
}

TEST(Process, NoDescriptorOfOursLeaksIntoAChild) {
  // A descriptor opened without close-on-exec, as a careless library might.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless);

  auto first_cmd = probe({"until-eof", "0"});
  first_cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped());
  auto first = must_spawn(std::move(first_cmd));
  auto first_in = first.take_stdin();
  auto first_out = first.take_stdout();
  ASSERT_EQ(read_line(first_out.get()), "ready");

  // A second child started while the first one's input pipe is open must not hold its write end.
  auto second_cmd = probe({"fds"});
  second_cmd.stdout_stream(Stdio::piped());
  auto second = must_spawn(std::move(second_cmd));
  auto second_out = second.take_stdout();
  // The child lists its open descriptors: the standard three and nothing else, so neither the
  // careless one nor the first child's pipes came through.
  EXPECT_EQ(read_line(second_out.get()), "fds 0 1 2");

  // This child stays alive to the end of the test. If it had inherited the write end of the first
  // one's input, closing ours would not give the first child its end of input.
  auto sleeper_cmd = probe({"sleep"});
  sleeper_cmd.stdout_stream(Stdio::piped()).kill_on_drop();
  auto sleeper = must_spawn(std::move(sleeper_cmd));
  auto sleeper_out = sleeper.take_stdout();
  ASSERT_THAT(read_line(sleeper_out.get()), StartsWith("pid "));

  first_in.reset();
  EXPECT_EQ(read_line(first_out.get()), "eof");
  EXPECT_TRUE(first.wait()->success());
}

TEST(Process, SignalMaskAndDispositionsAreReset) {
  ignore_sigpipe();
  // Ignored signals and the signal mask both survive exec, so without a reset the child would
  // start with SIGUSR1 and SIGPIPE ignored and SIGUSR2 blocked.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ::sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The program prints its own entry in /proc, so the masks shown are the ones it was started
  // with.
  Command cat("cat");
  cat.arg("/proc/self/status").stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cat));
  auto out = child.take_stdout();
  auto status = read_all(out.get());
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  // Signal n is bit n-1 of these hexadecimal masks. Where SIGUSR2 is 12, a blocked one would show
  // as 800; with SIGUSR1 as 10 and SIGPIPE as 13, the ignored ones would show as 1200.
  EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(status, HasSubstr("SigIgn:\t0000000000000000\n"));
  EXPECT_TRUE(child.wait()->success());
}

TEST(Process, ExitStatusText) {
  struct Row {
    ExitStatus status;
    const char* text;
    const char* code;
  };
  // A real-time signal has no name, so only its number is printed; 37 is SIGRTMIN + 3 where the C
  // library starts its range at 34. A process ended by a signal has no exit code, hence "None".
  const Row rows[] = {
      {ExitStatus::exited(0), "exit code: 0", "Some(0)"},
      {ExitStatus::exited(1), "exit code: 1", "Some(1)"},
      {ExitStatus::exited(255), "exit code: 255", "Some(255)"},
      {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", "None"},
      {ExitStatus::signaled(SIGABRT, true), "signal: 6 (SIGABRT) (core dumped)", "None"},
      {ExitStatus::signaled(SIGRTMIN + 3), "signal: 37", "None"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.status.text(), r.text);
    EXPECT_EQ(r.status.code_debug(), r.code);
  }

  auto cmd = probe({"sleep"});
  cmd.stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  ASSERT_THAT(read_line(out.get()), StartsWith("pid "));
  // The question was answered without an error, but there is no status yet because the child is
  // still running.
  EXPECT_EQ(child.try_wait()->has_value(), false);
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait()->text(), "signal: 9 (SIGKILL)");
  // Killing a reaped child is a no-op, not an error.
  EXPECT_TRUE(child.kill());
}

TEST(Process, SpawnFailuresCarryTheSystemError) {
  TempDir dir;
  // One file serves two rows: as a working folder it is not a directory, and as a program it has
  // no execute permission.
  std::ofstream(dir.path() / "plain-file") << "x";
  struct Row {
    const char* label;
    // A function rather than a command, so that each command is built inside the loop, under its
    // own label, and handed straight to spawn().
    std::function<Command()> make;
    const char* error;
  };
  const Row rows[] = {
      {"missing program", [] { return Command("/nonexistent/tovik-no-such-program"); },
       "No such file or directory (os error 2)"},
      {"not on PATH", [] { return Command("tovik-no-such-program-anywhere"); },
       "No such file or directory (os error 2)"},
      {"missing folder", [&] { return std::move(Command("true").current_dir(dir.path() / "missing")); },
       "No such file or directory (os error 2)"},
      {"folder is a file", [&] { return std::move(Command("true").current_dir(dir.path() / "plain-file")); },
       "Not a directory (os error 20)"},
      {"not executable", [&] { return Command(dir.path() / "plain-file"); }, "Permission denied (os error 13)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A bad program or folder has to come back as an error of spawn() itself, with the system's
    // number, and not as a child that starts and exits.
    auto child = spawn(r.make());
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), r.error);
  }
}

TEST(Process, DroppedChildIsKilledOnlyWhenAsked) {
  std::uint32_t killed_pid = 0;
  UniqueFd killed_fd;
  {
    auto cmd = probe({"sleep"});
    cmd.stdout_stream(Stdio::piped()).kill_on_drop();
    auto child = must_spawn(std::move(cmd));
    auto out = child.take_stdout();
    ASSERT_THAT(read_line(out.get()), StartsWith("pid "));
    killed_pid = child.id();
    // Opened while the child is still held, so it keeps naming this very process after the drop,
    // even if the id is given out again.
    killed_fd = UniqueFd(open_pidfd(killed_pid));
    ASSERT_TRUE(killed_fd);
  }
  // A pidfd becomes readable when its process ends. This child would go on sleeping, so its end
  // comes from the drop.
  EXPECT_TRUE(wait_readable(killed_fd.get()));

  // Without kill-on-drop the child lives on, and is reaped by the spawner thread once it ends.
  UniqueFd in;
  UniqueFd kept_fd;
  std::uint32_t kept_pid = 0;
  {
    auto cmd = probe({"until-eof", "0"});
    cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::null());
    auto child = must_spawn(std::move(cmd));
    in = child.take_stdin();
    kept_pid = child.id();
    kept_fd = UniqueFd(open_pidfd(kept_pid));
    ASSERT_TRUE(kept_fd);
  }
  // Signal 0 delivers nothing and only asks whether the process can still be signalled.
  ASSERT_EQ(pidfd_signal(kept_fd.get(), 0), 0) << "the child was ended by the drop";
  in.reset();
  ASSERT_TRUE(wait_readable(kept_fd.get()));
  // No zombie is left behind: the entry disappears once the spawner thread has reaped it.
  bool gone = false;
  // An ended child can still be signalled until it is reaped, so ESRCH marks the reaping. That
  // happens on another thread at no fixed moment, hence up to 3000 tries of 1 ms each.
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = pidfd_signal(kept_fd.get(), 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, GroupLeaderIsKilledWithEverythingItStarted) {
  auto cmd = probe({"family"});
  cmd.stdout_stream(Stdio::piped()).own_process_group();
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  auto line = read_line(out.get());
  std::uint32_t leader = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "pids %u %u", &leader, &grandchild), 2) << line;
  EXPECT_EQ(leader, child.id());
  // A group has the id of its leader, so this shows that the child got a group of its own and is
  // not in the test's group.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(leader)), static_cast<pid_t>(leader));
  // The grandchild is not a child of this process and cannot be waited for; the pidfd is how its
  // end is seen. It has to be opened before the kill, while the id is still in use.
  UniqueFd grand_fd(open_pidfd(grandchild));
  ASSERT_TRUE(grand_fd);
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(wait_readable(grand_fd.get()));
}

TEST(Process, ImageNameAndStartTime) {
  auto cmd = probe({"sleep"});
  cmd.stdout_stream(Stdio::piped()).kill_on_drop();
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  ASSERT_THAT(read_line(out.get()), StartsWith("pid "));

  auto name = process_image_name(child.id());
  ASSERT_TRUE(name);
  EXPECT_THAT(*name, StartsWith("python"));
  // This name has 16 characters, one more than the kernel's short process name can hold, so the
  // full name has to come from somewhere else. Renaming the test program breaks this line.
  EXPECT_EQ(process_image_name(current_process_id()), "tovik_unit_tests");

  auto started = process_start_time(child.id());
  ASSERT_TRUE(started);
  EXPECT_EQ(process_start_time(child.id()), started);
  // Both values count on the same clock, and a child cannot start before its parent. They may be
  // equal, as the clock is coarse.
  EXPECT_GE(*started, *process_start_time(current_process_id()));

  auto own = process_stat(current_process_id());
  ASSERT_TRUE(own);
  // The process reads its own entry, so it is running at that moment.
  EXPECT_EQ(own->state, 'R');
  EXPECT_EQ(own->pgid, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(own->sid, static_cast<std::uint32_t>(::getsid(0)));
  EXPECT_EQ(own->start_time, process_start_time(current_process_id()));
  auto boot = system_boot_time();
  ASSERT_TRUE(boot);
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, static_cast<std::int64_t>(::time(nullptr)));

  // None of these names a process: 4194305 is one above the largest id limit of 64-bit Linux, and
  // the last two turn negative when converted to pid_t.
  for (std::uint32_t pid : {0u, 4194305u, static_cast<std::uint32_t>(INT_MAX) + 1u, UINT32_MAX}) {
    EXPECT_EQ(process_image_name(pid), std::nullopt) << pid;
    EXPECT_EQ(process_start_time(pid), std::nullopt) << pid;
    EXPECT_FALSE(process_stat(pid)) << pid;
  }
}

TEST(Process, EndingByIdRefusesOursAndInit) {
  struct Row {
    std::uint32_t pid;
    const char* error;
  };
  const std::string own = std::to_string(current_process_id());
  // The first three are refused before any signal is sent. To kill(), 0 would mean the caller's
  // own group and a negative number a whole group or every process. The last is a valid number
  // that no process has, so the system's own error comes back.
  const Row rows[] = {
      {0, "refusing to end process 0: not a user process"},
      {1, "refusing to end process 1: not a user process"},
      {static_cast<std::uint32_t>(INT_MAX) + 1u, "refusing to end process 2147483648: not a user process"},
      {4194305u, "No such process (os error 3)"},
  };
  for (const auto& r : rows) {
    auto e = end_process(r.pid);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), r.error);
    auto s = end_process_started_at(r.pid, 1);
    // By start time, a process that is gone is an ordinary answer: the call succeeds with false,
    // as there was nothing to end. A refused id stays an error.
    if (r.pid == 4194305u) {
      EXPECT_EQ(s, false);
    } else {
      EXPECT_FALSE(s);
    }
  }
  EXPECT_EQ(end_process(current_process_id()).error().text(),
            "refusing to end process " + own + ": it is this application");
  // The correct start time is given, so the refusal rests on the id being our own.
  EXPECT_FALSE(end_process_started_at(current_process_id(), *process_start_time(current_process_id())));

  auto cmd = probe({"sleep"});
  cmd.stdout_stream(Stdio::piped());
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  ASSERT_THAT(read_line(out.get()), StartsWith("pid "));
  ASSERT_TRUE(end_process(child.id()));
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
}

TEST(Process, EndingByStartTimeSparesAReusedId) {
  auto cmd = probe({"family"});
  cmd.stdout_stream(Stdio::piped()).own_process_group().kill_on_drop();
  auto child = must_spawn(std::move(cmd));
  auto out = child.take_stdout();
  auto line = read_line(out.get());
  std::uint32_t leader = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "pids %u %u", &leader, &grandchild), 2) << line;
  auto started = process_start_time(leader);
  ASSERT_TRUE(started);

  // Another start time: the id now names some other process, which is left alone, and so is its group.
  tovik::testing::GroupJoiner member;
  ASSERT_TRUE(member.join(leader));
  // One tick off is enough to make it a different process. The answer is false and not an error.
  EXPECT_EQ(end_process_started_at(leader, *started + 1), false);
  EXPECT_EQ(child.try_wait()->has_value(), false);
  EXPECT_TRUE(member.answers());

  UniqueFd grand_fd(open_pidfd(grandchild));
  ASSERT_TRUE(grand_fd);
  // With the right start time the group goes too, which the grandchild's end shows below.
  EXPECT_EQ(end_process_started_at(leader, *started), true);
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(wait_readable(grand_fd.get()));
}

// The leader has exited and its group lives on; the leader has been reaped (no process has its id) or not yet.
// Members that started before the recorded leader (a stranger that joined the group) are never ended; those
// that started after it are, unless the recorded start time is later than theirs (the id was given to a later
// leader, whose group this is).
TEST(Process, EndingByStartTimeEndsTheGroupALeaderLeftBehind) {
  struct Row {
    const char* name;
    bool reap_leader;
    bool record_the_leader;  // else a start time later than every member's
    bool ended;
  };
  const Row rows[] = {
      {"the recorded leader's group, leader reaped", true, true, true},
      {"the recorded leader's group, leader not yet reaped", false, true, true},
      {"a later leader's group", true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Created before the leader is started, which makes it the older stranger; the other one is
    // created after the leader and joins the same group.
    tovik::testing::GroupJoiner early;
    auto cmd = probe({"family"});
    cmd.stdout_stream(Stdio::piped()).own_process_group().kill_on_drop();
    auto leader = must_spawn(std::move(cmd));
    auto out = leader.take_stdout();
    std::uint32_t leader_pid = 0, grandchild = 0;
    auto line = read_line(out.get());
    ASSERT_EQ(std::sscanf(line.c_str(), "pids %u %u", &leader_pid, &grandchild), 2) << line;
    // Only the leader is killed further down and the group is spared in one row, so the grandchild
    // needs a cleanup of its own.
    tovik::testing::KilledOnDrop grand(grandchild);
    ASSERT_TRUE(grand.pidfd);
    tovik::testing::GroupJoiner late;
    ASSERT_TRUE(early.join(leader_pid));
    ASSERT_TRUE(late.join(leader_pid));
    const auto leader_start = process_start_time(leader_pid).value_or(0);
    // A failed lookup gives 0 for the leader, and then this check fails as well, since no start
    // time is below 0.
    ASSERT_LT(early.start_time(), leader_start) << "the stranger must have started before the leader";
    const auto grand_start = process_start_time(grandchild).value_or(0);
    // For a later leader's group the time has to lie past every member: with members started at
    // 500 and 502, 503 is recorded.
    const std::uint64_t recorded = r.record_the_leader ? leader_start : std::max(grand_start, late.start_time()) + 1;

    // Sent through the pidfd, because kill() on a group leader's handle would take the whole group
    // with it.
    ASSERT_EQ(pidfd_signal(leader.pidfd(), SIGKILL), 0);  // the leader alone
    if (r.reap_leader) {
      ASSERT_EQ(leader.wait()->signal(), SIGKILL);  // no process has the id, the group lives on
    } else {
      // Waits for the end without collecting the status, so the leader remains as a zombie and its
      // id stays taken.
      ASSERT_TRUE(wait_readable(leader.pidfd()));  // exited, still holding the id
    }
    EXPECT_EQ(end_process_started_at(leader_pid, recorded), r.ended);

    if (r.ended) {
      EXPECT_TRUE(wait_readable(grand.pidfd.get()));
      EXPECT_TRUE(wait_readable(late.pidfd()));
      EXPECT_FALSE(late.answers());
    } else {
      EXPECT_TRUE(late.answers());
    }
    // Holds in each row, so being a member of the group is not enough to be ended.
    EXPECT_TRUE(early.answers()) << "a process older than the recorded leader was ended";
  }
}

// Another program's daemon: a session leader made a group of the recorded id and left a member in it, which
// started after the recorded time. A group made inside the application's session never has its session's id.
TEST(Process, EndingByStartTimeSparesAGroupASessionLeaderMade) {
  // If the member had been ended, the write below could raise SIGPIPE and take down the test
  // program; ignored, it fails with an error that the assertion reports.
  ignore_sigpipe();
  auto cmd = probe({"session"});
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
  auto leader = must_spawn(std::move(cmd));
  auto in = leader.take_stdin();
  auto out = leader.take_stdout();
  std::uint32_t leader_pid = 0, member = 0;
  auto line = read_line(out.get());
  ASSERT_EQ(std::sscanf(line.c_str(), "pids %u %u", &leader_pid, &member), 2) << line;
  UniqueFd member_fd(open_pidfd(member));
  ASSERT_TRUE(member_fd);
  const auto member_start = process_start_time(member);
  ASSERT_TRUE(member_start);
  // The leader exits by itself and is reaped here, so only the member is left with the recorded id
  // as its group.
  ASSERT_TRUE(leader.wait()->success());
  // Confirms the setup: the member's session has the same id as its group.
  ASSERT_EQ(process_stat(member)->sid, leader_pid);

  // The member's own start time is recorded, so it is not older than the record and its age does
  // not spare it. What does is the session id checked above.
  EXPECT_EQ(end_process_started_at(leader_pid, *member_start), false);
  const std::string ping = "ping\n";
  // The member took over the leader's pipes, so an echo proves that it is alive and still working.
  ASSERT_EQ(::write(in.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_line(out.get()), "echo ping") << "the other program's process was ended";
  // The leader is already reaped, so dropping its handle does not end the member; it has to be
  // killed here.
  pidfd_signal(member_fd.get(), SIGKILL);
}

}  // namespace
}  // namespace tovik::platform

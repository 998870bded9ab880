#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "children/child_registry.h"
#include "children/job_object.h"
#include "core/log.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/group_member.h"

namespace tovik::children {
namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::Command;
using platform::Stdio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::child_probe;
using tovik::testing::read_line;
using tovik::testing::slurp;
using tovik::testing::TempDir;
using tovik::testing::wait_readable;

// A running child; its first output line has been read, so it is up.
struct Running {
  Child child;
  std::uint64_t start_time = 0;
  std::string first_line;
};

Running start(Command cmd) {
  cmd.stdout_stream(Stdio::piped()).kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  EXPECT_TRUE(child) << child.error().text();
  auto out = child->take_stdout();
  Running r{std::move(*child), 0, read_line(out.get())};
  r.start_time = platform::process_start_time(r.child.id()).value_or(0);
  return r;
}

Running python_sleeper() {
  Command c(tovik::testing::python());
  c.arg(child_probe()).arg("sleep");
  return start(std::move(c));
}

Running plain_sleeper() {
  // Not a Python program: a shell that reports itself and then waits.
  Command c("/bin/sh");
  c.args({"-c", "echo up; exec sleep 1000"});
  return start(std::move(c));
}

bool alive(const Child& c) { return platform::pidfd_signal(c.pidfd(), 0) == 0; }

TEST(ChildRegistry, ReadsLeniently) {
  TempDir dir;
  auto path = dir.path() / "child-pids.txt";
  struct Row {
    const char* text;
    std::vector<ChildRecord> records;
  };
  const Row rows[] = {
      {"  1234  \nabc\n-5\n\n+77\n", {{1234, std::nullopt}, {77, std::nullopt}}},
      {"4242 123456\r\n7 8", {{4242, 123456}, {7, 8}}},
      {"4242\t 99 \n", {{4242, 99}}},
      {"4294967295 1\n4294967296 1\n", {{4294967295u, 1}}},
      {"12 x\n13 -1\n14 1 2\n+\n15 +9\n", {{15, 9}}},
      {"", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.text;
    EXPECT_EQ(read_child_pids(path), r.records);
  }
  EXPECT_THAT(read_child_pids(dir.path() / "missing.txt"), IsEmpty());
  EXPECT_THAT(read_child_pids(dir.path()), IsEmpty());  // a folder where the file is expected
}

TEST(ChildRegistry, WritesThroughTheTemporarySibling) {
  TempDir dir;
  auto path = dir.path() / "Tovik" / "child-pids.txt";
  ASSERT_TRUE(write_child_pids(path, {{100, 5}, {300, 7}}));
  EXPECT_EQ(slurp(path), "100 5\n300 7\n");
  ASSERT_TRUE(write_child_pids(path, {}));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(slurp(path), "");

  // Nothing but the file stays in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The file cannot be replaced (a folder stands in its place): the folder stays.
  fs::create_directories(dir.path() / "other" / "child-pids.txt" / "x");
  auto failed = write_child_pids(dir.path() / "other" / "child-pids.txt", {{3, 4}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("replace " + (dir.path() / "other" / "child-pids.txt").string()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "other" / "child-pids.txt" / "x"));

  // The folder cannot be made (a file stands in its place).
  std::ofstream(dir.path() / "blocker") << "x";
  EXPECT_FALSE(write_child_pids(dir.path() / "blocker" / "child-pids.txt", {{1, 2}}));
}

TEST(ChildRegistry, PythonLikeNames) {
  struct Row {
    const char* name;
    bool python;
  };
  const Row rows[] = {
      {"PYTHONW.EXE", true},
      {"py.exe", true},
      {"uvicorn.exe", true},
      {"pyw.exe", false},
      {"node.exe", false},
      {"python3.11", true},
      {"/usr/bin/python3", true},
      {"C:\\x\\Python.exe", true},
      {"uvicorn", true},
      {"pytho", false},
      {"", false},
      {"mypython", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_python_like_name(r.name), r.python) << r.name;

  auto py = python_sleeper();
  EXPECT_TRUE(is_python_like_process(py.child.id()));
  auto sh = plain_sleeper();
  EXPECT_FALSE(is_python_like_process(sh.child.id()));
  EXPECT_FALSE(is_python_like_process(4194305u));
}

TEST(ChildRegistry, RecordingDropsEndedAndForeignIds) {
  TempDir dir;
  auto path = dir.path() / "child-pids.txt";
  auto ours = python_sleeper();
  auto foreign = plain_sleeper();
  auto reused = python_sleeper();
  std::uint32_t ended_pid = 0;
  std::uint64_t ended_start = 0;
  {
    auto ended = python_sleeper();
    ended_pid = ended.child.id();
    ended_start = ended.start_time;
    ASSERT_TRUE(ended.child.kill());
    ASSERT_TRUE(ended.child.wait());
  }
  ASSERT_TRUE(write_child_pids(path, {{ours.child.id(), ours.start_time},
                                      {ended_pid, ended_start},
                                      {foreign.child.id(), foreign.start_time},
                                      {reused.child.id(), reused.start_time + 1},
                                      {ours.child.id(), std::nullopt}}));
  auto fresh = python_sleeper();
  record_child_pid(path, fresh.child.id());
  EXPECT_EQ(slurp(path),
            fmt::format("{} {}\n{} {}\n", ours.child.id(), ours.start_time, fresh.child.id(), fresh.start_time));
  // Recording an id that is already listed leaves it listed once, at the end.
  record_child_pid(path, ours.child.id());
  EXPECT_EQ(read_child_pids(path),
            (std::vector<ChildRecord>{{fresh.child.id(), fresh.start_time}, {ours.child.id(), ours.start_time}}));
}

TEST(ChildRegistry, ReapEndsOnlyOurOwnSurvivors) {
  TempDir dir;
  auto path = dir.path() / "child-pids.txt";
  auto orphan = python_sleeper();
  auto reused = python_sleeper();
  auto foreign = plain_sleeper();
  const std::uint32_t self = platform::current_process_id();
  ASSERT_TRUE(write_child_pids(path, {{self, *platform::process_start_time(self)},
                                      {reused.child.id(), reused.start_time + 1},
                                      {foreign.child.id(), foreign.start_time},
                                      {orphan.child.id(), orphan.start_time}}));
  auto logged = tovik::testing::run_forked_logged(
      dir.path() / "logs", [&] { reap_orphan_children(path, platform::end_process_started_at); });

  EXPECT_EQ(orphan.child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(alive(reused.child)) << "an id the system gave to another process was ended";
  EXPECT_TRUE(alive(foreign.child));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(slurp(path), "");
  EXPECT_THAT(logged, HasSubstr(fmt::format("child_registry: reaped orphaned child from a prior session pid={}",
                                            orphan.child.id())));
  EXPECT_THAT(logged, HasSubstr("child_registry: reaped orphaned child process(es) from a prior session count=1"));

  // An empty registry is left as it is.
  auto before = fs::last_write_time(path);
  reap_orphan_children(path, platform::end_process_started_at);
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST(ChildRegistry, IdsWhoseKillFailedStayRecorded) {
  TempDir dir;
  auto path = dir.path() / "child-pids.txt";
  auto a = python_sleeper();
  auto b = python_sleeper();
  ASSERT_TRUE(write_child_pids(path, {{a.child.id(), a.start_time}, {b.child.id(), b.start_time}}));
  auto refuse_a = [&](std::uint32_t pid, std::uint64_t start) -> Result<bool> {
    if (pid == a.child.id()) return fail("Operation not permitted (os error 1)");
    return platform::end_process_started_at(pid, start);
  };
  auto logged = tovik::testing::run_forked_logged(dir.path() / "logs", [&] { reap_orphan_children(path, refuse_a); });
  EXPECT_EQ(read_child_pids(path), (std::vector<ChildRecord>{{a.child.id(), a.start_time}}));
  EXPECT_EQ(b.child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(alive(a.child));
  EXPECT_THAT(logged, HasSubstr(fmt::format("child_registry: failed to kill orphan pid={} error=Operation not "
                                            "permitted (os error 1)",
                                            a.child.id())));
}

TEST(ChildRegistry, RegistryPathIsUnderTheLocalDataFolder) {
  auto path = child_pids_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, *platform::local_data_dir() / "Tovik" / "child-pids.txt");
}

// ---------------------------------------------------------------------------------------------------------
// The job

TEST(JobObject, ChildrenPreparedForTheJobLeadAGroupAndCarryTheKeeper) {
  Command member("true");
  prepare_for_job(std::make_shared<const Job>(Job{4242}), member);
  EXPECT_TRUE(member.leads_own_group());
  EXPECT_EQ(member.env_value("VANTOR_TOVIK_JOB"), "4242");
  // Without a job the child still leads its group (stops reach what it started), and joins nothing.
  Command untouched("true");
  prepare_for_job(nullptr, untouched);
  EXPECT_TRUE(untouched.leads_own_group());
  EXPECT_EQ(untouched.env_value("VANTOR_TOVIK_JOB"), std::nullopt);
}

// The helper plays the application: its child of the job (and the child's own child) must not outlive it; its
// child outside the job must.
struct Helper {
  Child keeper;  // the process the test started: the keeper, once the helper placed itself under it
  platform::UniqueFd in;
  std::uint32_t app = 0, child = 0, grandchild = 0, outsider = 0;
  platform::UniqueFd app_fd, child_fd, grandchild_fd, outsider_fd;
};

// keeper: whether the helper runs under the keeper; mode: what its child of the job plays (child_probe.py).
Helper start_helper(const std::optional<fs::path>& registry = std::nullopt, bool keeper = true,
                    const std::string& mode = "family") {
  Command cmd(TOVIK_JOB_HELPER_BIN);
  cmd.args({keeper ? TOVIK_KEEPER_BIN : "-", tovik::testing::python(), child_probe(), mode});
  if (registry) cmd.arg(registry->string());
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
  auto app = platform::spawn(std::move(cmd));
  EXPECT_TRUE(app) << app.error().text();
  Helper h{std::move(*app), {}, 0, 0, 0, 0, {}, {}, {}, {}};
  h.in = h.keeper.take_stdin();
  auto out = h.keeper.take_stdout();
  auto line = read_line(out.get());
  EXPECT_EQ(std::sscanf(line.c_str(), "pids %u %u %u %u", &h.app, &h.child, &h.grandchild, &h.outsider), 4) << line;
  h.app_fd = platform::UniqueFd(platform::open_pidfd(h.app));
  h.child_fd = platform::UniqueFd(platform::open_pidfd(h.child));
  h.grandchild_fd = platform::UniqueFd(platform::open_pidfd(h.grandchild));
  h.outsider_fd = platform::UniqueFd(platform::open_pidfd(h.outsider));
  EXPECT_TRUE(h.app_fd && h.child_fd && h.grandchild_fd && h.outsider_fd);
  return h;
}

// The processes whose environment names `keeper` as their job's, by id.
std::vector<std::uint32_t> job_members(std::uint32_t keeper) {
  const std::string marker = fmt::format("VANTOR_TOVIK_JOB={}", keeper);
  std::vector<std::uint32_t> found;
  for (auto pid : platform::listed_process_ids().value_or(std::vector<std::uint32_t>{})) {
    auto env = slurp(fmt::format("/proc/{}/environ", pid));
    for (std::size_t at = 0; at < env.size();) {
      auto end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, marker) == 0) found.push_back(pid);
      at = end + 1;
    }
  }
  return found;
}

// However the application ends, the keeper ends every process of the job (the child ignores SIGTERM, its own child
// runs in a session of its own), leaves the child outside the job running, and exits as the application did.
TEST(JobKeeper, TheJobEndsWithTheApplicationHoweverItEnds) {
  enum class End { killed, crashed, exits, terminated_through_the_keeper };
  struct Row {
    const char* name;
    End end;
    platform::ExitStatus status;
  };
  const Row rows[] = {
      {"killed", End::killed, platform::ExitStatus::signaled(SIGKILL)},
      {"crashed", End::crashed, platform::ExitStatus::signaled(SIGABRT)},
      {"exits", End::exits, platform::ExitStatus::exited(0)},
      {"SIGTERM sent to the keeper", End::terminated_through_the_keeper, platform::ExitStatus::signaled(SIGTERM)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = start_helper(std::nullopt, true, "stubborn");
    ASSERT_TRUE(h.app_fd && h.child_fd && h.grandchild_fd && h.outsider_fd);
    ASSERT_NE(h.app, h.keeper.id()) << "the helper did not place itself under the keeper";
    EXPECT_NE(::getsid(static_cast<pid_t>(h.grandchild)), ::getsid(static_cast<pid_t>(h.child)));
    switch (r.end) {
      case End::killed:
        ASSERT_EQ(platform::pidfd_signal(h.app_fd.get(), SIGKILL), 0);
        break;
      case End::crashed:
        ASSERT_EQ(platform::pidfd_signal(h.app_fd.get(), SIGABRT), 0);
        break;
      case End::exits:
        h.in.reset();
        break;
      case End::terminated_through_the_keeper:
        ASSERT_EQ(platform::pidfd_signal(h.keeper.pidfd(), SIGTERM), 0);
        break;
    }
    auto status = h.keeper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), r.status.signal());
    EXPECT_EQ(status->code(), r.status.code());
    EXPECT_TRUE(wait_readable(h.app_fd.get()));
    EXPECT_TRUE(wait_readable(h.child_fd.get())) << "the child outlived the application";
    EXPECT_TRUE(wait_readable(h.grandchild_fd.get())) << "the child's own child outlived the application";
    EXPECT_FALSE(wait_readable(h.outsider_fd.get(), std::chrono::milliseconds(0))) << "a child outside the job ended";
    platform::pidfd_signal(h.outsider_fd.get(), SIGKILL);
  }
}

// Killed at any moment of a child's start (before the fork, between the fork and the child's program, while the
// child starts its own), the application leaves nothing of the job running.
TEST(JobKeeper, NothingOfTheJobOutlivesAnApplicationKilledDuringAStart) {
  std::srand(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 20; ++round) {
    const int delay_us = std::rand() % 60000;
    SCOPED_TRACE(fmt::format("killed {} us into the start", delay_us));
    Command cmd(TOVIK_JOB_HELPER_BIN);
    cmd.args({TOVIK_KEEPER_BIN, tovik::testing::python(), child_probe(), fmt::format("die-in-start:{}", delay_us)});
    cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::null()).kill_on_drop();
    auto keeper = platform::spawn(std::move(cmd));
    ASSERT_TRUE(keeper);
    auto status = keeper->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    // Those killed may take a moment to be gone from the process table.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!job_members(keeper->id()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THAT(job_members(keeper->id()), IsEmpty());
    // What a failed round left behind is ended here, so that it cannot hold the test's pipes open.
    for (std::uint32_t left : job_members(keeper->id())) ::kill(static_cast<pid_t>(left), SIGKILL);
  }
}

// The application crashes with no keeper to end its job: the child's leader goes, the child's own child lives on in
// the child's group. The next start's reap ends what is left of that group, whether the child has been reaped by then or not,
// and only that: a process that started before the recorded child and joined its group is spared, and so is
// everything when the record cannot be the group's (its start time is later than theirs: the id was given to
// another leader since) or when the registry was written before the system last started.
TEST(ChildRegistry, ReapEndsWhatACrashedRunLeftInTheChildsGroup) {
  enum class Record { as_written, later_start, before_boot };
  struct Row {
    const char* name;
    Record record;
    bool reap_child;
    bool ended;
  };
  const Row rows[] = {
      {"as the application recorded it, child reaped", Record::as_written, true, true},
      {"as the application recorded it, child not yet reaped", Record::as_written, false, true},
      {"a later start time", Record::later_start, true, false},
      {"written before the system started", Record::before_boot, true, false},
  };
  // The crashed application's orphans become this process's children, so that the test decides when the
  // application's child is reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct ResetSubreaper {
    ~ResetSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset_subreaper;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto path = dir.path() / "child-pids.txt";
    tovik::testing::GroupJoiner early;
    auto h = start_helper(path, false);
    ASSERT_TRUE(h.child_fd && h.grandchild_fd);
    platform::pidfd_signal(h.outsider_fd.get(), SIGKILL);
    // Orphans of this process's own: reaped at the end of the row, whatever happened.
    struct Reaped {
      std::uint32_t pid;
      int pidfd;
      ~Reaped() {
        if (pid == 0) return;
        platform::pidfd_signal(pidfd, SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      }
    } child{h.child, h.child_fd.get()}, grandchild{h.grandchild, h.grandchild_fd.get()};
    const auto child_start = platform::process_start_time(h.child);
    ASSERT_TRUE(child_start);
    ASSERT_EQ(read_child_pids(path), (std::vector<ChildRecord>{{h.child, *child_start}}));
    tovik::testing::GroupJoiner late;
    ASSERT_TRUE(early.join(h.child));
    ASSERT_TRUE(late.join(h.child));
    ASSERT_LT(early.start_time(), *child_start) << "the stranger must have started before the child";

    ASSERT_TRUE(h.keeper.kill());
    EXPECT_EQ(h.keeper.wait()->signal(), SIGKILL);
    // Without a keeper the child's group outlives the application; its leader goes, as a leader can.
    ASSERT_EQ(platform::pidfd_signal(h.child_fd.get(), SIGKILL), 0);
    ASSERT_TRUE(wait_readable(h.child_fd.get()));
    if (r.reap_child) {
      ASSERT_EQ(::waitpid(static_cast<pid_t>(h.child), nullptr, 0), static_cast<pid_t>(h.child));
      child.pid = 0;
    }
    EXPECT_FALSE(wait_readable(h.grandchild_fd.get(), std::chrono::milliseconds(0)));

    if (r.record == Record::later_start) {
      const auto grand_start = platform::process_start_time(h.grandchild).value_or(0);
      ASSERT_TRUE(write_child_pids(path, {{h.child, std::max(grand_start, late.start_time()) + 1}}));
    } else if (r.record == Record::before_boot) {
      const timespec times[2] = {{1, 0}, {1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto logged = tovik::testing::run_forked_logged(
        dir.path() / "logs", [&] { reap_orphan_children(path, platform::end_process_started_at); });

    EXPECT_EQ(slurp(path), "");
    EXPECT_TRUE(early.answers()) << "a process older than the recorded child was ended";
    if (r.ended) {
      EXPECT_TRUE(wait_readable(h.grandchild_fd.get()));
      EXPECT_TRUE(wait_readable(late.pidfd()));
      EXPECT_THAT(tovik::testing::live_group_members(h.child), ElementsAre(early.pid()));
      EXPECT_THAT(logged,
                  HasSubstr(fmt::format("child_registry: reaped orphaned child from a prior session pid={}", h.child)));
    } else {
      EXPECT_TRUE(late.answers());
      EXPECT_THAT(logged, Not(HasSubstr("reaped")));
    }
  }
}

}  // namespace
}  // namespace tovik::children

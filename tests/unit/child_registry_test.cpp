#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "children/child_registry.h"
#include "children/job_object.h"
#include "core/log.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_job.h"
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

TEST(JobObject, OnlyChildrenPreparedForTheJobJoinIt) {
  auto job = std::make_shared<platform::ProcessGroupJob>();

  Command plain(tovik::testing::python());
  plain.arg(child_probe()).arg("sleep");
  auto outsider = start(std::move(plain));
  EXPECT_FALSE(job->add(outsider.child.id(), *platform::duplicate_fd(outsider.child.pidfd())));
  EXPECT_EQ(job->size(), 0u);

  Command member(tovik::testing::python());
  member.arg(child_probe()).arg("family");
  prepare_for_job(job, member);
  EXPECT_TRUE(member.dies_with_parent());
  auto family = start(std::move(member));
  std::uint32_t leader = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(family.first_line.c_str(), "pids %u %u", &leader, &grandchild), 2);
  assign_to_job_object(job, family.child);
  EXPECT_EQ(job->size(), 1u);
  platform::UniqueFd grand_fd(platform::open_pidfd(grandchild));
  ASSERT_TRUE(grand_fd);

  job->end_all();
  EXPECT_EQ(family.child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(wait_readable(grand_fd.get()));
  EXPECT_TRUE(alive(outsider.child));

  // Without a job nothing changes on the command and nothing is recorded.
  Command untouched("true");
  prepare_for_job(nullptr, untouched);
  EXPECT_FALSE(untouched.dies_with_parent());
}

// The helper plays the application: its child (and the child's own child) must not outlive it.
struct Helper {
  Child app;
  platform::UniqueFd in;
  std::uint32_t child = 0, grandchild = 0;
  platform::UniqueFd child_fd, grandchild_fd;
};

// With a registry, the helper records its child there as the application does; with guard its child's group is
// guarded instead of being in the job.
Helper start_helper(const std::optional<fs::path>& registry = std::nullopt, bool guard = false) {
  Command cmd(TOVIK_JOB_HELPER_BIN);
  cmd.args({tovik::testing::python(), child_probe()});
  if (registry) cmd.arg(registry->string());
  if (guard) cmd.arg("--guard");
  cmd.stdin_stream(Stdio::piped()).stdout_stream(Stdio::piped()).kill_on_drop();
  auto app = platform::spawn(std::move(cmd));
  EXPECT_TRUE(app) << app.error().text();
  Helper h{std::move(*app), {}, 0, 0, {}, {}};
  h.in = h.app.take_stdin();
  auto out = h.app.take_stdout();
  auto line = read_line(out.get());
  EXPECT_EQ(std::sscanf(line.c_str(), "pids %u %u", &h.child, &h.grandchild), 2) << line;
  h.child_fd = platform::UniqueFd(platform::open_pidfd(h.child));
  h.grandchild_fd = platform::UniqueFd(platform::open_pidfd(h.grandchild));
  EXPECT_TRUE(h.child_fd && h.grandchild_fd);
  return h;
}

TEST(JobObject, ChildDiesWhenTheApplicationCrashes) {
  auto h = start_helper();
  ASSERT_TRUE(h.child_fd);
  ASSERT_TRUE(h.app.kill());
  EXPECT_EQ(h.app.wait()->signal(), SIGKILL);
  EXPECT_TRUE(wait_readable(h.child_fd.get())) << "the child outlived the application";
  // The parent-death signal reaches the child only; the registry covers what else survives a crash.
  if (h.grandchild_fd) platform::pidfd_signal(h.grandchild_fd.get(), SIGKILL);
}

// A guarded group (the chat adapter's) ends whole with the application, the child's own child included, whether the
// application is killed or exits.
TEST(GroupGuard, TheWholeGroupEndsWithTheApplicationHoweverItEnds) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    auto h = start_helper(std::nullopt, true);
    ASSERT_TRUE(h.child_fd && h.grandchild_fd);
    if (killed) {
      ASSERT_TRUE(h.app.kill());
    } else {
      h.in.reset();
    }
    ASSERT_TRUE(h.app.wait());
    EXPECT_TRUE(wait_readable(h.child_fd.get())) << "the child outlived the application";
    EXPECT_TRUE(wait_readable(h.grandchild_fd.get())) << "the child's own child outlived the application";
  }
}

TEST(JobObject, WholeGroupEndsWhenTheApplicationExits) {
  auto h = start_helper();
  ASSERT_TRUE(h.child_fd && h.grandchild_fd);
  h.in.reset();
  EXPECT_TRUE(h.app.wait()->success());
  EXPECT_TRUE(wait_readable(h.child_fd.get()));
  EXPECT_TRUE(wait_readable(h.grandchild_fd.get()));
}

// The application crashes: the parent-death signal ends its child, the child's own child lives on in the child's
// group. The next start's reap ends what is left of that group, whether the child has been reaped by then or not,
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
    auto h = start_helper(path);
    ASSERT_TRUE(h.child_fd && h.grandchild_fd);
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

    ASSERT_TRUE(h.app.kill());
    EXPECT_EQ(h.app.wait()->signal(), SIGKILL);
    ASSERT_TRUE(wait_readable(h.child_fd.get())) << "the child outlived the application";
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

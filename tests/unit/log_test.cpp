/*
 * Tests logging from its text functions up to the set-up of a whole process. The filter, line
 * format and key preview are checked by their return values. The writer tests build their own
 * Logger with an injected clock, which fixes the dates in file names and lines. Tests of
 * init_logging run in a forked child, because it takes effect once per process and writes to the
 * environment. Such a child sends its standard error to a file, and the parent reads that file and
 * the log folder after the child has ended.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/child_log.h"
#include "platform/log_setup.h"
#include "support/scoped_env.h"

namespace tovik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string. A check that some text is absent
// therefore also passes when the file is missing, so pair it with one that expects text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would find the same place again
// without end.
size_t count_of(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Builds a UTC time point, the same zone the log lines and daily file names use.
sys_time<microseconds> at(year_month_day day, hours h, minutes m, seconds s, microseconds us = 0us) {
  return sys_days{day} + h + m + s + us;
}

// Runs `body` in a forked child, so that the process-wide logger, the once-guard of init_logging and the
// environment it writes stay there; fails the test when the child fails any expectation.
void in_child(const std::function<void()>& body) {
  // fork copies just the calling thread, so a logger with a worker thread has to be started inside
  // `body`. Failures recorded before the fork are copied as well, and would make this child report
  // failure too.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // _exit runs no exit handlers and flushes no stdio buffers, so both the queued log lines and
    // the buffered test messages must be written out first. _exit is still needed: a plain return
    // would let the child run TearDown, deleting the files the parent wants to read, and then go
    // on with the remaining tests.
    flush();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Separates death by a signal from a normal exit, because WEXITSTATUS has a meaning only for the
  // latter.
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed (its messages are above)";
}

// Points standard error at a file, for the rest of a forked child.
void capture_stderr(const fs::path& file) {
  // Truncation matters to the tests that fork one child per row with the same file name: each
  // child starts with an empty file, so the parent does not see the output of the row before.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Descriptor 2 is a copy of its own, so it stays open when the original is closed. Failed
  // expectations still reach the console, as GoogleTest prints them to standard output.
  ASSERT_EQ(::dup2(fd, 2), 2);
  ::close(fd);
}

// Gives each test an empty scratch folder of its own. Environment changes are not handled here: a
// test makes them in a forked child or through its own ScopedEnv.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("log-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// A target in a directive covers itself and what follows it after "::", not every name that starts
// with the same letters. This is why vantor_tovik_library and gatewayx are in the table.
TEST(LogFilter, DecidesWhichEventsPass) {
  struct Row {
    const char* spec;  // nullptr: the default filter
    Level level;
    const char* target;
    bool pass;
  };
  // A directive that names the target beats a bare level even when the bare level comes later:
  // "vantor_tovik_lib=off,info" still silences an error from vantor_tovik_lib::acp. Order decides
  // between directives for the same target, as in "debug,info".
  const Row rows[] = {
      {nullptr, Level::debug, "vantor_tovik_lib::logging", true},
      {nullptr, Level::debug, "vantor_tovik_lib", true},
      {nullptr, Level::trace, "vantor_tovik_lib::logging", false},
      {nullptr, Level::debug, "hyper::client", false},
      {nullptr, Level::info, "hyper::client", true},
      {nullptr, Level::debug, "vantor_tovik_library", false},  // not below vantor_tovik_lib
      {"warn", Level::info, "vantor_tovik_lib::gateway", false},
      {"warn", Level::warn, "vantor_tovik_lib::gateway", true},
      {"WARN", Level::error, "x", true},
      {"error,vantor_tovik_lib::gateway=trace", Level::trace, "vantor_tovik_lib::gateway::supervisor", true},
      {"error,vantor_tovik_lib::gateway=trace", Level::info, "vantor_tovik_lib::gatewayx", false},
      {"error,vantor_tovik_lib::gateway=trace", Level::warn, "vantor_tovik_lib::acp", false},
      {"vantor_tovik_lib=off,info", Level::error, "vantor_tovik_lib::acp", false},
      {"vantor_tovik_lib=off,info", Level::info, "other", true},
      {"vantor_tovik_lib::acp", Level::trace, "vantor_tovik_lib::acp::client", true},  // a bare target: all
      {"vantor_tovik_lib::acp", Level::error, "other", false},                         // nothing else
      {"info, vantor_tovik_lib = trace ,", Level::trace, "vantor_tovik_lib::x", true},
      {"debug,info", Level::debug, "x", false},  // the later directive for the same target wins
      {"off", Level::error, "vantor_tovik_lib", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", r.spec ? r.spec : "(default)", level_name(r.level), r.target));
    // The rows without a spec keep this filter, which passes debug for vantor_tovik_lib and info
    // for other targets.
    Filter f = Filter::default_filter();
    if (r.spec) {
      auto parsed = Filter::parse(r.spec);
      ASSERT_TRUE(parsed) << parsed.error().text();
      f = *parsed;
    }
    EXPECT_EQ(f.enabled(r.level, r.target), r.pass);
  }
}

// The message quotes the one bad directive, not the whole spec, so that it can be found in a long
// list. Blank pieces between commas are skipped, as the accepted trailing comma in the test above
// shows, but a spec made of nothing else is an error.
TEST(LogFilter, RefusesWhatIsNotAFilter) {
  const std::pair<const char*, const char*> rows[] = {
      {"info,vantor_tovik_lib=loud", "invalid log filter directive `vantor_tovik_lib=loud`: unknown level `loud`"},
      {"a b=info", "invalid log filter directive `a b=info`: bad target `a b`"},
      {"=debug", "invalid log filter directive `=debug`: bad target ``"},
      {"x[span]=info", "invalid log filter directive `x[span]=info`: bad target `x[span]`"},
      {"info,???", "invalid log filter directive `???`: neither a level nor a target"},
      {"", "empty log filter"},
      {" , ,", "empty log filter"},
  };
  for (const auto& [spec, text] : rows) {
    SCOPED_TRACE(spec);
    auto f = Filter::parse(spec);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), text);
  }
}

TEST(LogLine, ShowsTimeLevelTargetMessageAndFields) {
  const fs::path path = "/var/log/a b/x.txt";
  // The context is printed before the cause, so the field below reads as the connect step, a
  // colon, then "connection refused".
  Error err = Error("connection refused").context("connect 127.0.0.1:8080");
  const std::string name = "say \"hi\"\n";
  // Whether a value is quoted depends on its type. Strings are quoted and escaped, while paths,
  // errors and plain() values appear bare, even a path with a space in it. The newline in the
  // message is escaped as well, so one event stays one line in the file. The last argument
  // switches colours on.
  std::string line = detail::format_line(at(2026y / 12 / 12, 9h, 5min, 7s, 42us), Level::warn,
                                         "vantor_tovik_lib::gateway::supervisor", "gateway exited\n(continuing)",
                                         {{"pid", 4242},
                                          {"port", std::uint16_t{39100}},
                                          {"code", -1},
                                          {"ok", false},
                                          {"path", path},
                                          {"error", err},
                                          {"name", name},
                                          {"url", plain("http://x/?a=1")},
                                          {"ratio", 0.5},
                                          {"api_key", secret("sk-proj-0123456789abcdef")},
                                          {"raw", "a\x01\tb\\"}},
                                         false);
  // The level is padded to five characters, hence the two spaces before WARN, and 42 microseconds
  // are written as six digits, .000042.
  EXPECT_EQ(line,
            "2026-12-12T09:05:07.000042Z  WARN vantor_tovik_lib::gateway::supervisor: gateway exited\\n(continuing)"
            " pid=4242 port=39100 code=-1 ok=false path=/var/log/a b/x.txt"
            " error=connect 127.0.0.1:8080: connection refused name=\"say \\\"hi\\\"\\n\" url=http://x/?a=1"
            " ratio=0.5 api_key=sk-proj-...(24 chars) raw=\"a\\u{1}\\tb\\\\\"\n");

  // With colours on, the level is wrapped in the terminal codes for red and for reset.
  std::string colored =
      detail::format_line(at(2026y / 12 / 12, 9h, 5min, 7s), Level::error, "t", "m", {{"k", 1}}, true);
  EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << colored;
}

// The rows fit one rule: show half of the characters, but at most eight. So 24 and 16 characters
// show 8, 6 show 3 and 1 shows none. The Cyrillic key has 12 characters in 24 bytes and shows 6
// characters; cutting by bytes would give another result and could split a character.
TEST(LogLine, SecretsShowTheirLengthAndAFewCharactersOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {"sk-proj-0123456789abcdef", "sk-proj-...(24 chars)"},
      {"0123456789abcdef", "01234567...(16 chars)"},
      {"abcdef", "abc...(6 chars)"},  // a short key never shows whole
      {"x", "...(1 chars)"},
      {"", "...(0 chars)"},
      {"ключключключ", "ключкл...(12 chars)"},  // characters, not bytes
  };
  for (const auto& [key, shown] : rows) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key_preview(key), shown);
  }
}

TEST_F(Log, DailyFileFollowsTheUtcDate) {
  // The last row lies before 1970, where the count of microseconds is negative. The day must be
  // rounded down, because cutting towards zero would name the file 1970-01-01.
  const std::pair<sys_time<microseconds>, const char*> names[] = {
      {at(2026y / 12 / 12, 0h, 0min, 0s), "vantor-tovik.2026-12-12"},
      {at(2026y / 12 / 12, 23h, 59min, 59s, 999999us), "vantor-tovik.2026-12-12"},
      {at(2024y / 2 / 29, 12h, 0min, 0s), "vantor-tovik.2024-02-29"},
      {at(1969y / 12 / 31, 23h, 0min, 0s), "vantor-tovik.1969-12-31"},
  };
  for (const auto& [t, name] : names) EXPECT_EQ(daily_file_name("vantor-tovik", t), name);

  // The clock function holds a shared pointer to this value, so the test can move time on for a
  // logger that already exists.
  auto now = std::make_shared<system_clock::time_point>(at(2026y / 12 / 12, 23h, 59min, 59s, 999999us));
  LoggerOptions options;
  options.file_dir = root_ / "logs";  // created by the writer
  options.stderr_fd = -1;
  options.clock = [now] { return *now; };
  auto logger = Logger::create(options);
  ASSERT_TRUE(logger) << logger.error().text();
  (*logger)->log(Level::info, "vantor_tovik_lib::x", "before midnight");
  *now = at(2026y / 12 / 13, 0h, 0min, 0s);
  (*logger)->log(Level::info, "vantor_tovik_lib::x", "after midnight");
  (*logger)->log(Level::debug, "other", "filtered out");
  (*logger)->flush();

  // No flush stands between the two calls around midnight. The expected files are therefore
  // certain only if a line carries the time of its log() call, for its stamp and for the choice of
  // file, and not the time when the worker writes it.
  EXPECT_EQ(read_file(root_ / "logs" / "vantor-tovik.2026-12-12"),
            "2026-12-12T23:59:59.999999Z  INFO vantor_tovik_lib::x: before midnight\n");
  // The comparison is exact, so it also proves that the debug event for "other" was dropped.
  EXPECT_EQ(read_file(root_ / "logs" / "vantor-tovik.2026-12-13"),
            "2026-12-13T00:00:00.000000Z  INFO vantor_tovik_lib::x: after midnight\n");

  // A later logger appends to the file of the day.
  logger->reset();
  auto again = Logger::create(options);
  ASSERT_TRUE(again);
  (*again)->log(Level::warn, "vantor_tovik_lib::x", "second run");
  again->reset();  // the worker writes what is queued before it stops
  // One line comes from the first logger and one from the second; a count of 1 would mean that
  // reopening had truncated the file.
  EXPECT_EQ(count_of(read_file(root_ / "logs" / "vantor-tovik.2026-12-13"), "\n"), 2u);
}

// Two promises fix the order of events between test and worker: `entered` tells the test that the
// worker has taken its first batch, and `release` lets the worker go on. No step depends on
// sleeping.
TEST_F(Log, FullQueueDropsNewLinesWithoutBlockingTheCaller) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> batches{0};
  LoggerOptions options;
  options.file_dir = root_;
  options.stderr_fd = -1;
  // Seven lines are sent while the worker stalls: four fill the queue and three must be dropped.
  options.queue_capacity = 4;
  options.clock = [] { return system_clock::time_point(sys_days{2026y / 1 / 2}); };
  options.before_write = [&] {
    // Only the first batch stops here. Setting `entered` a second time would throw, and the later
    // batches have to pass for flush() to finish.
    if (batches++ == 0) {
      entered.set_value();
      released.wait();  // the worker stalls on its first batch, as on a very slow disk
    }
  };
  auto logger = Logger::create(options);
  ASSERT_TRUE(logger);
  Logger& l = **logger;

  l.log(Level::info, "vantor_tovik_lib", "first");
  // Without this wait "first" could still occupy one of the four places, and the counts below
  // would depend on timing.
  entered.get_future().wait();  // the worker holds "first"; the queue is empty again
  for (int i = 0; i < 4; ++i) l.log(Level::info, "vantor_tovik_lib", "queued", {{"i", i}});
  // The queue is full: these return at once (the worker is stalled, so waiting would hang here) and are lost.
  for (int i = 0; i < 3; ++i) l.log(Level::error, "vantor_tovik_lib", "dropped", {{"i", i}});
  // Must come before flush(), which would otherwise wait for a worker that is itself waiting for
  // this promise.
  release.set_value();
  l.flush();

  std::string text = read_file(root_ / "vantor-tovik.2026-01-02");
  EXPECT_EQ(count_of(text, " first"), 1u);
  EXPECT_EQ(count_of(text, " queued "), 4u);
  EXPECT_EQ(count_of(text, "dropped"), 0u);
  // i=3 is the last line that fits, so the oldest lines were kept and the newcomers lost.
  EXPECT_NE(text.find("queued i=3"), std::string::npos);

  // Once drained, the queue takes lines again.
  l.log(Level::info, "vantor_tovik_lib", "after");
  l.flush();
  EXPECT_EQ(count_of(read_file(root_ / "vantor-tovik.2026-01-02"), " after"), 1u);
}

TEST_F(Log, FileThatCannotBeOpenedLosesItsLinesButNotTheCaller) {
  std::ofstream(root_ / "file") << "x";
  LoggerOptions options;
  options.file_dir = root_ / "file" / "logs";  // a file where the folder should be
  options.stderr_fd = -1;
  auto logger = Logger::create(options);
  // Creation succeeds although the folder cannot be made, so an unusable log folder does not stop
  // the program. The calls below must return as well.
  ASSERT_TRUE(logger);
  (*logger)->log(Level::info, "vantor_tovik_lib", "lost");
  (*logger)->flush();
  // The file that stands in the way keeps its content.
  EXPECT_EQ(read_file(root_ / "file"), "x");
}

// The variable kLogDirVariable comes first, then the state folder, and last the private temporary
// folder.
TEST_F(Log, LogDirResolution) {
  tovik::testing::ScopedEnv env;
  env.set("XDG_STATE_HOME", (root_ / "state").string());
  const fs::path state = root_ / "state" / "vantor-tovik" / "logs";
  struct Row {
    const char* what;
    std::optional<std::string> value;
    fs::path want;
  };
  // Blanks are cut at both ends, Unicode ones included, and a value with nothing left counts as
  // unset. Blanks inside stay: "  /srv/logs dir \t" gives "/srv/logs dir". A relative path is
  // taken as it is, unlike in the XDG variables, and a value that is not valid UTF-8 is ignored.
  const std::vector<Row> rows = {
      {"unset", std::nullopt, state},
      {"empty", "", state},
      {"blanks only", " \t\n ", state},
      {"unicode blanks only", "\u3000\u00a0", state},
      {"blanks around", "  /srv/logs dir \t", "/srv/logs dir"},
      {"unicode blanks around", "\u2003/srv/logs\u3000", "/srv/logs"},
      {"relative", "logs-here", "logs-here"},
      {"not UTF-8", "/srv/\xff", state},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    env.set(kLogDirVariable, r.value);
    auto dir = log_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, r.want);
  }
  EXPECT_FALSE(fs::exists(root_ / "state"));  // resolving creates nothing

  // Without $XDG_STATE_HOME: the state folder below the home folder, wherever the executable is.
  env.set(kLogDirVariable, std::nullopt);
  // This must be unset too, since otherwise it would win over HOME.
  env.set("XDG_STATE_HOME", std::nullopt);
  env.set("HOME", (root_ / "home").string());
  auto below_home = log_dir();
  ASSERT_TRUE(below_home) << below_home.error().text();
  EXPECT_EQ(*below_home, root_ / "home" / ".local" / "state" / "vantor-tovik" / "logs");

  // Without a home folder: under the private temporary folder.
  env.set("XDG_RUNTIME_DIR", root_.string());
  // The argument stands for a failed lookup of the state folder, which leads to the fallback
  // without touching the real account. The name appears twice in the result: once for the private
  // temporary folder, and once for the part that is added below any state folder.
  auto temp = detail::resolve_log_dir(fail("no home folder"));
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(*temp, root_ / "vantor-tovik" / "vantor-tovik" / "logs");
  // ... and when that folder is refused (a file stands where it should be), a clear error.
  fs::remove_all(root_ / "vantor-tovik");
  // Now the fallback fails as well. The message gives the reason for refusing the temporary
  // folder, not the earlier "no home folder".
  std::ofstream(root_ / "vantor-tovik") << "x";
  auto refused = detail::resolve_log_dir(fail("no home folder"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "no log folder: private temporary folder " + (root_ / "vantor-tovik").string() + " is not a directory");
}

// The parent must not call init_logging itself: the once-guard would then be used up in this
// process and copied into every child forked later.
TEST_F(Log, InitLoggingSetsUpOnceAndPublishesTheFolder) {
  const fs::path dir = root_ / "logs";
  in_child([&] {
    capture_stderr(root_ / "stderr");
    ::setenv(kLogDirVariable, ("  " + dir.string() + " ").c_str(), 1);
    ::unsetenv(kFilterVariable);
    ::setenv("NO_COLOR", "", 1);  // empty: colours stay on
    init_logging("uat");
    // The published value is the resolved path without the surrounding blanks, so programs started
    // from here inherit the same folder.
    EXPECT_STREQ(std::getenv(kLogDirVariable), dir.c_str());
    EXPECT_TRUE(fs::is_directory(dir));
    auto cached = cached_log_dir();
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, dir);

    // The filter variable is unset, so the default filter applies: debug passes for the program's
    // own target and is dropped for other::crate.
    debug("vantor_tovik_lib::logging", "own debug", {{"n", 1}});
    debug("other::crate", "foreign debug");
    init_logging("dev");  // changes nothing, logs nothing
    EXPECT_STREQ(std::getenv(kLogDirVariable), dir.c_str());
  });

  // The files of the folder are joined because a run across midnight UTC leaves two of them; for
  // the same reason the check of the name stops after "20".
  std::string file;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("vantor-tovik.20")) << entry.path();
    file += read_file(entry.path());
  }
  // The count of exactly one also covers the second init_logging call, which must not announce
  // itself again.
  EXPECT_EQ(count_of(file, "INFO vantor_tovik_lib::logging: vantor-tovik logging initialized log_dir=" + dir.string() +
                               " env=\"uat\"\n"),
            1u)
      << file;
  EXPECT_EQ(count_of(file, "own debug n=1"), 1u);
  EXPECT_EQ(count_of(file, "foreign debug"), 0u);
  EXPECT_EQ(count_of(file, "logging initialized"), 1u);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);  // the file never has colours
  std::string err = read_file(root_ / "stderr");
  // Colours appear although standard error is a file here, so they depend on NO_COLOR and not on a
  // terminal.
  EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "own debug"), 1u);
}

// Each row needs a new child, as init_logging reads these variables once per process.
TEST_F(Log, InitLoggingReadsTheFilterAndNoColor) {
  struct Row {
    const char* what;
    const char* filter;
    const char* no_color;
    bool debug_shown, info_shown, colored;
  };
  // A filter that cannot be parsed or is not UTF-8 falls back to the default as a whole, so the
  // debug event of our own target is shown. Any non-empty NO_COLOR turns colours off, whatever its
  // text.
  const Row rows[] = {
      {"warn filter", "warn", "1", false, false, false},
      {"trace filter", "trace", nullptr, true, true, true},
      {"filter that does not parse", "info,x=loud", "yes", true, true, false},
      {"filter not UTF-8", "\xff", nullptr, true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path err = root_ / "stderr";
    in_child([&] {
      capture_stderr(err);
      ::setenv(kLogDirVariable, (root_ / "logs").c_str(), 1);
      ::setenv(kFilterVariable, r.filter, 1);
      // The variable is removed explicitly, because the child inherits the environment of whoever
      // runs the tests.
      if (r.no_color) ::setenv("NO_COLOR", r.no_color, 1);
      else ::unsetenv("NO_COLOR");
      init_logging("production");
      debug("vantor_tovik_lib::voice", "a debug event");
      info("vantor_tovik_lib::voice", "an info event");
    });
    std::string text = read_file(err);
    EXPECT_EQ(text.find("a debug event") != std::string::npos, r.debug_shown) << text;
    EXPECT_EQ(text.find("an info event") != std::string::npos, r.info_shown) << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, r.colored) << text;
  }
}

TEST_F(Log, ChildLogFilesAppendBehindABannerAndTakeARealChildsOutput) {
  const fs::path dir = root_ / "logs";
  in_child([&] {
    capture_stderr(root_ / "stderr");
    ::setenv(kLogDirVariable, dir.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging("production");
    // The second start must append behind the output of the first, which is why the counts below
    // expect two of everything.
    for (int start = 0; start < 2; ++start) {
      ChildStdio stdio = child_stdio_from_log("gateway");
      ASSERT_TRUE(stdio.out && stdio.err);
      // Both streams go to the same file, but each has a descriptor of its own that can be closed
      // separately.
      EXPECT_NE(stdio.out->get(), stdio.err->get());
      // With this flag the originals are closed on exec and do not leak into started programs.
      // dup2 does not copy the flag, so the copies at 1 and 2 stay open for the shell.
      EXPECT_TRUE(::fcntl(stdio.out->get(), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(::fcntl(stdio.err->get(), F_GETFD) & FD_CLOEXEC);
      // This inner child either becomes the shell or leaves with 127. It must not return, or it
      // would run the rest of the test a second time.
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(stdio.out->get(), 1);
        ::dup2(stdio.err->get(), 2);
        ::execl("/bin/sh", "sh", "-c", "echo out-line; echo err-line >&2", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A raw status of zero means a normal exit with code 0; a failed exec would show up here as
      // code 127.
      EXPECT_EQ(status, 0);
    }
    auto err_only = child_stderr_from_log("acp");
    ASSERT_TRUE(err_only);
    EXPECT_TRUE(::fcntl(err_only->get(), F_GETFD) & FD_CLOEXEC);
  });

  // The child above was the application: its pid is in the banners (not that of the program it started).
  std::string gateway = read_file(dir / "gateway.log");
  EXPECT_EQ(count_of(gateway, "\n===== gateway spawn pid="), 2u) << gateway;
  EXPECT_EQ(count_of(gateway, "out-line\n"), 2u);
  EXPECT_EQ(count_of(gateway, "err-line\n"), 2u);
  EXPECT_TRUE(gateway.starts_with("\n===== gateway spawn pid=")) << gateway;
  // " =====\n" is 7 characters long, so the output begins directly behind the banner. The banner
  // must reach the file before the child writes.
  EXPECT_EQ(gateway.find("out-line"), gateway.find(" =====\n") + 7);
  // 21 is the length of the expected text, counting the newline in front.
  EXPECT_EQ(read_file(dir / "acp.log").substr(0, 21), "\n===== acp spawn pid=");
  EXPECT_EQ(read_file(root_ / "stderr").find("WARN"), std::string::npos);
  EXPECT_EQ(child_log_banner("gateway", 4242), "\n===== gateway spawn pid=4242 =====\n");
}

// The permission bits of a path.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // If stat fails, the function still returns 0 from the zeroed struct, which matches none of the
  // modes expected by its callers.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(Log, TheLogFolderAndItsFilesAreTheUsersAlone) {
  // Our default folder under the state folder, left open by an earlier run with an open file in it; and a folder
  // named by the variable, made here with a missing parent, or there already (then left as it is).
  struct Case {
    // A folder that the user named and that already exists keeps its 0755, since it may be shared
    // on purpose. A folder made by the call, or the default one, must end at 0700.
    const char* what;
    bool by_variable;
    bool there_before;
    unsigned folder_mode;
  } cases[] = {
      {"default folder left open before", false, true, 0700},
      {"default folder made now", false, false, 0700},
      {"named folder made now", true, false, 0700},
      {"named folder there before", true, true, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "state");
    fs::remove_all(root_ / "named");
    const fs::path dir = c.by_variable ? root_ / "named" / "deep" / "logs" : root_ / "state" / "vantor-tovik" / "logs";
    if (c.there_before) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      // This file starts at 0644 and is opened again by child_stderr_from_log("acp") below, so its
      // 0600 at the end proves that existing files are narrowed as well as new ones.
      const fs::path old = dir / "acp.log";
      ::close(::open(old.c_str(), O_WRONLY | O_CREAT, 0644));
      ::chmod(old.c_str(), 0644);
    }
    // The child uses umask 022, under which the usual modes would come out as 0755 and 0644.
    // Private modes therefore have to be asked for by the code under test.
    in_child([&] {
      capture_stderr(root_ / "stderr");
      ::umask(022);
      ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
      if (c.by_variable) ::setenv(kLogDirVariable, dir.c_str(), 1);
      else ::unsetenv(kLogDirVariable);
      init_logging("production");
      info("vantor_tovik_lib::logging", "a line");
      flush();
      ASSERT_TRUE(child_stderr_from_log("acp"));
      ASSERT_TRUE(child_stdio_from_log("gateway").out);
    });
    EXPECT_EQ(mode_of(dir), c.folder_mode);
    // The missing parent was made by the same call and must be as private as the folder itself.
    if (c.by_variable && !c.there_before) {
      EXPECT_EQ(mode_of(root_ / "named" / "deep"), 0700u);
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Applies to the named folder left at 0755 too: the files are private even where the folder
      // is open.
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      ++files;
    }
    EXPECT_EQ(files, 3u);  // the day's file, acp.log and gateway.log
  }
}

TEST_F(Log, ChildLogThatCannotBeOpenedLeavesTheChildOurStreams) {
  std::ofstream(root_ / "file") << "x";
  in_child([&] {
    capture_stderr(root_ / "stderr");
    // A file where the log folder should be.
    ::setenv(kLogDirVariable, (root_ / "file").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging("production");
    // The direct call returns the error to its caller. The two child_... wrappers below return
    // empty streams and log a warning instead, so that a child program can still start.
    auto opened = open_child_log("gateway");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "create log folder " + (root_ / "file").string() + ": Not a directory");
    ChildStdio stdio = child_stdio_from_log("gateway");
    EXPECT_FALSE(stdio.out);
    EXPECT_FALSE(stdio.err);
    EXPECT_FALSE(child_stderr_from_log("acp"));
    // The text complains about the name and not about the folder, so the name is checked first. A
    // name with a path in it could otherwise reach a file outside the log folder.
    auto bad = open_child_log("../escape");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid child log name \"../escape\"");
  });
  std::string err = read_file(root_ / "stderr");
  // "gateway" was tried twice but is reported once: open_child_log leaves the logging to its
  // wrapper.
  EXPECT_EQ(count_of(err,
                     " WARN vantor_tovik_lib::logging: child log open failed; inheriting stdio error=create "
                     "log folder " +
                         (root_ / "file").string() + ": Not a directory name=\"gateway\"\n"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "WARN vantor_tovik_lib::logging: child stderr log open failed error="), 1u) << err;
  // The set-up said once that there is no log file, and wrote none.
  EXPECT_EQ(count_of(err,
                     " WARN vantor_tovik_lib::logging: log folder cannot be made; logging to standard error "
                     "only log_dir=" +
                         (root_ / "file").string() + " error="),
            1u)
      << err;
  EXPECT_EQ(read_file(root_ / "file"), "x");
}

TEST_F(Log, RuntimeLayoutReportsWhatExists) {
  const fs::path core = root_ / "core";
  fs::create_directories(core / ".venv" / "bin");
  // An empty file is enough, since the report is about existence and the interpreter is not run.
  std::ofstream(core / ".venv" / "bin" / "python") << "";
  for (const char* filter : {"info", "warn"}) {
    SCOPED_TRACE(filter);
    in_child([&] {
      capture_stderr(root_ / "stderr");
      ::setenv(kLogDirVariable, (root_ / "logs").c_str(), 1);
      ::setenv(kFilterVariable, filter, 1);
      ::setenv("NO_COLOR", "1", 1);
      init_logging();
      log_runtime_layout(core, core / ".venv" / "bin" / "python");
      // With nothing at either path, the existence flags must all be false and the call must still
      // report.
      log_runtime_layout(root_ / "missing", "/nowhere/python");
    });
    std::string err = read_file(root_ / "stderr");
    // The layout is logged at info level, so the "warn" filter hides it.
    if (std::string_view(filter) == "warn") {
      EXPECT_EQ(err.find("runtime layout"), std::string::npos);
      continue;
    }
    const std::string logs = (root_ / "logs").string();
    // The line ends right after the folder: init_logging without an argument adds no env field.
    EXPECT_NE(err.find("vantor-tovik logging initialized log_dir=" + logs + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" INFO vantor_tovik_lib::logging: runtime layout log_dir=" + logs +
                       " vantor_core_dir=" + core.string() + " vantor_core_exists=true python=" + core.string() +
                       "/.venv/bin/python python_exists=true venv_python_exists=true bundled_python_exists=false\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vantor_core_exists=false python=/nowhere/python python_exists=false venv_python_exists=false"
                       " bundled_python_exists=false\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace tovik::log

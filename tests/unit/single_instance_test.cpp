#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/deep_link.h"
#include "shell/headless/headless_shell.h"
#include "shell/single_instance.h"

namespace tovik::shell {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tovik-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
  EXPECT_TRUE(peer_allowed(1000, 1000));
  EXPECT_FALSE(peer_allowed(1001, 1000));
  EXPECT_FALSE(peer_allowed(0, 1000));
}

TEST(SingleInstance, SecondStartHandsItsCommandLineToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::First);

  std::mutex m;
  std::condition_variable cv;
  std::optional<SecondStart> got;
  ASSERT_TRUE((*first)->listen([&](SecondStart s) {
    std::lock_guard lock(m);
    got = std::move(s);
    cv.notify_all();
  }));

  auto second = SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->role(), SingleInstance::Role::Second);
  SecondStart start{{"/usr/bin/Tovik", "tovik://oauth/callback?x=1"}, "/home/someone"};
  auto fwd = (*second)->forward(start);
  ASSERT_TRUE(fwd) << fwd.error().text();

  std::unique_lock lock(m);
  cv.wait(lock, [&] { return got.has_value(); });
  EXPECT_EQ(got->argv, start.argv);
  EXPECT_EQ(got->cwd, start.cwd);
}

TEST(SingleInstance, ReleasedLockMakesTheNextStartFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->listen([](SecondStart) {}));
  (*first)->release();
  auto next = SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->role(), SingleInstance::Role::First);
  EXPECT_TRUE((*next)->listen([](SecondStart) {}));
}

TEST(SingleInstance, SecondStartWithNobodyListeningGivesUp) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app");  // holds the lock, never listens
  ASSERT_TRUE(first);
  auto second = SingleInstance::acquire(
      dir.path, "app", {std::chrono::milliseconds(30), std::chrono::milliseconds(5), std::chrono::milliseconds(30)});
  ASSERT_TRUE(second);
  auto fwd = (*second)->forward(current_start());
  ASSERT_FALSE(fwd);
  EXPECT_NE(fwd.error().text().find("connect to the running instance"), std::string::npos);
}

TEST(SingleInstance, AFileWhereTheFolderShouldBeIsAnError) {
  TempDir dir;
  auto file = dir.path / "not-a-folder";
  { std::ofstream(file) << "x"; }
  auto r = SingleInstance::acquire(file, "app");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("open lock file"), std::string::npos);
}

// A start that connects, sends one byte of its message and then says nothing more.
class StalledStart {
 public:
  explicit StalledStart(const std::filesystem::path& socket_path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::write(fd_, "{", 1) == 1;
  }
  ~StalledStart() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Waits (at most 30 s) for the running instance to close the connection; true when it did without a word.
  bool dropped() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Collects the starts the running instance receives.
struct HeardStarts {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> starts;
  std::function<void(SecondStart)> callback() {
    return [this](SecondStart s) {
      std::lock_guard lock(m);
      starts.push_back(std::move(s));
      cv.notify_all();
    };
  }
};

TEST(SingleInstance, ASecondStartIsAnsweredWhileAStalledOneIsStillConnected) {
  TempDir dir;
  // Neither the stalled start nor the wait for a message runs out during the test.
  SingleInstanceTimings patient;
  patient.io_deadline = std::chrono::minutes(1);
  patient.serve_deadline = std::chrono::minutes(1);
  auto first = SingleInstance::acquire(dir.path, "app", patient);
  ASSERT_TRUE(first);
  HeardStarts heard;
  ASSERT_TRUE((*first)->listen(heard.callback()));

  StalledStart stalled(dir.path / "app.sock");
  ASSERT_TRUE(stalled.connected());
  // The second start gives up after 10 s, far sooner than the stalled one would be dropped.
  SingleInstanceTimings second_timings;
  second_timings.io_deadline = std::chrono::seconds(10);
  auto second = SingleInstance::acquire(dir.path, "app", second_timings);
  ASSERT_TRUE(second);
  SecondStart start{{"/usr/bin/Tovik", "tovik://x"}, "/home/someone"};
  auto fwd = (*second)->forward(start);
  ASSERT_TRUE(fwd) << fwd.error().text();
  std::unique_lock lock(heard.m);
  heard.cv.wait(lock, [&] { return !heard.starts.empty(); });
  ASSERT_EQ(heard.starts.size(), 1u);
  EXPECT_EQ(heard.starts[0].argv, start.argv);
}

TEST(SingleInstance, AStartThatStallsIsDroppedAtItsWholeDeadline) {
  TempDir dir;
  SingleInstanceTimings timings;
  timings.io_deadline = std::chrono::minutes(1);  // a wait per read would keep it a minute
  timings.serve_deadline = std::chrono::milliseconds(50);
  auto first = SingleInstance::acquire(dir.path, "app", timings);
  ASSERT_TRUE(first);
  HeardStarts heard;
  ASSERT_TRUE((*first)->listen(heard.callback()));
  StalledStart stalled(dir.path / "app.sock");
  ASSERT_TRUE(stalled.connected());
  EXPECT_TRUE(stalled.dropped());
  std::lock_guard lock(heard.m);
  EXPECT_TRUE(heard.starts.empty());
}

TEST(DeepLinks, OnlyOneUrlOfAConfiguredSchemeIsForwarded) {
  struct Row {
    std::vector<std::string> argv;
    bool forwarded;
  };
  const Row rows[] = {
      {{"Tovik", "tovik://oauth/callback?x=1"}, true},
      {{"Tovik", "TOVIK://oauth/callback"}, true},
      {{"Tovik"}, false},
      {{"Tovik", "tovik://a", "tovik://b"}, false},
      {{"Tovik", "https://example.com/"}, false},
      {{"Tovik", "tovik-x://a"}, false},
      {{"Tovik", "not a url"}, false},
      {{"Tovik", "tovik://a b"}, false},
      {{"Tovik", "/home/user/file.txt"}, false},
      {{"Tovik", "--flag"}, false},
  };
  auto config = nlohmann::ordered_json::parse(R"({"desktop":{"schemes":["tovik"]}})");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.argv.back());
    HeadlessShell shell;
    DeepLinks links(deep_link_schemes(config));
    std::vector<std::vector<std::string>> heard;
    links.on_new_url([&](const std::vector<std::string>& urls) { heard.push_back(urls); });
    EXPECT_EQ(links.handle_start(r.argv, shell), r.forwarded);
    if (r.forwarded) {
      std::vector<std::string> expected{r.argv[1]};
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0], expected);
      EXPECT_EQ(links.current(), expected);
      ASSERT_EQ(shell.events().size(), 1u);
      EXPECT_EQ(shell.events()[0].event, "deep-link://new-url");
      EXPECT_EQ(shell.events()[0].payload, nlohmann::ordered_json(expected));
    } else {
      EXPECT_TRUE(heard.empty());
      EXPECT_FALSE(links.current().has_value());
      EXPECT_TRUE(shell.events().empty());
    }
  }
}

// A restart runs the start's own command line again, less its link once that has been handled (else the callback
// would be taken a second time); a link not handled yet, or other arguments, go along.
TEST(DeepLinks, ARestartLeavesOutAStartLinkAlreadyHandled) {
  DeepLinks links({"tovik"});
  const std::vector<std::string> with_link{"/opt/tovik/Tovik", "tovik://oauth/callback?connector=a&userId=7"};
  const std::vector<std::string> without{"/opt/tovik/Tovik"};
  const std::vector<std::string> other{"/opt/tovik/Tovik", "--verbose"};
  EXPECT_EQ(links.restart_argv(with_link), with_link);
  links.own_link_handled();
  EXPECT_EQ(links.restart_argv(with_link), without);
  EXPECT_EQ(links.restart_argv(without), without);
  EXPECT_EQ(links.restart_argv(other), other);
}

TEST(DeepLinks, ConfigurationOfAnotherShapeHasNoSchemes) {
  for (const char* text : {R"(null)", R"({"desktop":{"schemes":"tovik"}})", R"({"mobile":[]})"}) {
    EXPECT_TRUE(deep_link_schemes(nlohmann::ordered_json::parse(text)).empty()) << text;
  }
}

}  // namespace
}  // namespace tovik::shell

namespace tovik::shell {
namespace {

TEST(DeepLinks, LoggedUrlsLeaveQueryValuesOut) {
  struct Row {
    const char* url;
    const char* logged;
  };
  const Row rows[] = {
      {"tovik://oauth/callback?code=secret&state=abc", "tovik://oauth/callback?code=...&state=..."},
      {"tovik://oauth/callback?flag&x=1#frag", "tovik://oauth/callback?flag&x=..."},
      {"tovik://connector/done", "tovik://connector/done"},
      {"tovik://connector/done#token=abc", "tovik://connector/done"},
      // An "@" in a query value, behind an opaque link, an authority with a port-like part, or one with a user.
      {"tovik:oauth/callback?email=a@b.c&code=SECRET", "tovik:oauth/callback?email=...&code=..."},
      {"tovik://oauth:x/callback?email=a@b.c&code=SECRET", "tovik://oauth:***"},
      {"tovik://x:SECRET/cb?email=a@b.c&code=SECRET", "tovik://x:***"},
      {"tovik://[::1]:8/cb?code=SECRET", "tovik://[::1]:8/cb?code=..."},
      {"tovik://oauth:443/cb?code=SECRET&next=u:p@h", "tovik://oauth:443/cb?code=...&next=..."},
      {"tovik://me:pw@host:8/cb?code=SECRET&e=a@b#t=SECRET", "tovik://me:***@host:8/cb?code=...&e=..."},
      {"tovik://me@host/cb?code=SECRET", "tovik://me@host/cb?code=..."},
      {"tovik://host?code=SECRET@x", "tovik://host?code=..."},
      {"tovik:?code=SECRET", "tovik:?code=..."},
      {"tovik:cb#code=SECRET?x=SECRET", "tovik:cb"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(loggable_url(r.url), r.logged) << r.url;
    EXPECT_EQ(loggable_url(r.url).find("SECRET"), std::string::npos) << r.url;
  }
}

}  // namespace
}  // namespace tovik::shell

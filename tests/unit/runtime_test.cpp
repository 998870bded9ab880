#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "shell/headless/headless_shell.h"
#include "shell/main_thread.h"
#include "support/async_test.h"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// Counts its own destruction, to see coroutine frames unwind.
struct Probe {
  std::atomic<int>* destroyed;
  explicit Probe(std::atomic<int>& d) : destroyed(&d) {}
  Probe(const Probe&) = delete;
  ~Probe() { destroyed->fetch_add(1); }
};

// Collects what the error hook receives.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::counting_semaphore<> arrived{0};

  ErrorHook hook() {
    return [this](std::string_view m) {
      {
        std::lock_guard lock(mutex);
        messages.emplace_back(m);
      }
      arrived.release();
    };
  }
  std::vector<std::string> wait_for(size_t n) {
    for (size_t i = 0; i < n; ++i) arrived.acquire();
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(Runtime, WorkerCountIsAtLeastTwo) {
  const size_t hw = std::max<size_t>(2, std::thread::hardware_concurrency());
  struct Case {
    size_t asked, expected;
  };
  for (const Case c : {Case{0, hw}, Case{1, 2}, Case{3, 3}}) {
    Runtime rt({.workers = c.asked, .blocking_threads = 1});
    EXPECT_EQ(rt.workers(), c.expected) << c.asked;
  }
}

TEST(Runtime, ExecutorsFindTheirRuntime) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  EXPECT_EQ(Runtime::of(rt.executor()), &rt);
  EXPECT_EQ(Runtime::of(asio::make_strand(rt.executor())), &rt);
  asio::io_context foreign;
  EXPECT_EQ(Runtime::of(foreign.get_executor()), nullptr);
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  EXPECT_EQ(Runtime::of(Runtime::global().executor()), &Runtime::global());
}

TEST(Runtime, FreeSpawnRunsOnTheGlobalRuntime) {
  std::promise<bool> ran;
  auto done = ran.get_future();
  spawn([](std::promise<bool>& p) -> Task<void> {
    p.set_value(Runtime::global().in_worker_thread());
    co_return;
  }(ran));
  EXPECT_TRUE(done.get());
}

TEST(Runtime, RunBlockingAnswersOnTheIoContext) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto body = [](Runtime& rt) -> Task<void> {
    bool fn_on_worker = true;
    const int v = co_await run_blocking([&] {
      fn_on_worker = rt.in_worker_thread();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(fn_on_worker);
    EXPECT_TRUE(rt.in_worker_thread());

    // Results need no default constructor; void works; exceptions come back to the awaiting coroutine.
    auto nd = co_await run_blocking([] { return NoDefault(7); });
    EXPECT_EQ(nd.value, 7);
    int side = 0;
    co_await run_blocking([&] { side = 3; });
    EXPECT_EQ(side, 3);
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    EXPECT_TRUE(rt.in_worker_thread());
  };
  block_on(rt.executor(), body(rt));
}

TEST(Runtime, BlockingWorkHoldsNoWorker) {
  // Three blocking calls wait on a gate at once while the two workers stay free to run other tasks.
  Runtime rt({.workers = 2, .blocking_threads = 3});
  std::latch started(3);
  std::latch gate(1);
  std::latch finished(3);
  for (int i = 0; i < 3; ++i) {
    rt.spawn([](std::latch& started, std::latch& gate, std::latch& finished) -> Task<void> {
      co_await run_blocking([&] {
        started.count_down();
        gate.wait();
      });
      finished.count_down();
    }(started, gate, finished));
  }
  started.wait();
  EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return 5; }()), 5);
  gate.count_down();
  finished.wait();
}

TEST(Runtime, EscapedExceptionsGoToTheHook) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  Reports reports;
  rt.set_error_hook(reports.hook());

  rt.spawn([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("task failed");
  }());
  rt.spawn([]() -> Task<int> {
    throw 5;
    co_return 1;
  }());
  // A plain handler that throws does not end its worker either.
  asio::post(rt.executor(), [] { throw std::logic_error("handler failed"); });

  auto messages = reports.wait_for(3);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"handler failed", "task failed", "unknown exception"}));

  // Both workers still serve.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return 1; }()), 1);
  rt.spawn([]() -> Task<void> { co_return; }());
  EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return 2; }()), 2);
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.messages.size(), 3u);
}

TEST(Runtime, WithTimeout) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto body = []() -> Task<void> {
    // The operation first: its value; the long timer is cancelled, not waited for.
    auto quick = co_await with_timeout([]() -> Task<int> { co_return 9; }(), 1h);
    EXPECT_EQ(quick, std::optional<int>(9));
    EXPECT_TRUE(co_await with_timeout([]() -> Task<void> { co_return; }(), 1h));

    // The deadline first: the operation is cancelled and has unwound when the answer comes.
    std::atomic<int> destroyed{0};
    auto slow = co_await with_timeout(
        [](std::atomic<int>& d) -> Task<int> {
          Probe p(d);
          co_await sleep_for(1h);
          co_return 1;
        }(destroyed),
        1ms);
    EXPECT_FALSE(slow.has_value());
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(co_await with_timeout(sleep_for(1h), 1ms));

    // The operation's own exception comes through.
    try {
      co_await with_timeout(
          []() -> Task<int> {
            throw std::runtime_error("bad reply");
            co_return 0;
          }(),
          1h);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad reply");
    }
  };
  block_on(rt.executor(), body());
}

TEST(Runtime, ShutdownDestroysWaitingTasks) {
  std::atomic<int> destroyed{0};
  Reports reports;
  {
    Runtime rt({.workers = 2, .blocking_threads = 1});
    rt.set_error_hook(reports.hook());
    std::latch running(1);
    std::latch gate(1);
    std::latch armed(2);
    // One task holds the only blocking thread, a second waits behind it in the pool's queue, a third sleeps.
    rt.spawn([](std::atomic<int>& d, std::latch& running, std::latch& gate) -> Task<void> {
      Probe p(d);
      co_await run_blocking([&] {
        running.count_down();
        gate.wait();
      });
    }(destroyed, running, gate));
    running.wait();
    rt.spawn([](std::atomic<int>& d, std::latch& armed) -> Task<void> {
      Probe p(d);
      armed.count_down();
      co_await run_blocking([] {});
    }(destroyed, armed));
    rt.spawn([](std::atomic<int>& d, std::latch& armed) -> Task<void> {
      Probe p(d);
      armed.count_down();
      co_await sleep_for(1h);
    }(destroyed, armed));
    armed.wait();
    gate.count_down();
    rt.shutdown();
    EXPECT_TRUE(rt.stopped());
    rt.shutdown();  // idempotent
  }
  EXPECT_EQ(destroyed.load(), 3);
  std::lock_guard lock(reports.mutex);
  EXPECT_TRUE(reports.messages.empty());
}

TEST(Runtime, ShutdownFromAWorkerIsRefused) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto body = [](Runtime& rt) -> Task<bool> {
    try {
      rt.shutdown();
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(block_on(rt.executor(), body(rt)));
  EXPECT_FALSE(rt.stopped());
}

// The in-memory shell, telling the test each time a job is posted to the main thread.
class SignallingShell : public shell::HeadlessShell {
 public:
  void post_main(std::function<void()> job) override {
    HeadlessShell::post_main(std::move(job));
    posted.release();
  }
  void wait_posted(int n) {
    for (int i = 0; i < n; ++i) posted.acquire();
  }
  std::counting_semaphore<> posted{0};
};

TEST(OnMain, RunsOnTheMainThreadAndResumesOnAWorker) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  SignallingShell shell;
  std::thread::id ran_on;
  std::promise<std::pair<int, bool>> result;
  auto done = result.get_future();
  rt.spawn(
      [](Runtime& rt, shell::Shell& s, std::thread::id& ran_on, std::promise<std::pair<int, bool>>& out) -> Task<void> {
        const int v = co_await shell::on_main(s, [&ran_on] {
          ran_on = std::this_thread::get_id();
          return 42;
        });
        out.set_value({v, rt.in_worker_thread()});
      }(rt, shell, ran_on, result));

  shell.wait_posted(1);
  EXPECT_EQ(shell.run_posted(), 1u);
  const auto [value, on_worker] = done.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(OnMain, WaitingHoldsNoWorker) {
  // Six coroutines wait for a main thread that does not run; the two workers still serve other tasks.
  Runtime rt({.workers = 2, .blocking_threads = 1});
  SignallingShell shell;
  std::atomic<int> sum{0};
  std::latch finished(6);
  for (int i = 1; i <= 6; ++i) {
    rt.spawn([](shell::Shell& s, int i, std::atomic<int>& sum, std::latch& finished) -> Task<void> {
      sum += co_await shell::on_main(s, [i] { return i; });
      finished.count_down();
    }(shell, i, sum, finished));
  }
  shell.wait_posted(6);
  EXPECT_EQ(block_on(rt.executor(), []() -> Task<int> { co_return 3; }()), 3);
  EXPECT_EQ(sum.load(), 0);
  shell.run_posted();
  finished.wait();
  EXPECT_EQ(sum.load(), 21);
}

TEST(OnMain, FailuresReachTheCoroutine) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto shell = std::make_unique<SignallingShell>();
  std::promise<std::string> thrown;
  std::promise<std::string> dropped;
  std::promise<bool> void_done;
  rt.spawn([](shell::Shell& s, std::promise<std::string>& out) -> Task<void> {
    try {
      co_await shell::on_main(s, []() -> int { throw std::runtime_error("no such window"); });
      out.set_value("no exception");
    } catch (const std::runtime_error& e) {
      out.set_value(e.what());
    }
  }(*shell, thrown));
  rt.spawn([](shell::Shell& s, std::promise<bool>& out) -> Task<void> {
    co_await shell::on_main(s, [] {});
    out.set_value(true);
  }(*shell, void_done));
  shell->wait_posted(2);
  shell->run_posted();
  EXPECT_EQ(thrown.get_future().get(), "no such window");
  EXPECT_TRUE(void_done.get_future().get());

  // A job the main loop drops without running ends the wait instead of leaving it hanging.
  rt.spawn([](shell::Shell& s, std::promise<std::string>& out) -> Task<void> {
    try {
      co_await shell::on_main(s, [] { return 1; });
      out.set_value("answered");
    } catch (const boost::system::system_error& e) {
      out.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  }(*shell, dropped));
  shell->wait_posted(1);
  shell.reset();
  EXPECT_EQ(dropped.get_future().get(), "aborted");
}

// The objects a page call's answer holds (the web view's) are let go on the main thread only, whichever thread
// drops the last reference: a worker that answered the call must not free them.
TEST(MainThreadRelease, LetsGoOnTheMainThreadWhoeverDropsTheLastReference) {
  shell::HeadlessShell shell;  // this thread plays the main thread
  const auto main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> released_on;
  auto holder = [&] {
    return std::make_shared<shell::MainThreadRelease>(shell, [&] {
      std::lock_guard lock(mutex);
      released_on.push_back(std::this_thread::get_id());
    });
  };

  // The last reference dropped by a worker: nothing is let go there; the main loop lets go.
  std::thread([held = holder()]() mutable { held.reset(); }).join();
  EXPECT_TRUE(released_on.empty());
  EXPECT_EQ(shell.run_posted(), 1u);
  EXPECT_EQ(released_on, std::vector<std::thread::id>{main_thread});

  // Dropped on the main thread: at once. Let go early (an answer given): once, and nothing left for the worker.
  holder().reset();
  auto answered = holder();
  answered->release_now();
  answered->release_now();
  std::thread([held = std::move(answered)]() mutable { held.reset(); }).join();
  EXPECT_EQ(shell.run_posted(), 0u);
  EXPECT_EQ(released_on, std::vector<std::thread::id>(3, main_thread));
}

}  // namespace
}  // namespace tovik::rt

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "core/async_mutex.h"
#include "core/async_rwlock.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "support/async_test.h"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::settle;

// Who holds the lock right now; a holder that finds the lock shared against its mode is a violation.
struct Occupancy {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> most_readers{0};

  void enter(bool writer) {
    if (writer) {
      if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
    } else {
      const int now = readers.fetch_add(1) + 1;
      if (writers.load() != 0) ++violations;
      int seen = most_readers.load();
      while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {
      }
    }
  }
  void leave(bool writer) {
    if (writer) --writers;
    else --readers;
  }
};

// One party in a scripted scenario: waits for the lock, says "<name>+", holds it until its gate opens, says
// "<name>-" and lets go.
template <typename Lock>
Task<void> holder(Lock& lock, bool writer, std::string name, mpsc::Sender<std::string> events,
                  oneshot::Receiver<int> gate, Occupancy& occ) {
  if (writer) {
    auto g = co_await lock.lock();
    occ.enter(true);
    events.try_send(name + "+");
    co_await gate.recv();
    occ.leave(true);
    events.try_send(name + "-");
  } else {
    auto g = co_await lock.lock_shared();
    occ.enter(false);
    events.try_send(name + "+");
    co_await gate.recv();
    occ.leave(false);
    events.try_send(name + "-");
  }
}

// The mutex as a lock with only the exclusive side, so the scenarios can drive both.
struct MutexAsLock {
  AsyncMutex& m;
  Task<AsyncMutex::Guard> lock() { return m.lock(); }
  Task<AsyncMutex::Guard> lock_shared() { return m.lock(); }
};

// Drives holders on one strand, so that they reach the lock in the order they are started.
class Scenario {
 public:
  explicit Scenario(Occupancy& occ) : occ_(occ) {
    auto [tx, rx] = mpsc::unbounded<std::string>();
    events_ = std::move(tx);
    journal_ = std::move(rx);
  }

  template <typename Lock>
  void start(Lock& lock, bool writer, const std::string& name, const Executor& strand) {
    auto [open, gate] = oneshot::channel<int>();
    gates_.emplace(name, std::move(open));
    spawn(strand, holder(lock, writer, name, events_, std::move(gate), occ_));
  }
  void open(const std::string& name) { gates_.at(name).send(1); }
  Task<std::string> next() { co_return (co_await journal_.recv()).value_or("<closed>"); }
  std::optional<std::string> pending() { return journal_.try_recv(); }

 private:
  Occupancy& occ_;
  mpsc::Sender<std::string> events_;
  mpsc::Receiver<std::string> journal_;
  std::map<std::string, oneshot::Sender<int>> gates_;
};

class AsyncLocks : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 4, .blocking_threads = 1}};
  Executor strand = asio::make_strand(rt.executor());
};

TEST_F(AsyncLocks, MutexServesWaitersInArrivalOrder) {
  auto script = [](Executor strand) -> Task<void> {
    AsyncMutex m;
    MutexAsLock lock{m};
    Occupancy occ;
    Scenario s(occ);
    auto first = m.try_lock();
    EXPECT_TRUE(first && m.locked());
    for (const char* name : {"A", "B", "C"}) s.start(lock, true, name, strand);
    co_await settle([&] { return m.waiting() == 3; });
    // Nobody may take the lock past the queue, even at the moment it is released.
    EXPECT_FALSE(m.try_lock());
    first->unlock();
    EXPECT_FALSE(m.try_lock());
    EXPECT_EQ(co_await s.next(), "A+");
    for (const char* name : {"A", "B"}) {
      s.open(name);
      EXPECT_EQ(co_await s.next(), std::string(name) + "-");
      EXPECT_EQ(co_await s.next(), std::string(1, char(name[0] + 1)) + "+");
    }
    s.open("C");
    EXPECT_EQ(co_await s.next(), "C-");
    co_await settle([&] { return !m.locked(); });
    EXPECT_TRUE(m.try_lock());
    EXPECT_EQ(occ.violations.load(), 0);
  };
  block_on(strand, script(strand));
}

TEST_F(AsyncLocks, RwLockLetsReadersInTogetherAndWritersAlone) {
  auto script = [](Executor strand) -> Task<void> {
    AsyncRwLock lock;
    Occupancy occ;
    Scenario s(occ);
    auto r0 = lock.try_lock_shared();
    EXPECT_TRUE(r0);
    // W1 waits for r0; R2 and R3 arrive after W1 and must wait behind it; W4 waits behind them.
    s.start(lock, true, "W1", strand);
    s.start(lock, false, "R2", strand);
    s.start(lock, false, "R3", strand);
    s.start(lock, true, "W4", strand);
    co_await settle([&] { return lock.waiting() == 4; });
    EXPECT_FALSE(lock.try_lock_shared()) << "a reader overtook a waiting writer";
    EXPECT_EQ(lock.readers(), 1u);

    r0.reset();
    EXPECT_EQ(co_await s.next(), "W1+");
    EXPECT_TRUE(lock.write_locked());
    s.open("W1");
    EXPECT_EQ(co_await s.next(), "W1-");
    EXPECT_EQ(co_await s.next(), "R2+");
    EXPECT_EQ(co_await s.next(), "R3+");
    EXPECT_EQ(lock.readers(), 2u);
    EXPECT_EQ(occ.readers.load(), 2);
    s.open("R2");
    EXPECT_EQ(co_await s.next(), "R2-");
    co_await settle([&] { return lock.readers() == 1; });
    EXPECT_FALSE(lock.write_locked()) << "the writer came in beside a reader";
    co_await asio::post(strand, asio::use_awaitable);
    EXPECT_EQ(s.pending(), std::nullopt);
    EXPECT_EQ(lock.waiting(), 1u);
    s.open("R3");
    EXPECT_EQ(co_await s.next(), "R3-");
    EXPECT_EQ(co_await s.next(), "W4+");
    s.open("W4");
    EXPECT_EQ(co_await s.next(), "W4-");
    co_await settle([&] { return !lock.write_locked(); });
    EXPECT_TRUE(lock.try_lock());
    EXPECT_EQ(occ.violations.load(), 0);
    EXPECT_EQ(occ.most_readers.load(), 2);
  };
  block_on(strand, script(strand));
}

TEST_F(AsyncLocks, ReaderLimitQueuesTheNextReader) {
  auto script = [](Executor strand) -> Task<void> {
    AsyncRwLock lock(2);
    Occupancy occ;
    Scenario s(occ);
    auto a = lock.try_lock_shared();
    auto b = lock.try_lock_shared();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(lock.try_lock_shared());
    s.start(lock, false, "R", strand);
    co_await settle([&] { return lock.waiting() == 1; });
    a.reset();
    EXPECT_EQ(co_await s.next(), "R+");
    EXPECT_EQ(lock.readers(), 2u);
    s.open("R");
    EXPECT_EQ(co_await s.next(), "R-");
  };
  block_on(strand, script(strand));
}

TEST_F(AsyncLocks, CancelledWaitersLeaveTheQueue) {
  auto script = [](Executor strand) -> Task<void> {
    // A timed-out lock holds nothing and leaves nothing behind.
    AsyncMutex m;
    auto held = m.try_lock();
    auto late = co_await with_timeout(m.lock(), 1ms);
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(m.waiting(), 0u);
    held->unlock();
    EXPECT_TRUE(m.try_lock());

    // A cancelled writer no longer holds back the readers queued behind it: they come in beside the reader
    // that already holds the lock.
    AsyncRwLock lock;
    Occupancy occ;
    Scenario s(occ);
    auto r0 = lock.try_lock_shared();
    asio::cancellation_signal cancel;
    std::optional<std::string> writer_outcome;
    asio::co_spawn(strand, lock.lock(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, AsyncRwLock::WriteGuard g) {
                     writer_outcome = g ? "held" : "nothing";
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& err) {
                       if (err.code() == asio::error::operation_aborted) writer_outcome = "aborted";
                     }
                   }));
    co_await settle([&] { return lock.waiting() == 1; });
    s.start(lock, false, "R2", strand);
    co_await settle([&] { return lock.waiting() == 2; });
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(co_await s.next(), "R2+");
    EXPECT_EQ(lock.readers(), 2u);
    co_await settle([&] { return writer_outcome.has_value(); });
    EXPECT_EQ(*writer_outcome, "aborted");
    s.open("R2");
    EXPECT_EQ(co_await s.next(), "R2-");
    r0.reset();
    co_await settle([&] { return lock.readers() == 0; });
    EXPECT_TRUE(lock.try_lock());
  };
  block_on(strand, script(strand));
}

TEST_F(AsyncLocks, GuardsReleaseOnceAndMoveOwnership) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // the emptied guard releases nothing
  EXPECT_TRUE(m.locked());
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(m.locked());

  AsyncRwLock lock;
  auto w = lock.try_lock();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_lock_shared());
  *w = AsyncRwLock::WriteGuard();  // assigning over a held guard releases it
  EXPECT_FALSE(lock.write_locked());
  EXPECT_TRUE(lock.try_lock_shared());
}

// Many coroutines on all the workers take the locks over and over, some with deadlines that race the grants.
// Every one must finish (no lost wake-up), nobody may share against the lock's mode, and the locks must end free.
TEST_F(AsyncLocks, ContentionAcrossWorkers) {
  constexpr int kTasks = 24;
  constexpr int kRounds = 150;
  AsyncMutex m;
  AsyncRwLock lock;
  Occupancy occ;
  long counter = 0;  // guarded by m
  std::atomic<int> finished{0};
  std::atomic<int> timed_out{0};
  std::latch all_done(kTasks);

  auto worker = [](int id, AsyncMutex& m, AsyncRwLock& lock, Occupancy& occ, long& counter, std::atomic<int>& timed_out,
                   std::atomic<int>& finished, std::latch& done) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < kRounds; ++round) {
      {
        auto g = co_await m.lock();
        const long before = counter;
        if (round % 7 == 0) co_await asio::post(ex, asio::use_awaitable);
        counter = before + 1;
      }
      const bool writer = (id + round) % 5 == 0;
      if (round % 11 == 3) {
        // A tiny deadline: either outcome is fine, but a grant that races the deadline must not leak the lock.
        if (writer) {
          auto g = co_await with_timeout(lock.lock(), 20us);
          if (!g) ++timed_out;
        } else {
          auto g = co_await with_timeout(lock.lock_shared(), 20us);
          if (!g) ++timed_out;
        }
        continue;
      }
      if (writer) {
        auto g = co_await lock.lock();
        occ.enter(true);
        co_await asio::post(ex, asio::use_awaitable);
        occ.leave(true);
      } else {
        auto g = co_await lock.lock_shared();
        occ.enter(false);
        co_await asio::post(ex, asio::use_awaitable);
        occ.leave(false);
      }
    }
    ++finished;
    done.count_down();
  };
  for (int i = 0; i < kTasks; ++i) rt.spawn(worker(i, m, lock, occ, counter, timed_out, finished, all_done));
  all_done.wait();

  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(occ.violations.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace tovik::rt

#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "core/runtime.h"
#include "support/async_test.h"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::settle;

class Channels : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 4, .blocking_threads = 1}};
  Executor strand = asio::make_strand(rt.executor());
};

// Starts a receive on the strand that records its answer; on a strand, the receive is parked as soon as
// `started` is seen by another handler of the strand.
template <typename T>
struct Watcher {
  bool started = false;
  bool done = false;
  std::optional<T> value;
};

template <typename T>
Task<void> watch(oneshot::Receiver<T>& rx, Watcher<T>& w) {
  w.started = true;
  w.value = co_await rx.recv();
  w.done = true;
}

TEST_F(Channels, OneshotDeliversOrReportsTheDroppedSender) {
  auto script = [](Executor strand) -> Task<void> {
    {  // value sent before the receive
      auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
      EXPECT_TRUE(tx.send(std::make_unique<int>(4)));
      EXPECT_FALSE(tx.valid());
      auto v = co_await rx.recv();
      EXPECT_TRUE(v && *v && **v == 4);
      EXPECT_EQ(co_await rx.recv(), std::nullopt) << "the value is taken once";
    }
    {  // the receiver waits first; the value wakes it
      auto [tx, rx] = oneshot::channel<int>();
      Watcher<int> w;
      spawn(strand, watch(rx, w));
      co_await settle([&] { return w.started; });
      EXPECT_FALSE(w.done);
      EXPECT_TRUE(tx.send(7));
      co_await settle([&] { return w.done; });
      EXPECT_EQ(w.value, std::optional<int>(7));
    }
    {  // the sender goes away while the receiver waits, and before it waits
      auto [tx, rx] = oneshot::channel<int>();
      Watcher<int> w;
      spawn(strand, watch(rx, w));
      co_await settle([&] { return w.started; });
      { auto gone = std::move(tx); }
      co_await settle([&] { return w.done; });
      EXPECT_EQ(w.value, std::nullopt);

      auto [tx2, rx2] = oneshot::channel<int>();
      tx2 = oneshot::Sender<int>();  // assigning over a sender drops it
      EXPECT_EQ(co_await rx2.recv(), std::nullopt);
    }
    {  // the receiver is gone: the send reports it
      auto [tx, rx] = oneshot::channel<std::string>();
      { auto gone = std::move(rx); }
      EXPECT_FALSE(tx.send("late"));
    }
    {  // a receive cut short by a deadline takes nothing; the value stays for the next receive
      auto [tx, rx] = oneshot::channel<int>();
      EXPECT_EQ(co_await with_timeout(rx.recv(), 1ms), std::nullopt);
      EXPECT_TRUE(tx.send(3));
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
    }
  };
  block_on(strand, script(strand));
}

TEST_F(Channels, OneshotAcrossThreads) {
  // Replies arrive from plain threads while receivers wait on the workers.
  constexpr int kPairs = 64;
  std::vector<oneshot::Sender<int>> senders;
  std::atomic<int> sum{0};
  std::latch done(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    rt.spawn([](oneshot::Receiver<int> rx, std::atomic<int>& sum, std::latch& done) -> Task<void> {
      sum += (co_await rx.recv()).value_or(-1000);
      done.count_down();
    }(std::move(rx), sum, done));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&senders, t] {
      for (int i = t; i < kPairs; i += 4) {
        if (i % 8 == 0) senders[i] = oneshot::Sender<int>();  // dropped: the receiver counts -1000
        else senders[i].send(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  done.wait();
  int expected = 0;
  for (int i = 0; i < kPairs; ++i) expected += i % 8 == 0 ? -1000 : i;
  EXPECT_EQ(sum.load(), expected);
}

TEST_F(Channels, ManyProducersKeepTheirOwnOrder) {
  // Producers on plain threads (try_send) and on the workers (send) share one receiver; every value arrives, each
  // producer's in its own order, and the receive ends once all of them are gone.
  constexpr int kThreads = 3;
  constexpr int kCoroutines = 3;
  constexpr int kEach = 400;
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: unbounded
  };
  for (const Case c : {Case{"unbounded", 0}, Case{"bounded", 4}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] =
        c.capacity == 0 ? mpsc::unbounded<std::pair<int, int>>() : mpsc::bounded<std::pair<int, int>>(c.capacity);

    auto consumer = [](mpsc::Receiver<std::pair<int, int>> rx) -> Task<std::vector<std::vector<int>>> {
      std::vector<std::vector<int>> seen(kThreads + kCoroutines);
      while (auto v = co_await rx.recv()) seen[v->first].push_back(v->second);
      co_return seen;
    };
    std::promise<std::vector<std::vector<int>>> result;
    auto received = result.get_future();
    rt.spawn([](Task<std::vector<std::vector<int>>> t, std::promise<std::vector<std::vector<int>>>& out) -> Task<void> {
      out.set_value(co_await std::move(t));
    }(consumer(std::move(rx)), result));

    for (int p = kThreads; p < kThreads + kCoroutines; ++p) {
      rt.spawn([](mpsc::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
      }(tx, p));
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
      threads.emplace_back([tx = tx, p]() mutable {
        for (int i = 0; i < kEach;) {
          // A plain thread cannot wait: on a full channel it tries again.
          const auto status = tx.try_send({p, i});
          ASSERT_NE(status, SendStatus::closed);
          if (status == SendStatus::sent) ++i;
          else std::this_thread::yield();
        }
      });
    }
    tx = mpsc::Sender<std::pair<int, int>>();
    for (auto& t : threads) t.join();

    const auto seen = received.get();
    std::vector<int> in_order(kEach);
    for (int i = 0; i < kEach; ++i) in_order[i] = i;
    for (int p = 0; p < kThreads + kCoroutines; ++p) EXPECT_EQ(seen[p], in_order) << "producer " << p;
  }
}

TEST_F(Channels, BoundedSendersWaitForRoomInArrivalOrder) {
  auto script = [](Executor strand) -> Task<void> {
    auto [tx, rx] = mpsc::bounded<std::string>(2);
    EXPECT_EQ(tx.try_send("a"), SendStatus::sent);
    EXPECT_EQ(tx.try_send("b"), SendStatus::sent);
    EXPECT_EQ(tx.try_send("x"), SendStatus::full);

    // Two senders park on the full channel, P1 first.
    int started = 0;
    std::vector<std::string> finished;
    auto producer = [](mpsc::Sender<std::string> tx, std::string v, int& started,
                       std::vector<std::string>& finished) -> Task<void> {
      ++started;
      const bool ok = co_await tx.send(v);
      finished.push_back(v + (ok ? " sent" : " refused"));
    };
    spawn(strand, producer(tx, "c", started, finished));
    co_await settle([&] { return started == 1; });
    spawn(strand, producer(tx, "d", started, finished));
    co_await settle([&] { return started == 2; });
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(tx.try_send("x"), SendStatus::full) << "a try_send overtook the waiting senders";

    // Each value taken lets exactly the oldest waiting sender in.
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a"));
    co_await settle([&] { return finished.size() == 1; });
    EXPECT_EQ(finished, std::vector<std::string>{"c sent"});
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("b"));
    co_await settle([&] { return finished.size() == 2; });
    EXPECT_EQ(finished[1], "d sent");
    for (const char* want : {"c", "d"}) EXPECT_EQ(co_await rx.recv(), std::optional<std::string>(want));
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    // A send cut short by a deadline drops its value and leaves the room to the others.
    EXPECT_EQ(tx.try_send("e"), SendStatus::sent);
    EXPECT_EQ(tx.try_send("f"), SendStatus::sent);
    EXPECT_EQ(co_await with_timeout(tx.send("never"), 1ms), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("e"));
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("f"));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  };
  block_on(strand, script(strand));
}

TEST_F(Channels, BatchSendAndReceive) {
  auto script = [](Executor strand) -> Task<void> {
    {  // a bounded channel takes what fits, in order; the rest stays with the sender
      auto [tx, rx] = mpsc::bounded<std::string>(3);
      EXPECT_EQ(tx.try_send("a"), SendStatus::sent);
      std::vector<std::string> batch;
      for (const char* v : {"b", "c", "d"}) batch.emplace_back(v);
      EXPECT_EQ(tx.try_send_all(batch), 2u);
      EXPECT_EQ(batch.size(), 3u);
      EXPECT_EQ(batch[2], "d") << "an unsent value is not moved";
      const std::vector<std::string> abc{"a", "b", "c"};
      const auto got = co_await rx.recv_all();
      EXPECT_EQ(got, abc);
      EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
    {  // a parked receive wakes for a batch and takes all of it; senders waiting for room are let in after it
      auto [tx, rx] = mpsc::bounded<int>(2);
      std::optional<std::vector<int>> got;
      bool started = false;
      spawn(strand, [](mpsc::Receiver<int>& rx, bool& started, std::optional<std::vector<int>>& out) -> Task<void> {
        started = true;
        out = co_await rx.recv_all();
      }(rx, started, got));
      co_await settle([&] { return started; });
      EXPECT_FALSE(got.has_value());
      const std::vector<int> one_two{1, 2};
      std::vector<int> batch = one_two;
      EXPECT_EQ(tx.try_send_all(batch), 2u);
      co_await settle([&] { return got.has_value(); });
      EXPECT_EQ(*got, one_two);

      EXPECT_EQ(tx.try_send(3), SendStatus::sent);
      EXPECT_EQ(tx.try_send(4), SendStatus::sent);
      std::optional<bool> parked;
      bool sending = false;
      spawn(strand, [](mpsc::Sender<int> tx, bool& sending, std::optional<bool>& out) -> Task<void> {
        sending = true;
        out = co_await tx.send(5);
      }(tx, sending, parked));
      co_await settle([&] { return sending; });
      EXPECT_FALSE(parked.has_value());
      const std::vector<int> three_four{3, 4};
      const auto taken = co_await rx.recv_all();
      EXPECT_EQ(taken, three_four);
      co_await settle([&] { return parked.has_value(); });
      EXPECT_EQ(parked, std::optional<bool>(true));
      EXPECT_EQ(rx.try_recv(), std::optional<int>(5));
    }
    {  // once every sender is gone and all is read: empty; a gone receiver takes nothing
      auto [tx, rx] = mpsc::unbounded<int>();
      std::vector<int> batch(1, 7);
      EXPECT_EQ(tx.try_send_all(batch), 1u);
      { auto gone = std::move(tx); }
      const auto last = co_await rx.recv_all();
      EXPECT_EQ(last, std::vector<int>(1, 7));
      const auto after = co_await rx.recv_all();
      EXPECT_TRUE(after.empty());
    }
    {
      auto [tx, rx] = mpsc::unbounded<int>();
      { auto gone = std::move(rx); }
      std::vector<int> batch(1, 7);
      EXPECT_EQ(tx.try_send_all(batch), 0u);
    }
  };
  block_on(strand, script(strand));
}

TEST_F(Channels, ClosingEitherEnd) {
  auto script = [](Executor strand) -> Task<void> {
    {  // the receiver goes: waiting senders are refused, later sends too
      auto [tx, rx] = mpsc::bounded<int>(1);
      EXPECT_EQ(tx.try_send(1), SendStatus::sent);
      bool started = false;
      std::optional<bool> parked;
      spawn(strand, [](mpsc::Sender<int> tx, bool& started, std::optional<bool>& out) -> Task<void> {
        started = true;
        out = co_await tx.send(2);
      }(tx, started, parked));
      co_await settle([&] { return started; });
      EXPECT_FALSE(parked.has_value());
      { auto gone = std::move(rx); }
      co_await settle([&] { return parked.has_value(); });
      EXPECT_EQ(parked, std::optional<bool>(false));
      EXPECT_EQ(tx.try_send(3), SendStatus::closed);
      EXPECT_FALSE(co_await tx.send(4));
    }
    {  // the senders go: what was sent is still read, including a send still waiting for room, then nullopt
      auto [tx, rx] = mpsc::bounded<int>(1);
      EXPECT_EQ(tx.try_send(1), SendStatus::sent);
      // The waiting send owns the channel's state, not the sender object, which goes first.
      bool started = false;
      spawn(strand, [](Task<bool> send, bool& started) -> Task<void> {
        started = true;
        EXPECT_TRUE(co_await std::move(send));
      }(tx.send(2), started));
      co_await settle([&] { return started; });
      tx = mpsc::Sender<int>();
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {  // a receiver waiting when the last sender goes wakes with nullopt; copies count as senders
      auto [tx, rx] = mpsc::unbounded<int>();
      auto copy = tx;
      bool started = false;
      std::optional<std::optional<int>> got;
      spawn(strand, [](mpsc::Receiver<int>& rx, bool& started, std::optional<std::optional<int>>& out) -> Task<void> {
        started = true;
        out = co_await rx.recv();
      }(rx, started, got));
      co_await settle([&] { return started; });
      tx = mpsc::Sender<int>();
      co_await asio::post(strand, asio::use_awaitable);
      EXPECT_FALSE(got.has_value()) << "woke while a copy of the sender was alive";
      copy = mpsc::Sender<int>();
      co_await settle([&] { return got.has_value(); });
      EXPECT_EQ(*got, std::nullopt);
    }
    {  // a receive cut short by a deadline takes nothing
      auto [tx, rx] = mpsc::unbounded<int>();
      EXPECT_EQ(co_await with_timeout(rx.recv(), 1ms), std::nullopt);
      EXPECT_EQ(tx.try_send(9), SendStatus::sent);
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(9));
    }
  };
  block_on(strand, script(strand));
  EXPECT_THROW(mpsc::bounded<int>(0), std::invalid_argument);
}

}  // namespace
}  // namespace tovik::rt

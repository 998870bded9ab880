#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "support/async_test.h"

namespace tovik {
namespace {

namespace asio = boost::asio;

// Answers r after a real suspension, so the checks below run on results that crossed a co_await.
template <typename T, typename E>
rt::Task<std::expected<T, E>> later(std::expected<T, E> r) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return r;
}

struct Inputs {
  Result<int> number;
  Result<std::unique_ptr<int>> pointer;
  Result<void> check;
};

// Each step awaits first and checks the named result after, the form CO_TRY is written in; `reached` records
// how far the coroutine got.
rt::Task<Result<int>> add_up(Inputs in, int& reached) {
  auto number = co_await later(std::move(in.number));
  const int n = CO_TRY(std::move(number));
  reached = 1;
  auto pointer = co_await later(std::move(in.pointer));
  std::unique_ptr<int> p = CO_TRY_CTX(std::move(pointer), "reading the pointer");
  reached = 2;
  auto check = co_await later(std::move(in.check));
  CO_TRY_CTX(std::move(check), fmt::format("check {}", n));
  reached = 3;
  co_return n + *p;
}

TEST(CoTry, YieldsValuesAndPassesErrorsOutWithContext) {
  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  const auto chain = [](std::vector<std::string> messages) {
    Error e(messages.front());
    for (std::size_t i = 1; i < messages.size(); ++i) e.context(messages[i]);
    return e;
  };
  struct Row {
    const char* name;
    bool number_ok, pointer_ok, check_ok;
    Result<int> expected;
    int reached;
  };
  Error nested("root");
  nested.context("inner");
  const Row rows[] = {
      {"all succeed", true, true, true, 42, 3},
      {"first fails: the error unchanged", false, true, true, std::unexpected(nested), 0},
      {"second fails: its context added", true, false, true,
       std::unexpected(chain({"bad pointer", "reading the pointer"})), 1},
      {"third fails: a formatted context", true, true, false, std::unexpected(chain({"bad check", "check 40"})), 2},
  };
  for (const auto& row : rows) {
    Inputs in{row.number_ok ? Result<int>(40) : std::unexpected(nested),
              row.pointer_ok ? Result<std::unique_ptr<int>>(std::make_unique<int>(2)) : fail("bad pointer"),
              row.check_ok ? Result<void>() : fail("bad check")};
    int reached = 0;
    EXPECT_EQ(test::block_on(runtime.executor(), add_up(std::move(in), reached)), row.expected) << row.name;
    EXPECT_EQ(reached, row.reached) << row.name;
  }
}

// An error of another type goes out as it is, into a coroutine answering that type.
enum class Code { refused, lost };

rt::Task<std::expected<std::string, Code>> describe(std::expected<int, Code> input) {
  auto r = co_await later(std::move(input));
  const int n = CO_TRY(std::move(r));
  co_return std::to_string(n);
}

TEST(CoTry, PassesOtherErrorTypesThrough) {
  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  EXPECT_EQ(test::block_on(runtime.executor(), describe(7)), "7");
  EXPECT_EQ(test::block_on(runtime.executor(), describe(std::unexpected(Code::lost))), std::unexpected(Code::lost));
}

}  // namespace
}  // namespace tovik

// Results with a chain of context messages.
//
// Every fallible function answers Result<T>. An Error holds the root cause and the context added on the way
// out, innermost first; text() is what a command answers the page ("outer: ...: root").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer context message.
  Error& context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }

  // The outermost message alone.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // The root cause alone.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Outermost first, joined by ": ".
  std::string text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }
  // Innermost (root) first.
  const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context to a failed result; a success passes through untouched.
template <typename T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) r.error().context(std::string(message));
  return r;
}

// Calls f with the value of r (or with nothing for Result<void>); f answers a Result or a plain value.
template <typename T, typename F>
auto and_then(Result<T>&& r, F&& f) {
  if constexpr (std::is_void_v<T>) {
    using R = std::invoke_result_t<F>;
    if (!r) return R(std::unexpected(std::move(r.error())));
    return std::forward<F>(f)();
  } else {
    using R = std::invoke_result_t<F, T&&>;
    if (!r) return R(std::unexpected(std::move(r.error())));
    return std::forward<F>(f)(std::move(*r));
  }
}

template <typename T, typename F>
auto transform(Result<T>&& r, F&& f) {
  if constexpr (std::is_void_v<T>) {
    using U = std::invoke_result_t<F>;
    if (!r) return Result<U>(std::unexpected(std::move(r.error())));
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)();
      return Result<U>();
    } else {
      return Result<U>(std::forward<F>(f)());
    }
  } else {
    using U = std::invoke_result_t<F, T&&>;
    if (!r) return Result<U>(std::unexpected(std::move(r.error())));
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(std::move(*r));
      return Result<U>();
    } else {
      return Result<U>(std::forward<F>(f)(std::move(*r)));
    }
  }
}

// Maps the error of r, leaving a success untouched.
template <typename T, typename F>
Result<T> map_error(Result<T>&& r, F&& f) {
  if (r) return std::move(r);
  return std::unexpected(std::forward<F>(f)(std::move(r.error())));
}

namespace detail {
template <typename T, typename E>
T take_value(std::expected<T, E>& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace detail

}  // namespace tovik

// TRY(expr) evaluates a Result; on failure returns its error from the enclosing function, otherwise yields the
// value. TRY_CTX(expr, "context") adds a context message on the way out. CO_TRY / CO_TRY_CTX are the coroutine
// twins (co_return). GNU statement expressions keep the call sites reading like the happy path.
//
// The error goes out as it is, of the checked result's own type: any std::expected works (an AuthResult in a
// coroutine answering an AuthResult), and the _CTX forms need an error with context(), i.e. an Error.
//
// In a coroutine, name an awaited result before checking it:
//     auto r = co_await f();
//     auto v = CO_TRY(std::move(r));            // or CO_TRY_CTX(std::move(r), "reading the list")
// CO_TRY(co_await f()) must not be written: g++ 12 accepts a co_await inside a statement expression, then
// stops with an internal compiler error when it generates the code. Pass the named result as std::move(r): the
// macro takes its operand by value, so a plain r would copy (and a move-only value would not compile).
#define TOVIK_TRY_IMPL(ret, expr, ...)                                \
  __extension__({                                                     \
    auto tovik_try_result_ = (expr);                                  \
    if (!tovik_try_result_) {                                         \
      auto tovik_try_error_ = std::move(tovik_try_result_.error());   \
      __VA_OPT__(tovik_try_error_.context(std::string(__VA_ARGS__));) \
      ret std::unexpected(std::move(tovik_try_error_));               \
    }                                                                 \
    ::tovik::detail::take_value(tovik_try_result_);                   \
  })

#define TRY(expr) TOVIK_TRY_IMPL(return, expr)
#define TRY_CTX(expr, ctx) TOVIK_TRY_IMPL(return, expr, ctx)
#define CO_TRY(expr) TOVIK_TRY_IMPL(co_return, expr)
#define CO_TRY_CTX(expr, ctx) TOVIK_TRY_IMPL(co_return, expr, ctx)

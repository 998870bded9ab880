// Structured logging: every event has a level, a target (the module path under "vantor_tovik_lib"), a message
// and named fields.
//
//   log::info("vantor_tovik_lib::gateway::supervisor", "gateway started", {{"pid", pid}, {"port", port}});
//   log::warn(kTarget, "config write failed (continuing)", {{"path", path}, {"error", err}});
//
// One process-wide logger, installed by init_logging(), applies a filter and writes each event as one line to a
// daily file in the log folder and to standard error. The calling thread only formats the line and queues it;
// one worker thread writes the file. The queue is bounded: when it is full, new lines are dropped and the
// caller never waits. Before init_logging() (or in a test without a logger) events go nowhere.
//
// Field values are views: strings, paths and errors are referred to, not copied, until the call returns, so
// pass them in the logging call itself. Strings print quoted; paths, errors and plain() text print as they are.
// Never log a secret whole: pass it through secret(), which shows its length and first characters only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// Text that prints as it is, without quotes (a URL, an error message held as a string).
struct Plain {
  std::string_view text;
};
inline Plain plain(std::string_view text) { return {text}; }

// A key, a token or a password: it prints as its length and no more than its first eight characters.
struct Secret {
  std::string_view key;
};
inline Secret secret(std::string_view key) { return {key}; }

// The printed form of a secret: at most its first eight characters (and never more than half of it), then
// "...", then its length, e.g. `sk-proj-...(51 chars)`.
std::string key_preview(std::string_view key);

// The value of one named field.
class Value {
 public:
  enum class Kind : std::uint8_t { text, plain, secret, error, i64, u64, f64, boolean };

  Value(const char* s) : kind_(Kind::text), sv_(s ? s : "") {}
  Value(std::string_view s) : kind_(Kind::text), sv_(s) {}
  Value(const std::string& s) : kind_(Kind::text), sv_(s) {}
  Value(Plain p) : kind_(Kind::plain), sv_(p.text) {}
  Value(Secret s) : kind_(Kind::secret), sv_(s.key) {}
  Value(const std::filesystem::path& p) : kind_(Kind::plain), sv_(p.native()) {}
  Value(const Error& e) : kind_(Kind::error), error_(&e) {}
  Value(bool b) : kind_(Kind::boolean), u64_(b ? 1 : 0) {}
  template <std::signed_integral T>
  Value(T v) : kind_(Kind::i64), i64_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::u64), u64_(v) {}
  template <std::floating_point T>
  Value(T v) : kind_(Kind::f64), f64_(v) {}

  // Appends the printed form: text quoted with escapes, the rest as it is.
  void append_to(std::string& out) const;

 private:
  Kind kind_;
  std::string_view sv_;
  union {
    const Error* error_;
    std::int64_t i64_;
    std::uint64_t u64_;
    double f64_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};
using Fields = std::initializer_list<Field>;

// Which events pass: a comma-separated list of directives. A bare level ("info") sets the level of every target;
// "target=level" sets it for that target and the targets below it ("a::b" is below "a"); a bare target passes
// all its events. Levels: trace, debug, info, warn, error, off (any case). The most specific target wins; an
// event no directive covers is dropped.
class Filter {
 public:
  // "info,vantor_tovik_lib=debug".
  static Filter default_filter();
  static Result<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;    // empty: every target
    std::uint8_t minimum;  // the least level that passes; 5 = off
  };
  std::vector<Directive> directives_;  // most specific first
  std::uint8_t least_ = 5;             // the least level any directive lets through
};

// The name of the environment variable that replaces the default filter.
inline constexpr const char* kFilterVariable = "VANTOR_TOVIK_LOG";
// The log folder override, also written for the children.
inline constexpr const char* kLogDirVariable = "VANTOR_TOVIK_LOG_DIR";

struct LoggerOptions {
  Filter filter = Filter::default_filter();
  // The folder of the daily files "<prefix>.YYYY-MM-DD" (UTC); none: no file output.
  std::optional<std::filesystem::path> file_dir;
  std::string file_prefix = "vantor-tovik";
  // Lines waiting for the worker; a line that finds the queue full is dropped.
  std::size_t queue_capacity = 128000;
  // The time stamped on each event and naming its daily file; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Where the standard-error output goes; -1: none.
  int stderr_fd = 2;
  // ANSI colours on the standard-error output (the file never has them).
  bool stderr_color = true;
  // Called by the worker before it writes each batch of lines it has taken off the queue. For tests.
  std::function<void()> before_write;
};

class Logger {
 public:
  // Starts the worker thread when there is a file output; fails when the thread cannot be started.
  static Result<std::unique_ptr<Logger>> create(LoggerOptions options);
  // Writes what is still queued, then stops the worker.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }
  // Formats the event on this thread; writes it to standard error and queues it for the file.
  void log(Level level, std::string_view target, std::string_view message, Fields fields = {});
  // Waits until every line queued so far has been written (or dropped because its file cannot be opened).
  void flush();

 private:
  explicit Logger(LoggerOptions options);
  struct Queue;
  void run_worker();

  LoggerOptions options_;
  std::unique_ptr<Queue> queue_;
};

// The process-wide logger, or null before one is installed.
Logger* default_logger();
// Installs the process-wide logger for the rest of the process. False (and the logger is discarded) when one is
// installed already.
bool install_default(std::unique_ptr<Logger> logger);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::error, target, message, fields);
}
// Waits until the process-wide logger has written every queued line.
void flush();

// The daily file name of the UTC date of `time`: "<prefix>.YYYY-MM-DD".
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

// A log file is read by our user alone: one that an earlier run left readable by others (group or world bits)
// is narrowed to the owner's bits. Our own files only; a failure leaves the file as it is.
void narrow_to_owner(int fd);

namespace detail {
// One event as a line (with its line break), as the file and standard error show it.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color);
}  // namespace detail

}  // namespace tovik::log

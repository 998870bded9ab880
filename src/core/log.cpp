/*
 * Formats log events as single lines and writes them to stderr at once and to dated files through
 * a background thread. An event passes the filter, is formatted in the caller's thread and is
 * queued under a mutex; the worker swaps out the whole queue and appends each line to the file of
 * its UTC day. Two counters, lines queued and lines finished, let a flush wait for what was
 * accepted before it. The free functions forward to one process-wide logger and do nothing until
 * one is installed.
 */
#include "core/log.h"

#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tovik::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::uint8_t kOff = 5;

// --- text helpers ---------------------------------------------------------------------------------------------

// Reads the code point at s[i] and moves i past it; false (i unchanged) when the bytes there are not UTF-8.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
  auto d = core::decode_utf8_at(s, i);
  if (!d) return false;
  cp = d->first;
  i += d->second;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Control characters are escaped so that an event always stays on one line; in quoted text, so are quotes
// and backslashes. Runs of characters that need nothing are copied whole.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  auto special = [quoted](unsigned char c) { return c < 0x20 || c == 0x7F || (quoted && (c == '"' || c == '\\')); };
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!special(c) || (!quoted && c == '\t')) continue;
    // run marks the first byte not yet copied. In a quoted text of a, a quote and b, the quote at
    // index 1 copies a and moves run to 2; the append after the loop copies b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        char buf[16];
        auto end = fmt::format_to(buf, "\\u{{{:x}}}", c);
        out.append(buf, end);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Appends `value` as exactly `width` decimal digits (value < 10^width).
void append_digits(std::string& out, std::uint64_t value, int width) {
  // Twenty digits hold any 64-bit value, so width must not exceed 20. Filling from the right
  // leaves leading zeros: 7 at width 2 gives 07.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// --- time -----------------------------------------------------------------------------------------------------

std::int64_t utc_day(Clock::time_point t) {
  // Rounding down, not towards zero, puts a time before 1970 in its own day: one second before the
  // epoch is day -1, not 0.
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

void append_date(std::string& out, std::int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
  }
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_timestamp(std::string& out, Clock::time_point t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  append_date(out, day.time_since_epoch().count());
  // The difference is never negative, because day was rounded down, and stays under 24 hours, so
  // the hour needs no remainder. 3,723,000,004 microseconds give 01:02:03.000004.
  auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - day).count());
  out += 'T';
  append_digits(out, us / 3'600'000'000, 2);
  out += ':';
  append_digits(out, us / 60'000'000 % 60, 2);
  out += ':';
  append_digits(out, us / 1'000'000 % 60, 2);
  out += '.';
  append_digits(out, us % 1'000'000, 6);
  out += 'Z';
}

// Makes the folder and its missing parents, each 0700: the logs are the user's alone.
void make_private_folders(const fs::path& dir) {
  fs::path at;
  // Parents come first: a, a/b, a/b/c. Failures are ignored, as a folder that already exists fails
  // too and keeps its mode; a real one shows when the file is opened again.
  for (const auto& part : dir) {
    at /= part;
    (void)::mkdir(at.c_str(), 0700);
  }
}

std::string daily_name(std::string_view prefix, std::int64_t day) {
  std::string name(prefix);
  name += '.';
  append_date(name, day);
  return name;
}

// --- filter ---------------------------------------------------------------------------------------------------

std::optional<std::uint8_t> parse_level(std::string_view s) {
  // The index is the level's number, in the order of level_name(), with off one above the highest
  // so that no event reaches it. Setting bit 0x20 makes WARN match warn.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(kNames); ++i) {
    if (s.size() == kNames[i].size() &&
        std::equal(s.begin(), s.end(), kNames[i].begin(), [](char a, char b) { return (a | 0x20) == b; }))
      return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// An empty directive covers every target. Otherwise the match must end at a whole path segment:
// net covers net and net::tcp, but not network.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// --- process-wide slots ---------------------------------------------------------------------------------------

std::atomic<Logger*> g_logger{nullptr};
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// --- values and lines -----------------------------------------------------------------------------------------

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<size_t>(level)];
}

std::string key_preview(std::string_view key) {
  // Count the characters, then show at most eight of them and never more than half.
  size_t count = 0;
  std::vector<size_t> ends;
  char32_t cp;
  for (size_t i = 0; i < key.size();) {
    if (!next_code_point(key, i, cp)) ++i;  // a stray byte counts as one character
    ends.push_back(i);
    ++count;
  }
  // Each entry of ends is the byte offset just past a character, so the cut never splits a
  // multi-byte one. A key of 5 characters shows 2, one of 40 shows 8, a single character none.
  size_t shown = std::min<size_t>(8, count / 2);
  std::string out;
  append_escaped(out, key.substr(0, shown == 0 ? 0 : ends[shown - 1]), true);
  fmt::format_to(std::back_inserter(out), "...({} chars)", count);
  return out;
}

// Text is quoted so that its end can be told; plain and error text is only kept on one line. A
// secret is written only as its key_preview().
void Value::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::text:
      out += '"';
      append_escaped(out, sv_, true);
      out += '"';
      break;
    case Kind::plain:
      append_escaped(out, sv_, false);
      break;
    case Kind::secret:
      out += key_preview(sv_);
      break;
    case Kind::error:
      append_escaped(out, error_->text(), false);
      break;
    case Kind::i64: {
      fmt::format_int digits(i64_);
      out.append(digits.data(), digits.size());
      break;
    }
    case Kind::u64: {
      fmt::format_int digits(u64_);
      out.append(digits.data(), digits.size());
      break;
    }
    case Kind::f64: {
      char buf[64];
      auto end = fmt::format_to_n(buf, sizeof buf, "{}", f64_).out;
      out.append(buf, end);
      break;
    }
    case Kind::boolean:
      out += u64_ ? "true" : "false";
      break;
  }
}

namespace detail {

// Without color, a line ends like "INFO net: ready n=5" after its timestamp. log() calls this a
// second time without color when stderr had it, so that the file gets no color codes.
std::string format_line(Clock::time_point time, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool color) {
  static constexpr std::string_view kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  constexpr std::string_view kDim = "\x1b[2m", kItalic = "\x1b[3m", kReset = "\x1b[0m";
  std::string out;
  out.reserve(96 + target.size() + message.size() + fields.size() * 24);
  if (color) out += kDim;
  append_timestamp(out, time);
  if (color) out += kReset;
  out += ' ';
  if (color) out += kColors[static_cast<size_t>(level)];
  std::string_view name = level_name(level);
  out.append(5 - name.size(), ' ');
  out += name;
  if (color) out += kReset;
  out += ' ';
  if (color) out += kDim;
  out += target;
  out += ':';
  if (color) out += kReset;
  out += ' ';
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    out += ' ';
    if (color) out += kItalic;
    out += f.name;
    if (color) {
      out += kReset;
      out += kDim;
    }
    out += '=';
    if (color) out += kReset;
    f.value.append_to(out);
  }
  out += '\n';
  return out;
}

}  // namespace detail

std::string daily_file_name(std::string_view prefix, Clock::time_point time) {
  return daily_name(prefix, utc_day(time));
}

// Narrows a file that already existed with wider permissions, such as 0644 to 0600, since the mode
// given to open() counts only on creation. Anything but a regular file of the effective user is
// left alone.
void narrow_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
}

// --- filter ---------------------------------------------------------------------------------------------------

Filter Filter::default_filter() { return *parse("info,vantor_tovik_lib=debug"); }

// A level alone sets the minimum for targets not named, a target alone admits everything from
// trace up, and target=level sets both. Empty pieces are skipped, but a spec with nothing else
// fails.
Result<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  auto add = [&](std::string target, std::uint8_t minimum) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    // A target given twice keeps one entry with the later level: info,warn leaves warn.
    if (same != filter.directives_.end()) same->minimum = minimum;
    else filter.directives_.push_back({std::move(target), minimum});
  };
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view directive = trim_ascii(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (directive.empty()) continue;
    size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        add("", *level);
      } else if (valid_target(directive)) {
        add(std::string(directive), 0);
      } else {
        return fail("invalid log filter directive `{}`: neither a level nor a target", directive);
      }
      continue;
    }
    std::string_view target = trim_ascii(directive.substr(0, eq));
    std::string_view level_text = trim_ascii(directive.substr(eq + 1));
    if (!valid_target(target)) return fail("invalid log filter directive `{}`: bad target `{}`", directive, target);
    auto level = parse_level(level_text);
    if (!level) return fail("invalid log filter directive `{}`: unknown level `{}`", directive, level_text);
    add(std::string(target), *level);
  }
  if (filter.directives_.empty()) return fail("empty log filter");
  // Longest target first, so enabled() can stop at its first match and get the most specific one;
  // the empty target of a bare level lands last.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : filter.directives_) filter.least_ = std::min(filter.least_, d.minimum);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto l = static_cast<std::uint8_t>(level);
  // least_ is no higher than any directive's minimum, so a level below it can be refused without a
  // search.
  if (l < least_) return false;
  // The first covering directive decides, even when it refuses. With info,net=debug a debug event
  // for net::tcp passes, while one for app falls to the bare info and is refused.
  for (const auto& d : directives_)
    if (covers(d.target, target)) return l >= d.minimum;
  return false;
}

// --- the logger -----------------------------------------------------------------------------------------------

struct Logger::Queue {
  struct Item {
    std::int64_t day;
    std::string line;
  };
  // Guards items, queued, written and stop.
  std::mutex mu;
  std::condition_variable work;  // items queued, or stop
  std::condition_variable done;  // a batch written
  std::vector<Item> items;
  std::uint64_t queued = 0;   // lines accepted so far
  std::uint64_t written = 0;  // lines the worker has finished with
  bool stop = false;
  std::thread worker;

  // Worker-only: the open daily file.
  int fd = -1;
  std::int64_t fd_day = 0;
};

namespace {
// One lock for all loggers, so that their lines do not mix when a write is taken in parts.
std::mutex g_stderr_mu;
}

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Logger>> Logger::create(LoggerOptions options) {
  std::unique_ptr<Logger> logger(new Logger(std::move(options)));
  if (logger->options_.file_dir) {
    logger->queue_ = std::make_unique<Queue>();
    logger->queue_->items.reserve(std::min<size_t>(logger->options_.queue_capacity, 1024));
    try {
      // The thread keeps a raw pointer to the logger, which stays valid when the unique_ptr moves
      // to the caller. queue_ must be set before the start, since the worker reads it at once.
      logger->queue_->worker = std::thread([raw = logger.get()] { raw->run_worker(); });
    } catch (const std::system_error& e) {
      // Without a queue the destructor returns early and does not join a thread that never
      // started.
      logger->queue_.reset();
      return fail("start the log writer thread: {}", e.what());
    }
  }
  return logger;
}

Logger::~Logger() {
  if (!queue_) return;
  {
    // stop is set under the lock so that the worker cannot miss it between checking and sleeping.
    // The worker drains the queue before it returns, and only after the join may its file be
    // closed from here.
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->work.notify_one();
  queue_->worker.join();
  if (queue_->fd >= 0) ::close(queue_->fd);
}

void Logger::log(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  // Read once, so that both copies of the line and the choice of file agree on the time.
  auto now = options_.clock ? options_.clock() : Clock::now();
  const bool to_stderr = options_.stderr_fd >= 0;
  std::string line = detail::format_line(now, level, target, message, fields, to_stderr && options_.stderr_color);
  if (to_stderr) {
    std::lock_guard lock(g_stderr_mu);
    write_all(options_.stderr_fd, line);
  }
  if (!queue_) return;
  if (to_stderr && options_.stderr_color) line = detail::format_line(now, level, target, message, fields, false);
  bool was_empty;
  {
    std::lock_guard lock(queue_->mu);
    // Only waiting lines count towards the limit, not the batch the worker has taken. A dropped
    // line is not added to queued, so flush() does not wait for it.
    if (queue_->items.size() >= options_.queue_capacity) return;  // full: the line is dropped
    was_empty = queue_->items.empty();
    queue_->items.push_back({utc_day(now), std::move(line)});
    ++queue_->queued;
  }
  // The worker sleeps only on an empty queue, so only the first line of a batch needs to wake it.
  if (was_empty) queue_->work.notify_one();
}

void Logger::flush() {
  if (!queue_) return;
  std::unique_lock lock(queue_->mu);
  // Lines queued after this point are not waited for, so steady logging cannot hold the caller
  // here. This must not run on the worker thread, as from before_write: written would never
  // advance.
  std::uint64_t target = queue_->queued;
  queue_->done.wait(lock, [&] { return queue_->written >= target; });
}

void Logger::run_worker() {
  Queue& q = *queue_;
  const fs::path& dir = *options_.file_dir;
  std::vector<Queue::Item> batch;
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(q.mu);
      q.work.wait(lock, [&] { return q.stop || !q.items.empty(); });
      if (q.items.empty()) return;  // stopping, and everything is written
      batch.swap(q.items);
    }
    if (options_.before_write) options_.before_write();
    // Lines of the same day go out in one write; a new day opens its own file.
    for (size_t i = 0; i < batch.size();) {
      std::int64_t day = batch[i].day;
      chunk.clear();
      for (; i < batch.size() && batch[i].day == day; ++i) chunk += batch[i].line;
      // The day may also go back: threads read the time before they take the lock, so lines around
      // midnight can be queued out of order. O_APPEND keeps what a reopened file holds.
      if (q.fd < 0 || q.fd_day != day) {
        if (q.fd >= 0) ::close(q.fd);
        fs::path file = dir / daily_name(options_.file_prefix, day);
        q.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (q.fd < 0 && errno == ENOENT) {
          make_private_folders(dir);
          q.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        }
        if (q.fd >= 0) narrow_to_owner(q.fd);
        q.fd_day = day;
      }
      // A file that cannot be opened loses these lines; the next batch tries again.
      if (q.fd >= 0) write_all(q.fd, chunk);
    }
    {
      std::lock_guard lock(q.mu);
      // Lines lost to a failed open or write count too; otherwise flush() would wait for them
      // forever.
      q.written += batch.size();
    }
    q.done.notify_all();
    batch.clear();
    // clear() keeps the capacity for reuse, so the room of a large burst is given back here.
    if (batch.capacity() > 4096) batch.shrink_to_fit();
  }
}

// --- the process-wide logger ----------------------------------------------------------------------------------

Logger* default_logger() { return g_logger.load(std::memory_order_acquire); }

// While one logger is installed, a further one is refused and destroyed, as its unique_ptr still
// owns it. The exchange publishes the finished logger to threads that load the pointer in
// default_logger().
bool install_default(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  logger.release();  // lives for the rest of the process
  return true;
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = default_logger();
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (Logger* logger = default_logger()) logger->log(level, target, message, fields);
}

// The installed logger is never destroyed, so call this before the process exits, or lines still
// queued may be lost.
void flush() {
  if (Logger* logger = default_logger()) logger->flush();
}

}  // namespace tovik::log

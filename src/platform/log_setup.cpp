#include "platform/log_setup.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/text.h"
#include "platform/known_folders.h"
#include "platform/private_dirs.h"

namespace tovik::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSetupTarget = "vantor_tovik_lib::logging";

std::atomic<const fs::path*> g_log_dir{nullptr};

}  // namespace

namespace detail {

Result<fs::path> resolve_log_dir(const Result<fs::path>& state_dir) {
  if (const char* v = std::getenv(kLogDirVariable); v != nullptr && core::valid_utf8(v)) {
    std::string_view trimmed = core::trim_white_space(v);
    if (!trimmed.empty()) return fs::path(trimmed);
  }
  if (state_dir) return *state_dir / "vantor-tovik" / "logs";
  auto temp = platform::private_temp_dir();
  if (!temp) return fail(std::move(temp.error()).context("no log folder"));
  return *temp / "vantor-tovik" / "logs";
}

}  // namespace detail

std::expected<void, int> create_log_dir(const fs::path& dir) {
  // The logs hold account ids, paths and the agents' output: only our user reads them. A folder named by the
  // variable may be one the user shares with others (or a system folder), so only the folders we make are
  // private there; our own default folder is narrowed too when an earlier run left it open.
  if (const char* v = std::getenv(kLogDirVariable); v != nullptr && !core::trim_white_space(v).empty())
    return platform::create_missing_private_dirs(dir);
  return platform::create_private_dirs(dir);
}

Result<fs::path> log_dir() { return detail::resolve_log_dir(platform::local_state_dir()); }

Result<fs::path> cached_log_dir() {
  if (const fs::path* dir = g_log_dir.load(std::memory_order_acquire)) return *dir;
  return log_dir();
}

void init_logging(std::optional<std::string_view> env) {
  static std::once_flag once;
  std::call_once(once, [env] {
    auto dir = log_dir();
    std::optional<std::string> folder_error;  // the folder could not be made: standard error only
    if (dir) {
      const fs::path* expected = nullptr;
      auto* slot = new fs::path(*dir);  // kept for the rest of the process
      if (!g_log_dir.compare_exchange_strong(expected, slot, std::memory_order_acq_rel)) delete slot;
      if (auto made = create_log_dir(*dir); !made)
        folder_error = std::error_code(made.error(), std::generic_category()).message();
      ::setenv(kLogDirVariable, dir->c_str(), 1);
    }

    LoggerOptions options;
    if (const char* spec = std::getenv(kFilterVariable); spec != nullptr && core::valid_utf8(spec)) {
      if (auto parsed = Filter::parse(spec)) options.filter = std::move(*parsed);
    }
    const char* no_color = std::getenv("NO_COLOR");
    options.stderr_color = no_color == nullptr || *no_color == '\0';
    if (dir && !folder_error) options.file_dir = *dir;

    auto logger = Logger::create(options);
    std::optional<Error> writer_error;
    if (!logger) {
      // Without the writer thread the events still reach standard error.
      writer_error = logger.error();
      options.file_dir.reset();
      logger = Logger::create(std::move(options));
    }
    if (logger) install_default(std::move(*logger));

    if (dir && env) info(kSetupTarget, "vantor-tovik logging initialized", {{"log_dir", *dir}, {"env", *env}});
    else if (dir) info(kSetupTarget, "vantor-tovik logging initialized", {{"log_dir", *dir}});
    else warn(kSetupTarget, "no log folder; logging to standard error only", {{"error", dir.error()}});
    if (folder_error)
      warn(kSetupTarget, "log folder cannot be made; logging to standard error only",
           {{"log_dir", *dir}, {"error", *folder_error}});
    if (writer_error)
      warn(kSetupTarget, "log file writer unavailable; logging to standard error only", {{"error", *writer_error}});
  });
}

}  // namespace tovik::log

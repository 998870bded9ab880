// Where the log files go and the one-time set-up of the process-wide logger.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace tovik::log {

// The log folder: $VANTOR_TOVIK_LOG_DIR when set, valid UTF-8 and not blank (trimmed of white space); else
// "vantor-tovik/logs" under the user's state folder ($XDG_STATE_HOME, else ~/.local/state), which the user can
// write and an update leaves alone, wherever the executable is installed; else, with no home folder,
// "vantor-tovik/logs" under the private temporary folder. Creates nothing of its own; fails only when it comes
// to the temporary folder and that is refused.
Result<std::filesystem::path> log_dir();
// The folder init_logging() settled on; before that, log_dir() afresh.
Result<std::filesystem::path> cached_log_dir();
// Creates the log folder and its missing parents, each made 0700. Our own default folder is narrowed to 0700
// when it is there already; a folder named by $VANTOR_TOVIK_LOG_DIR is left as it is. Answers the errno of a
// failure.
std::expected<void, int> create_log_dir(const std::filesystem::path& dir);

// Sets up logging once per process; later calls return at once. Resolves the log folder, creates it, writes it
// back to $VANTOR_TOVIK_LOG_DIR so that children inherit it, builds the filter from $VANTOR_TOVIK_LOG (the
// default filter when unset or invalid) and installs the logger, then logs "vantor-tovik logging initialized"
// with the folder and `env`, the running environment's name (left out when not given). Nothing here stops the
// start: when the folder cannot be resolved or made, one warning says so and the events go to standard error
// only.
void init_logging(std::optional<std::string_view> env = std::nullopt);

namespace detail {
// log_dir() with the user's state folder given (an error: there is none).
Result<std::filesystem::path> resolve_log_dir(const Result<std::filesystem::path>& state_dir);
}  // namespace detail

}  // namespace tovik::log

/*
 * Opens the log files that children write into and later reads back the last line a child left
 * there. child_stdio_from_log and child_stderr_from_log both go through open_child_log and turn
 * its error into a warning and an empty answer. The banner joins the writing and the reading half:
 * child_log_part_of has to be called after it is written and before the child writes, and
 * last_child_log_line then reads from that offset until the next banner.
 */
#include "platform/child_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/log_setup.h"

namespace tovik::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vantor_tovik_lib::logging";

// The name becomes part of a path: a slash could lead out of the log folder, and a NUL would end
// the path early at c_str().
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The leading line break ends a line that an earlier child left unfinished; without it the banner
// would be glued to that text and is_child_log_banner would not match.
std::string child_log_banner(std::string_view name, pid_t pid) {
  return fmt::format("\n===== {} spawn pid={} =====\n", name, pid);
}

bool is_child_log_banner(std::string_view line) { return line.starts_with("===== ") && line.ends_with(" ====="); }

Result<platform::UniqueFd> open_child_log(std::string_view name) {
  if (!plain_file_name(name)) return fail("invalid child log name \"{}\"", name);
  auto dir = cached_log_dir();
  if (!dir) return fail(std::move(dir.error()));
  if (auto made = create_log_dir(*dir); !made)
    return fail("create log folder {}: {}", dir->string(), std::strerror(made.error()));
  fs::path file = *dir / (std::string(name) + ".log");
  // With O_APPEND each write goes to the file's present end, so two runs of a child sharing the
  // file do not overwrite each other. The mode 0600 counts only when the file is created here.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail("open child log {}: {}", file.string(), std::strerror(errno));
  // A file an earlier run made readable by others is narrowed: it holds the child's output.
  narrow_to_owner(fd.get());
  // The banner is a courtesy: the file is used even when it cannot be written.
  std::string banner = child_log_banner(name, ::getpid());
  [[maybe_unused]] ssize_t n = ::write(fd.get(), banner.data(), banner.size());
  return fd;
}

ChildStdio child_stdio_from_log(std::string_view name) {
  auto file = open_child_log(name);
  if (!file) {
    warn(kTarget, "child log open failed; inheriting stdio", {{"error", file.error()}, {"name", name}});
    return {};
  }
  // The flag is set in the same step as the copy; a plain dup would leave the copy inheritable by
  // any process started on another thread in between.
  platform::UniqueFd copy(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    Error e(fmt::format("duplicate child log descriptor: {}", std::strerror(errno)));
    warn(kTarget, "child log clone failed; inheriting stdio", {{"error", e}, {"name", name}});
    // Leaving here also closes the descriptor that did open, so the child gets both streams from
    // the log or neither.
    return {};
  }
  return {std::move(*file), std::move(copy)};
}

std::optional<platform::UniqueFd> child_stderr_from_log(std::string_view name) {
  auto file = open_child_log(name);
  if (!file) {
    warn(kTarget, "child stderr log open failed", {{"error", file.error()}, {"name", name}});
    return std::nullopt;
  }
  return std::move(*file);
}

std::optional<ChildLogPart> child_log_part_of(int fd) {
  std::error_code ec;
  auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return ChildLogPart{std::move(path), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> last_child_log_line(const ChildLogPart& part) {
  // Only the first MiB from the offset on, and only up to the banner of the next child that writes into the
  // same file (a later start of the same child): what follows it is no longer this child's.
  constexpr std::uint64_t kRead = 1024 * 1024;
  constexpr std::size_t kLimit = 300;
  std::ifstream in(part.file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(part.offset));
  std::string text(kRead, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A read that meets the end of the file fails but still counts its bytes; the resize drops the
  // unused filler. An offset at or past the end leaves no text, and so no line.
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::optional<std::string_view> last;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further line break the whole remainder is taken, so an unfinished last line counts
    // too.
    std::string_view line = core::trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (is_child_log_banner(line)) break;
    if (!line.empty()) last = line;
  }
  if (!last) return std::nullopt;
  std::string out = core::valid_utf8(*last) ? std::string(*last) : core::utf8_lossy(*last);
  if (out.size() <= kLimit) return out;
  // Cut where the character the limit falls in starts.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80 && kLimit - cut < 3) --cut;
  // A three-byte character at bytes 299 to 301 moves the cut from 300 to 299. Three steps back are
  // enough, as a UTF-8 character has at most four bytes. The ellipsis adds three bytes beyond the
  // limit.
  out.resize(cut);
  return out + "\xE2\x80\xA6";  // U+2026
}

void log_runtime_layout(const fs::path& vantor_core_dir, const fs::path& python) {
  if (!enabled(Level::info, kTarget)) return;
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  std::error_code ec;
  bool core_exists = fs::is_directory(vantor_core_dir, ec);
  auto dir = cached_log_dir();
  // A log folder that cannot be determined is reported as its error in the same field, so the rest
  // of the layout is still logged.
  Value dir_value = dir ? Value(*dir) : Value(dir.error());
  info(kTarget, "runtime layout",
       {{"log_dir", dir_value},
        {"vantor_core_dir", vantor_core_dir},
        {"vantor_core_exists", core_exists},
        {"python", python},
        {"python_exists", is_file(python)},
        {"venv_python_exists", is_file(vantor_core_dir / ".venv" / "bin" / "python")},
        {"bundled_python_exists", is_file(vantor_core_dir / ".python" / "bin" / "python")}});
}

}  // namespace tovik::log

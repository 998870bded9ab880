#include "platform/child_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/log_setup.h"

namespace tovik::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vantor_tovik_lib::logging";

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string child_log_banner(std::string_view name, pid_t pid) {
  return fmt::format("\n===== {} spawn pid={} =====\n", name, pid);
}

bool is_child_log_banner(std::string_view line) { return line.starts_with("===== ") && line.ends_with(" ====="); }

Result<platform::UniqueFd> open_child_log(std::string_view name) {
  if (!plain_file_name(name)) return fail("invalid child log name \"{}\"", name);
  auto dir = cached_log_dir();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("create log folder {}: {}", dir->string(), ec.message());
  fs::path file = *dir / (std::string(name) + ".log");
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail("open child log {}: {}", file.string(), std::strerror(errno));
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
  platform::UniqueFd copy(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    Error e(fmt::format("duplicate child log descriptor: {}", std::strerror(errno)));
    warn(kTarget, "child log clone failed; inheriting stdio", {{"error", e}, {"name", name}});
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

void log_runtime_layout(const fs::path& vantor_core_dir, const fs::path& python) {
  if (!enabled(Level::info, kTarget)) return;
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  std::error_code ec;
  bool core_exists = fs::is_directory(vantor_core_dir, ec);
  auto dir = cached_log_dir();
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

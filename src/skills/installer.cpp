#include "skills/installer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "platform/process.h"
#include "skills/skill_env.h"
#include "state/environment.h"

namespace tovik::skills {

namespace fs = std::filesystem;

namespace {

// "pwsh" in the folders of PATH: the first regular file we may run.
std::optional<fs::path> find_pwsh() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / "pwsh";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// What one stream printed: its first `cap` bytes and how many more there were.
struct Captured {
  std::string kept;
  std::size_t cut = 0;

  void add(const char* data, std::size_t n, std::size_t cap) {
    std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
    std::size_t take = std::min(room, n);
    kept.append(data, take);
    cut += n - take;
  }
  // ", {name}: {text}" for a stream that printed more than white space, else nothing.
  std::string part(std::string_view name) const {
    std::string text(core::trim_white_space(core::utf8_lossy(kept)));
    if (text.empty() && cut == 0) return "";
    if (cut > 0) text += fmt::format("... ({} bytes cut)", cut);
    return fmt::format(", {}: {}", name, text);
  }
};

// The script's two output streams and what each printed.
struct Output {
  std::array<platform::UniqueFd, 2> fds;
  std::array<Captured, 2> text;
  std::size_t cap = 0;

  // One read from a stream that poll reported ready; its end closes it.
  Result<void> read_once(std::size_t i, std::array<char, 16384>& buf) {
    ssize_t n = ::read(fds[i].get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      return fail(platform::os_error_text(errno));
    }
    if (n == 0) fds[i].reset();
    else text[i].add(buf.data(), static_cast<std::size_t>(n), cap);
    return {};
  }

  // Takes what a stream holds now, without waiting for more: at most what was in it when called, so that a writer
  // that never stops cannot keep us here. True when the stream has ended (nobody holds it open any more).
  Result<bool> drain(std::size_t i, std::array<char, 16384>& buf) {
    platform::UniqueFd& fd = fds[i];
    if (!fd) return true;
    int held = 0;
    if (::ioctl(fd.get(), FIONREAD, &held) != 0) return fail(platform::os_error_text(errno));
    std::size_t budget = static_cast<std::size_t>(std::max(held, 0));
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(platform::os_error_text(errno));
      }
      // Still open with nothing in it, or written to since: someone holds it.
      if (ready == 0 || ((p.revents & POLLIN) != 0 && budget == 0)) return false;
      ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), std::max<std::size_t>(budget, 1)));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(platform::os_error_text(errno));
      }
      if (n == 0) {
        fd.reset();
        return true;
      }
      text[i].add(buf.data(), static_cast<std::size_t>(n), cap);
      budget -= std::min(budget, static_cast<std::size_t>(n));
    }
  }
};

enum class RunEnd { exited, timed_out };

// Reads the output while the script runs, until the script itself exits or the deadline passes. Output that ends
// early leaves the exit to wait for, under the same deadline.
Result<RunEnd> run_until_exit(platform::Child& child, Output& output, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 16384> buf{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return RunEnd::timed_out;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    std::array<pollfd, 3> fds{{{output.fds[0] ? output.fds[0].get() : -1, POLLIN, 0},
                               {output.fds[1] ? output.fds[1].get() : -1, POLLIN, 0},
                               {child.pidfd(), POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) TRY(output.read_once(i, buf));
    }
    // The pidfd turns readable when the script has exited; it stays unreaped, so its group's id stays its own.
    if (fds[2].revents != 0) return RunEnd::exited;
  }
}

// After the script has exited: what it printed is in the pipes already. A stream still held open after that is
// held by something the script started; that helper ends with the script's process group, and its output is not
// waited for.
Result<void> collect_after_exit(platform::Child& child, Output& output) {
  std::array<char, 16384> buf{};
  bool ended = true;
  for (std::size_t i = 0; i < 2; ++i) ended = TRY(output.drain(i, buf)) && ended;
  if (ended) return {};
  TRY(child.kill());
  for (std::size_t i = 0; i < 2; ++i) {
    (void)TRY(output.drain(i, buf));
    output.fds[i].reset();
  }
  return {};
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g}", d.count() / 1000.0); }

}  // namespace

Result<ConnectorSkillInstallResult> install_skill(const ConnectorSkillInstallInput& input,
                                                  const SkillInstallerSettings& settings) {
  const std::string type = TRY(normalize_connector_type(input.connector_type));
  const SkillDir dir = TRY(resolve_skill_dir(input.skill_install_path));
  const fs::path installer = dir.path / "install.ps1";
  const std::string installer_text = dir.display + "/install.ps1";
  struct stat st {};
  if (::stat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("connector skill installer not found: {}", installer_text);
  auto pwsh = find_pwsh();
  if (!pwsh) return fail("run {}: PowerShell (pwsh) is not installed", installer_text);

  const std::string home = state::tovik_home_dir().string();
  platform::Command cmd(*pwsh);
  cmd.args({"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", installer.string()})
      .current_dir(dir.path)
      .env("TOVIK_HOME", home)
      .env("VANTOR_HOME", home)
      .stdin_stream(platform::Stdio::null())
      .stdout_stream(platform::Stdio::piped())
      .stderr_stream(platform::Stdio::piped())
      .own_process_group()
      .kill_on_drop();
  auto run_error = [&](const Error& e) { return fail("run {}: {}", installer_text, e.text()); };
  auto spawned = platform::spawn(std::move(cmd));
  if (!spawned) return run_error(spawned.error());
  platform::Child child = std::move(*spawned);
  Output output;
  output.fds = {child.take_stdout(), child.take_stderr()};
  output.cap = settings.output_cap;

  // The limit covers the output and the exit together.
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  auto ended = run_until_exit(child, output, deadline);
  if (ended && *ended == RunEnd::exited) {
    if (auto collected = collect_after_exit(child, output); !collected) ended = std::unexpected(collected.error());
  }
  if (!ended || *ended == RunEnd::timed_out) {
    // The script and everything it started end together.
    (void)child.kill();
    (void)child.wait();
    if (!ended) return run_error(ended.error());
    return fail("run {}: timed out after {} s", installer_text, seconds_text(settings.time_limit));
  }
  auto status = child.wait();
  if (!status) return run_error(status.error());

  if (status->success()) {
    log::info(kConnectorCredentialsTarget, "connector skill installer executed",
              {{"connector_type", type}, {"skill_dir", dir.path}, {"installer", installer}});
    return ConnectorSkillInstallResult{type, dir.display, installer_text};
  }
  int code = status->code() ? *status->code() : 128 + status->signal().value_or(0);
  return fail("connector skill installer failed: {} (status: {}){}{}", installer_text, code,
              output.text[0].part("stdout"), output.text[1].part("stderr"));
}

}  // namespace tovik::skills

#include "skills/installer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

enum class ReadEnd { eof, timed_out };

// Reads both pipes until both end or the deadline passes.
Result<ReadEnd> read_both(platform::UniqueFd& out, platform::UniqueFd& err, Captured& out_text, Captured& err_text,
                          std::chrono::steady_clock::time_point deadline, std::size_t cap) {
  std::array<char, 16384> buf{};
  while (static_cast<bool>(out) || static_cast<bool>(err)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ReadEnd::timed_out;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    std::array<pollfd, 2> fds{
        {{static_cast<bool>(out) ? out.get() : -1, POLLIN, 0}, {static_cast<bool>(err) ? err.get() : -1, POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      platform::UniqueFd& fd = i == 0 ? out : err;
      Captured& text = i == 0 ? out_text : err_text;
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(platform::os_error_text(errno));
      }
      if (n == 0) fd.reset();
      else text.add(buf.data(), static_cast<std::size_t>(n), cap);
    }
  }
  return ReadEnd::eof;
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
  platform::UniqueFd out = child.take_stdout();
  platform::UniqueFd err = child.take_stderr();

  Captured out_text, err_text;
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  auto ended = read_both(out, err, out_text, err_text, deadline, settings.output_cap);
  if (!ended || *ended == ReadEnd::timed_out) {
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
  return fail("connector skill installer failed: {} (status: {}){}{}", installer_text, code, out_text.part("stdout"),
              err_text.part("stderr"));
}

}  // namespace tovik::skills

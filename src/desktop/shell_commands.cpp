/*
 * Serves page commands that reach the desktop: clipboard, opening and revealing paths, sound
 * settings, the build's architecture and the SOUL.md file. Paths from the page are normalized and
 * checked for existence before the opener sees them, and the opener is looked up on each call
 * because there may be none. Most of the work is done directly in the call; reading the
 * clipboard's file paths instead hops to the main thread and waits on a channel for the answer.
 */
#include "desktop/shell_commands.h"

#include <system_error>

#include "core/atomic_write.h"
#include "core/channel.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/user_path.h"
#include "shell/opener.h"
#include "state/environment.h"

namespace tovik::desktop {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kCommandsTarget = "vantor_tovik_lib::commands";

std::shared_ptr<shell::Opener> opener_of(shell::Shell& shell) { return shell.managed().get<shell::Opener>(); }

}  // namespace

// Chosen when the program is compiled, so it names the architecture of the build, which can differ
// from the machine's: an x86 build on a 64-bit system still answers "x86".
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
#error "unknown target architecture"
#endif
}

Result<std::filesystem::path> write_soul_md(const std::filesystem::path& home, std::string_view content) {
  std::error_code ec;
  // Metadata that cannot be read means the home is missing: create it with its parents.
  if (!std::filesystem::exists(home, ec) || ec) {
    ec.clear();
    std::filesystem::create_directories(home, ec);
    if (ec) return fail("failed to create Tovik home: {}", platform::os_error_text(ec.value()));
  }
  const auto target = home / "SOUL.md";
  core::AtomicWriteOptions options;
  auto written = core::atomic_write(target, content, options);
  if (!written) {
    // The stage only picks the wording, so that the user learns which step failed; the error
    // number gives the cause in each case.
    const auto& e = written.error();
    switch (e.stage) {
      case core::AtomicWriteError::Stage::CreateTemp:
        return fail("failed to create temp SOUL.md: {}", platform::os_error_text(e.error_number));
      case core::AtomicWriteError::Stage::WriteTemp:
        return fail("failed to write temp SOUL.md: {}", platform::os_error_text(e.error_number));
      case core::AtomicWriteError::Stage::Rename:
        return fail("failed to atomically replace SOUL.md: {}", platform::os_error_text(e.error_number));
    }
  }
  return target;
}

Result<ordered_json> write_clipboard_command(command::CommandCall& call) {
  auto text = TRY(call.args().get<std::string>("text"));
  if (auto placed = call.shell->write_clipboard(std::move(text)); !placed)
    return fail("clipboard set_text failed: {}", placed.error().text());
  return ordered_json(nullptr);
}

rt::Task<Result<ordered_json>> read_clipboard_file_paths_command(command::CommandCall& call) {
  using Paths = Result<std::vector<std::string>>;
  shell::Shell* shell = call.shell;
  auto [tx, rx] = rt::oneshot::channel<Paths>();
  // The job and the shell's callback share the one sender: a job the main loop drops unrun, or a callback the
  // shell drops uncalled, closes the channel, and the page is answered all the same.
  auto reply = std::make_shared<rt::oneshot::Sender<Paths>>(std::move(tx));
  // The lambda holds the plain shell pointer and a share of the sender, not the call or this
  // frame, and the callback takes its own share, so the sender outlives the job until the answer
  // comes.
  shell->post_main(
      [shell, reply] { shell->read_clipboard_file_paths([reply](Paths paths) { reply->send(std::move(paths)); }); });
  // This frame's share has to go before the wait: while it lived, the channel could not close, and
  // a dropped job or callback would leave recv() waiting forever.
  reply.reset();
  auto paths = co_await rx.recv();
  // Two layers of failure: the outer one means the channel closed with nothing sent, the inner one
  // is the clipboard's own error.
  if (!paths) co_return fail("read clipboard file paths: the clipboard gave no answer");
  if (!*paths) co_return fail("read clipboard file paths: {}", paths->error().text());
  co_return ordered_json(std::move(**paths));
}

Result<ordered_json> write_soul_md_command(command::CommandCall& call) {
  const auto content = TRY(call.args().get<std::string>("content"));
  const auto path = TRY(write_soul_md(state::tovik_home_dir(), content));
  log::info(kCommandsTarget, "SOUL.md written from onboarding", {{"path", path}, {"bytes", content.size()}});
  // The page names the folder SOUL.md went to, where the user can change or remove it.
  return ordered_json(path.string());
}

Result<ordered_json> app_arch_command(command::CommandCall&) { return ordered_json(std::string(build_arch())); }

Result<ordered_json> shell_show_item_in_folder_command(command::CommandCall& call) {
  const auto text = TRY(call.args().get<std::string>("path"));
  const std::string path = platform::normalize_user_path(text).string();
  if (path.empty()) return fail("reveal in dir: cannot make an empty path absolute");
  // The system reads a path only up to its first NUL, so "a\0b" would be looked up, and revealed,
  // as "a".
  if (path.find('\0') != std::string::npos) return fail("reveal in dir: strings passed to WinAPI cannot contain NULs");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return fail("reveal in dir: path doesn't exist");
  // A relative path is resolved against the current folder here, so the opener does not depend on
  // its own.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail("reveal in dir: {}", ec.message());
  auto opener = opener_of(*call.shell);
  if (!opener) return fail("reveal in dir: no opener is available");
  if (auto shown = opener->reveal_item(absolute); !shown) return fail("reveal in dir: {}", shown.error().text());
  return ordered_json(nullptr);
}

// Failures to find or open the path come back as text in a successful answer, and an empty string
// means it was opened. Only a missing or malformed argument fails the command itself.
Result<ordered_json> shell_open_path_command(command::CommandCall& call) {
  const auto text = TRY(call.args().get<std::string>("path"));
  const auto path = platform::normalize_user_path(text);
  std::error_code ec;
  // Only entries of the file system are opened: a web address is not found either.
  if (!std::filesystem::exists(path, ec) || ec) return ordered_json("File not found: " + path.string());
  auto opener = opener_of(*call.shell);
  if (!opener) return ordered_json(std::string("no opener is available"));
  if (auto opened = opener->open_path(path, std::nullopt); !opened) return ordered_json(opened.error().text());
  return ordered_json(std::string());
}

Result<ordered_json> shell_open_microphone_settings_command(command::CommandCall& call) {
  auto opener = opener_of(*call.shell);
  if (!opener) return fail("open microphone settings: no opener is available");
  // Tried in list order with three outcomes: an error ends the command, false moves on to the next
  // program, and true ends it with success. If the first gives false and the second true, the rest
  // are not tried.
  for (const auto id : kSoundSettingsApps) {
    auto launched = opener->launch_app(std::string(id));
    if (!launched) return fail("open microphone settings: {}", launched.error().text());
    if (*launched) return ordered_json(nullptr);
  }
  return fail("open microphone settings: no sound settings program is installed");
}

}  // namespace tovik::desktop

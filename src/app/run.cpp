#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "acp/client_slot.h"
#include "acp/start.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "children/job_object.h"
#include "context/asset_table.h"
#include "context/event_names.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/tray_menu.h"
#include "gateway/stop_all.h"
#include "platform/env_overlay.h"
#include "platform/install_layout.h"
#include "platform/known_folders.h"
#include "platform/log_setup.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "shell/gtk/end_requests.h"
#include "shell/gtk/gio_opener.h"
#include "shell/gtk/gtk_dialogs.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/web_engine_env.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"
#include "shell/updater_config.h"
#include "state/app_state.h"
#include "state/environment.h"
#include "state/windows.h"

namespace tovik::app {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  const ContextBuilder* build;
  std::shared_ptr<const context::AssetSource> assets;
  std::optional<context::ApplicationContext> result;
  std::string panic;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->build)(std::move(job->assets));
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

[[noreturn]] void die(const std::string& line, int status) {
  log::flush();  // what was logged before the failure reaches the log file
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// The program a restart runs, taken at start (restart_program_path): the installed program by the path it was
// started by, so that a restart after an update runs the version now installed under the process's own name.
std::filesystem::path& restart_program() {
  static std::filesystem::path program;
  return program;
}

// The folder the program was started in, as the user named it, taken at start: after an update "current" names
// another folder, so the same question asked at the restart would answer the old version's.
std::string& start_folder() {
  static std::string folder;
  return folder;
}

void note_restart_program() {
  const auto start = shell::current_start();
  start_folder() = start.cwd;
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || start.argv.empty()) return;
  const char* search_path = std::getenv("PATH");
  restart_program() =
      platform::restart_program_path(start.argv.front(), search_path ? search_path : "", start.cwd, executable);
}

[[noreturn]] void restart_process(const shell::DeepLinks& links) {
  auto args = links.restart_argv(shell::current_start().argv);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program starts again from the environment this one was given, without what this one set for its engine.
  auto entries = platform::environment_for_exec();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program starts again in the folder the user started it in, as named then: through "current" that is the
  // version now installed, where the version folder this one runs in may be gone after an update.
  // A folder that is gone leaves the program where it is.
  if (const auto& folder = start_folder(); !folder.empty() && ::chdir(folder.c_str()) != 0) errno = 0;
  const auto& program = restart_program();
  if (!program.empty() && ::access(program.c_str(), X_OK) == 0) ::execve(program.c_str(), argv.data(), envp.data());
  // The file we run from is what is left when the installed path no longer leads to a program.
  ::execve("/proc/self/exe", argv.data(), envp.data());
  die(std::string("restart failed: ") + std::strerror(errno), 1);
}

}  // namespace

Result<context::ApplicationContext> build_context_on_thread(const ContextBuilder& build,
                                                            std::shared_ptr<const context::AssetSource> assets) {
  ContextJob job{&build, std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack: {}", std::strerror(rc));
  pthread_setname_np(thread, "gen-ctx-create");
  pthread_join(thread, nullptr);
  if (!job.result) return fail("generated context panicked during creation: {}", job.panic);
  return std::move(*job.result);
}

void run() { run_with(context::build_application_context); }

namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::app::run";
// Set by the per-user installer on the version it starts again after an update it could not install.
constexpr const char* kUpdateFailureVariable = "TOVIK_UPDATE_FAILURE";

// The single-instance guard: answers the guard of the first instance; a second start hands itself over and ends
// here with status 0.
std::unique_ptr<shell::SingleInstance> guard_single_instance(const std::string& identifier) {
  auto folder = platform::private_temp_dir();
  if (!folder) {
    log::warn(kTarget, "single-instance guard unavailable (continuing)", {{"error", folder.error()}});
    return nullptr;
  }
  auto guard = shell::SingleInstance::acquire(*folder, identifier);
  if (!guard) {
    log::warn(kTarget, "single-instance guard unavailable (continuing)", {{"error", guard.error()}});
    return nullptr;
  }
  if ((*guard)->role() == shell::SingleInstance::Role::First) return std::move(*guard);
  auto handed = (*guard)->forward(shell::current_start());
  if (!handed) die("error: another instance is running but did not answer: " + handed.error().text(), 1);
  log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::shared_ptr<shell::Plugins> build_plugins(const context::ApplicationConfig& config) {
  auto plugins = std::make_shared<shell::Plugins>();
  plugins->opener = std::make_shared<shell::GioOpener>();
  plugins->dialogs = std::make_shared<shell::GtkDialogs>();
  plugins->stores =
      std::make_shared<shell::StoreRegistry>([identifier = config.identifier]() -> Result<std::filesystem::path> {
        return TRY(platform::roaming_data_dir()) / identifier;
      });
  plugins->app_version = config.version;
  auto links = config.plugins.find("deep-link");
  plugins->deep_links = std::make_shared<shell::DeepLinks>(
      links == config.plugins.end() ? std::vector<std::string>{} : shell::deep_link_schemes(links->second));
  return plugins;
}

// The updater's settings from the built-in configuration: its public key checks every installer the update
// commands download. The page updates through those commands only, so the updater has no page commands of its own.
std::optional<shell::UpdaterConfig> read_updater_settings(const context::ApplicationConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return std::nullopt;
  auto updater = shell::UpdaterConfig::read(it->second);
  if (!updater) die("error: failed to build the application: updater: " + updater.error().text(), 101);
  return std::move(*updater);
}

// Stops every child before the process is replaced; holds the calling (main) thread until they are stopped.
void stop_children_before_restart(shell::Shell& shell) {
  auto state = shell.managed().get<state::AppState>();
  if (!state) return;
  std::promise<void> done;
  auto stopped = done.get_future();
  rt::spawn([](shell::Shell& s, std::shared_ptr<state::AppState> st, std::promise<void>& p) -> rt::Task<void> {
    co_await gateway::stop_all_children(s, std::move(st));
    p.set_value();
  }(shell, std::move(state), done));
  stopped.wait();
}

// Ends the chat agent before the process goes, whatever ended the loop: the agent runs outside the job, so nothing
// else would end it, nor what it started, once we have gone (the tray's quit has ended it already; then this finds
// nothing to do). Holds the calling (main) thread for at most the end's intervals.
void end_chat_agent_before_exit(shell::Shell& shell) {
  auto state = shell.managed().get<state::AppState>();
  if (!state) return;
  std::promise<void> done;
  auto ended = done.get_future();
  rt::spawn([](shell::Shell& s, std::shared_ptr<state::AppState> st, std::promise<void>& p) -> rt::Task<void> {
    co_await acp::stop_acp_adapter(s, *st);
    p.set_value();
  }(shell, std::move(state), done));
  ended.wait();
}

// Ended from outside (the session's end, `kill`, Ctrl+C, a closed terminal) the program takes the tray's way out:
// its children are stopped, then it exits. The loss of the display takes the same stop, holding the main thread
// (which has nothing left to draw), then exits with status 1.
void watch_end_requests(shell::Shell& shell, shell::SingleInstance* guard) {
  shell::handle_end_requests(
      [&shell](std::string_view signal) {
        log::info(kTarget, "asked to end", {{"signal", std::string(signal)}});
        desktop::quit_application(shell);
      },
      [&shell, guard] {
        log::warn(kTarget, "the display was lost; stopping the children before exiting");
        desktop::quit_application_and_wait(shell);
        if (guard) guard->release();
        log::flush();
        std::fflush(nullptr);
      });
}

// The setting VANTOR_TOVIK_AGENT_STOP_GRACE_MS: how long the chat agent is given to end after its input closes, and
// again after SIGTERM, before it is killed (5 s and 2 s when not set). The end-to-end tests shorten them.
std::optional<acp::AcpStartOptions> agent_start_options_from_environment() {
  constexpr const char* kVariable = "VANTOR_TOVIK_AGENT_STOP_GRACE_MS";
  const char* value = std::getenv(kVariable);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(value, &end, 10);
  constexpr long long kHour = 3'600'000;
  if (errno != 0 || end == value || *end != '\0' || ms < 0 || ms > kHour) {
    log::warn(kTarget, "ignoring a setting that is not a number of milliseconds up to an hour", {{"name", kVariable}});
    return std::nullopt;
  }
  acp::AcpStartOptions options;
  options.client.terminate_after = std::chrono::milliseconds(ms);
  options.client.kill_after = std::chrono::milliseconds(ms);
  return options;
}

// The desktop starts the program with a link as its one argument when no instance runs yet: that link takes the
// way of a second start's, once the main page listens for links (before, the page would miss its event).
void hand_over_own_link(shell::Shell& shell, std::shared_ptr<shell::DeepLinks> links) {
  auto argv = shell::current_start().argv;
  if (!links->carries_link(argv)) return;
  shell.listeners().when_listening(state::kMainWindow, context::kDeepLinkReceivedEvent,
                                   [s = &shell, links = std::move(links), argv = std::move(argv)] {
                                     s->post_main([s, links, argv] {
                                       links->handle_start(argv, *s);
                                       links->own_link_handled();
                                     });
                                   });
}

// The sentence a failed update's installer leaves for the version it started again, shown once: taken out of the
// environment so that neither a restart nor a child sees it again.
std::optional<std::string> take_update_failure() {
  const char* value = std::getenv(kUpdateFailureVariable);
  if (!value) return std::nullopt;
  std::string text = core::utf8_lossy(value);
  ::unsetenv(kUpdateFailureVariable);
  if (core::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

void show_update_failure(shell::Shell& shell, std::shared_ptr<shell::Dialogs> dialogs, const std::string& text) {
  log::warn(kTarget, "the update could not be installed", {{"message", text}});
  if (!dialogs) return;
  shell.post_main([dialogs = std::move(dialogs), text] {
    shell::MessageDialogOptions options;
    options.message = text;
    options.title = "Tovik";
    options.kind = "warning";
    options.parent_window = state::kMainWindow;
    dialogs->message(std::move(options), [](bool) {});
  });
}

// The web views keep their data in a folder named after the program; runs started through the Debian package's
// "tovik" link used to name it so. Such a folder becomes the one every installation now uses, unless that is there.
void move_lowercase_web_data() {
  auto data = platform::local_data_dir();
  if (!data) return;
  const auto from = *data / "tovik";
  const auto to = *data / shell::kProgramName;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(from, ec)) ||
      std::filesystem::exists(std::filesystem::symlink_status(to, ec)))
    return;
  if (::rename(from.c_str(), to.c_str()) == 0)
    log::info(kTarget, "moved the web views' data folder", {{"from", from}, {"to", to}});
  else
    log::warn(kTarget, "moving the web views' data folder failed (continuing)",
              {{"from", from}, {"error", platform::os_error_text(errno)}});
}

}  // namespace

void run_with(const ContextBuilder& build) {
  // Before any thread starts: the environment is changed here only.
  const auto update_failure = take_update_failure();
  shell::set_web_engine_environment();
  note_restart_program();
  log::init_logging(state::app_env_name(state::app_env()));  // once per process, before anything else
  platform::ignore_sigpipe();
  // A run out of descriptors would fail sign-ins, children and files alike: take all the system allows.
  if (auto files = platform::raise_open_file_limit(); !files)
    log::warn(kTarget, "open file limit not raised (continuing)", {{"error", files.error()}});
  auto assets = std::make_shared<context::EmbeddedAssets>(context::embedded_asset_table());
  auto ctx = build_context_on_thread(build, std::move(assets));
  if (!ctx) die("error: " + ctx.error().text(), 101);

  auto guard = guard_single_instance(ctx->config.identifier);
  auto plugins = build_plugins(ctx->config);
  auto updater = read_updater_settings(ctx->config);

  shell::ShellHooks hooks;
  hooks.on_window_event = on_window_event;
  hooks.dispatcher = invoke_handler;
  hooks.setup = [stores = plugins->stores, opener = plugins->opener, updater = std::move(updater),
                 version = plugins->app_version, links = plugins->deep_links](shell::Shell& s) {
    s.managed().manage(opener);  // the sign-in opens the consent page with it
    // The update commands check installers against its public key.
    if (updater) s.managed().manage(std::make_shared<shell::UpdaterConfig>(*updater));
    if (auto options = agent_start_options_from_environment())
      s.managed().manage(std::make_shared<acp::AcpStartOptions>(*options));
    return setup_app(s, stores, links, version);
  };
  shell::register_plugin_commands(hooks.plugins, plugins);
  move_lowercase_web_data();
  auto shell = shell::GtkShell::build(*ctx, std::move(hooks));
  if (!shell) die("error: failed to build the application: " + shell.error().text(), 101);

  if (guard) {
    shell::Shell* s = shell->get();
    auto listening = guard->listen([s, plugins](shell::SecondStart start) {
      s->post_main([s, plugins, start = std::move(start)] {
        log::info(kTarget, "second start", {{"args", static_cast<std::int64_t>(start.argv.size())}});
        plugins->deep_links->handle_start(start.argv, *s);
        state::show_main_window(*s);
      });
    });
    if (!listening) log::warn(kTarget, "single-instance listener failed (continuing)", {{"error", listening.error()}});
  }
  watch_end_requests(**shell, guard.get());
  hand_over_own_link(**shell, plugins->deep_links);
  if (update_failure) show_update_failure(**shell, plugins->dialogs, *update_failure);

  int code = (*shell)->run();
  bool restart = (*shell)->restart_requested();
  if (restart) stop_children_before_restart(**shell);
  else end_chat_agent_before_exit(**shell);
  if (guard) guard->release();
  log::flush();
  // The web views' processes (and any other child left) end now: the new image would never reap them.
  if (restart) platform::end_own_children(std::chrono::seconds(2));
  if (restart) restart_process(*plugins->deep_links);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tovik::app

#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/windows.h"
#include "core/log.h"
#include "context/asset_table.h"
#include "shell/gtk/gtk_shell.h"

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
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// The command line of this process, for a restart.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

[[noreturn]] void restart_process() {
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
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

void run_with(const ContextBuilder& build) {
  log::init_logging();  // once per process, before anything else
  auto assets = std::make_shared<context::EmbeddedAssets>(context::embedded_asset_table());
  auto ctx = build_context_on_thread(build, std::move(assets));
  if (!ctx) die("error: " + ctx.error().text(), 101);

  shell::ShellHooks hooks;
  hooks.on_window_event = on_window_event;
  hooks.dispatcher = invoke_handler;
  auto shell = shell::GtkShell::build(*ctx, std::move(hooks));
  if (!shell) die("error: failed to build the application: " + shell.error().text(), 101);

  int code = (*shell)->run();
  bool restart = (*shell)->restart_requested();
  if (restart) restart_process();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tovik::app

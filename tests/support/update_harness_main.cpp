// Plays the application for the installer hand-over: the in-memory shell with the application's dispatcher, the
// stand-in gateway running (its pid handed to the installer as TOVIK_TEST_GATEWAY_PID), the test key as the
// updater's key. Then, with "download URL", downloads and checks an installer and hands over to the answered path;
// with "path PATH", hands over to PATH as it stands. On success the process ends inside the command with exit code
// 0; a failed hand-over prints "answer <text>" and exits 2.
//
// Usage: tovik_update_harness TEMP CORE PUBKEY_FILE download|path URL|PATH
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "children/job_object.h"
#include "core/base64.h"
#include "gateway/commands.h"
#include "platform/job_keeper.h"
#include "platform/process.h"
#include "shell/headless/headless_shell.h"
#include "shell/updater_config.h"
#include "state/app_state.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/page_call.h"
#include "update/commands.h"

int main(int argc, char** argv) {
  using namespace tovik;
  namespace fs = std::filesystem;
  if (argc != 6) return 3;
  const fs::path temp = argv[1];
  const fs::path core = argv[2];
  const std::string mode = argv[4];
  std::string target = argv[5];
  // As the program's main does: the job's keeper ends the gateway once the process has gone.
  platform::start_under_keeper(TOVIK_KEEPER_BIN);
  platform::ignore_sigpipe();
  if (!children::init_job_object()) return 4;

  shell::HeadlessShell shell;
  shell.add_window("main", true);
  auto runtime = std::make_shared<rt::Runtime>();
  shell.managed().manage(runtime);
  // Made after the shell, so gone before it: the runtime stops on every way out before the shell goes, as its
  // workers (the gateway's monitor) may still be emitting into it.
  struct StopFirst {
    std::shared_ptr<rt::Runtime> runtime;
    ~StopFirst() { runtime->shutdown(); }
  } stop_first{runtime};
  shell.managed().manage(
      std::make_shared<state::AppState>(temp, core, temp / "sales", temp / "db", "key", std::nullopt));
  auto gateway = std::make_shared<gateway::GatewayCommandSettings>();
  gateway->gateway.port = testing::free_port();
  shell.managed().manage(gateway);
  auto settings = std::make_shared<update::UpdateSettings>();
  settings->download_dir = temp;
  shell.managed().manage(settings);
  auto updater = std::make_shared<shell::UpdaterConfig>();
  updater->pubkey = core::base64_encode(testing::slurp(argv[3]));
  shell.managed().manage(updater);
  shell.set_dispatcher(app::invoke_handler);

  auto started = testing::page_call(shell, "gateway_start");
  if (!started) {
    std::printf("gateway_start failed: %s\n", started.error().text().c_str());
    return 5;
  }
  // The gateway records its pid once it runs; the start may answer before that.
  std::vector<std::string> launches;
  if (!testing::eventually([&] {
        launches = testing::lines_of(testing::slurp(core / "launches.log"));
        return !launches.empty();
      }))
    return 6;
  ::setenv("TOVIK_TEST_GATEWAY_PID", launches.back().c_str(), 1);

  if (mode == "download") {
    auto got = testing::page_call(shell, "download_update_file", {{"url", target}});
    if (!got) {
      std::printf("download failed: %s\n", got.error().text().c_str());
      return 7;
    }
    target = (*got)["filePath"].get<std::string>();
  }
  auto answer = testing::page_call(shell, "quit_and_install_update", {{"path", target}});
  std::printf("answer %s\n", answer ? answer->dump().c_str() : answer.error().text().c_str());
  return 2;
}

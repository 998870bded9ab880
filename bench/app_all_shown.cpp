// The application as it is, with its three windows all shown at creation: the memory figure "all three shown" of
// bench/start_memory.py. Everything else (entry routine, set-up, commands, the embedded page) is the program's own.
#include "app/run.h"
#include "context/app_config.h"

int main() {
  tovik::app::run_with([](std::shared_ptr<const tovik::context::AssetSource> assets) {
    auto ctx = tovik::context::build_application_context(std::move(assets));
    for (auto& window : ctx.config.app.windows) window.visible = true;
    return ctx;
  });
}

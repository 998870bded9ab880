#include "shell/gtk/web_engine_env.h"

#include "platform/env_overlay.h"

namespace tovik::shell {

void set_web_engine_environment() {
  // The script engine's optimising compiler stays off (its top tier needs it, so it is off too); the engine's
  // interpreter and its first compiler run the page. While a first answer streams into a page, the optimising
  // compiler compiled the page's code on three threads of their own, which together took as much CPU as the page's
  // thread itself; with the CPUs busy elsewhere they took the page's share, and keys waited over 100 ms in most
  // runs. The page's own code runs slower without it (a 10 MB answer's page thread ran 2.9 s instead of 2.0 s under
  // the same load), which the page spreads over its frames.
  platform::set_own_env("JSC_useDFGJIT", "false");
}

}  // namespace tovik::shell

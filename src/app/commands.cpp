#include "app/commands.h"

#include <array>
#include <string_view>

namespace tovik::app {
namespace {

using Handler = void (*)(shell::Shell&, shell::Invocation&, shell::Responder&);

// The operating system the page runs on, in the page's own naming.
void app_platform(shell::Shell&, shell::Invocation&, shell::Responder& r) { r.resolve("linux"); }

struct Command {
  std::string_view name;
  Handler handler;
};

constexpr std::array kCommands = {
    Command{"app_platform", app_platform},
};

}  // namespace

void invoke_handler(shell::Shell& shell, shell::Invocation inv, shell::Responder responder) {
  for (const auto& c : kCommands) {
    if (c.name == inv.command) {
      c.handler(shell, inv, responder);
      return;
    }
  }
  responder.reject("Command " + inv.command + " not found");
}

}  // namespace tovik::app

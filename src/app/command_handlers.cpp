#include "app/command_handlers.h"

#include <array>

#include "app/inline_commands.h"

namespace tovik::app {
namespace {

const std::array kBuilt = {
    std::pair<std::string_view, CommandHandler>{"app_platform", {app_platform, nullptr}},
};

}  // namespace

std::span<const std::pair<std::string_view, CommandHandler>> built_command_handlers() { return kBuilt; }

}  // namespace tovik::app

// The commands that are built, by name. Every other command of the table answers "not available yet".
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "app/commands.h"

namespace tovik::app {

std::span<const std::pair<std::string_view, CommandHandler>> built_command_handlers();

}  // namespace tovik::app

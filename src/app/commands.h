// The command dispatcher: matches a page's call by exact name and runs its handler.
#pragma once

#include "shell/shell.h"

namespace tovik::app {

// Answers "Command {} not found" for a name it does not know.
void invoke_handler(shell::Shell& shell, shell::Invocation inv, shell::Responder responder);

}  // namespace tovik::app

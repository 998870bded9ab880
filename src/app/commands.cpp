/*
 * Runs the command a page call names and sends back its answer. Unknown names are rejected at
 * once, synchronous handlers run in place, and asynchronous ones are spawned on the runtime. Both
 * kinds of result pass through answer_of before the responder.
 */
#include "app/commands.h"

#include <variant>

namespace tovik::app {
namespace {

// Takes its parameters by value: the coroutine can outlive invoke_handler, and references to that
// function's locals would dangle.
rt::Task<void> run_async_command(AsyncCommand fn, CommandCall call, shell::Responder responder) {
  Result<nlohmann::ordered_json> result = fail("command task ended without an answer");
  try {
    result = co_await fn(call);
  } catch (const std::exception& e) {
    result = fail("{}", e.what());
  }
  responder.respond(answer_of(std::move(result)));
}

rt::Runtime& command_runtime(shell::Shell& shell) {
  if (auto managed = shell.managed().get<rt::Runtime>()) return *managed;
  return rt::Runtime::global();
}

}  // namespace

// Serializes the value once as a trial, because dump throws on strings that are not valid UTF-8;
// such a result becomes an ordinary failure.
Result<nlohmann::ordered_json> answer_of(Result<nlohmann::ordered_json> result) {
  if (!result) return result;
  try {
    (void)result->dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.type_error.316] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what = what.substr(close + 2);
    return fail(std::move(what));
  }
  return result;
}

void invoke_handler(shell::Shell& shell, shell::Invocation inv, shell::Responder responder) {
  const Command* command = find_command(inv.command);
  if (!command) {
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  CommandCall call{&shell, std::move(inv), command};
  if (const auto* sync = std::get_if<SyncCommand>(&command->handler)) {
    responder.respond(answer_of((*sync)(call)));
    return;
  }
  command_runtime(shell).spawn(
      run_async_command(std::get<AsyncCommand>(command->handler), std::move(call), std::move(responder)));
}

}  // namespace tovik::app

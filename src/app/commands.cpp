#include "app/commands.h"

#include <array>

#include "app/command_handlers.h"

namespace tovik::app {
namespace {

Result<nlohmann::ordered_json> not_available(CommandCall& call) {
  TRY(call.args().read_all(*call.spec));
  return fail("not available yet: {}", call.spec->name);
}

rt::Task<Result<nlohmann::ordered_json>> not_available_async(CommandCall& call) { co_return not_available(call); }

// Handlers by the command's index in the table; built once.
const std::array<CommandHandler, kCommandCount>& handler_table() {
  static const auto table = [] {
    std::array<CommandHandler, kCommandCount> t{};
    auto specs = command_specs();
    for (size_t i = 0; i < specs.size(); ++i)
      t[i] = specs[i].mode == CommandMode::Sync ? CommandHandler{not_available, nullptr}
                                                : CommandHandler{nullptr, not_available_async};
    for (const auto& [name, handler] : built_command_handlers()) {
      const CommandSpec* spec = find_command(name);
      if (spec) t[static_cast<size_t>(spec - specs.data())] = handler;
    }
    return t;
  }();
  return table;
}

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

CommandHandler handler_for(const CommandSpec& spec) {
  return handler_table()[static_cast<size_t>(&spec - command_specs().data())];
}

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
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) {
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  CommandHandler handler = handler_for(*spec);
  CommandCall call{&shell, std::move(inv), spec};
  if (spec->mode == CommandMode::Sync) {
    responder.respond(answer_of(handler.sync(call)));
    return;
  }
  command_runtime(shell).spawn(run_async_command(handler.async, std::move(call), std::move(responder)));
}

}  // namespace tovik::app

#include "connectors/commands.h"

#include <exception>
#include <string>

#include "connectors/credential_files.h"

namespace tovik::connectors {
namespace {

// The argument under key; a missing one is answered as the argument error it is.
template <typename T>
Result<T> argument(const command::CommandArgs& args, std::string_view key) {
  auto value = args.get<T>(key);
  if (!value && value.error().text().starts_with("command "))
    return fail("invalid args `{}` for command `{}`: {}", key, args.command(), value.error().text());
  return value;
}

// Runs work on the blocking pool; a task that does not complete is answered "{what} task join error: {why}".
template <typename F>
rt::Task<Result<nlohmann::ordered_json>> on_blocking_pool(std::string_view what, F work) {
  std::exception_ptr failure;
  std::optional<Result<nlohmann::ordered_json>> answer;
  try {
    // The task is made first and then awaited: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto task = rt::run_blocking([work = std::move(work)]() mutable -> Result<nlohmann::ordered_json> {
      auto done = TRY(work());
      return json::to_json(done);
    });
    auto result = co_await std::move(task);
    answer = std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return fail("{} task join error: {}", what, rt::describe_exception(failure));
  co_return std::move(*answer);
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> sync_connector_credentials_command(command::CommandCall& call) {
  auto payload = CO_TRY(argument<ConnectorCredentialSyncInput>(call.args(), "payload"));
  auto task = on_blocking_pool("sync connector credentials", [payload = std::move(payload)]() mutable {
    return sync_credentials_locally(std::move(payload));
  });
  co_return co_await std::move(task);
}

rt::Task<Result<nlohmann::ordered_json>> clear_connector_credentials_command(command::CommandCall& call) {
  auto payload = CO_TRY(argument<ConnectorCredentialClearInput>(call.args(), "payload"));
  auto task = on_blocking_pool("clear connector credentials",
                               [type = std::move(payload.connector_type)] { return clear_local_credentials(type); });
  co_return co_await std::move(task);
}

rt::Task<Result<nlohmann::ordered_json>> get_connector_credentials_local_state_command(command::CommandCall& call) {
  auto type = CO_TRY(argument<std::string>(call.args(), "connectorType"));
  auto task = on_blocking_pool("get connector credential state",
                               [type = std::move(type)] { return local_credential_state(type); });
  co_return co_await std::move(task);
}

}  // namespace tovik::connectors

/*
 * Fetches a connector's credentials from the backend with the signed-in user's token and has them
 * written to local files. The fetch runs in strict order: normalize the type, read the user, send
 * the request, check the status, parse the reply, write the files; a failure at one step ends it
 * before the next. A second coroutine wraps this for deep links: it logs the outcome instead of
 * returning it, and tells the page when the only thing lacking was a signed-in user.
 */
#include "connectors/backend_sync.h"

#include <fmt/format.h>

#include "connectors/credential_files.h"
#include "context/event_names.h"
#include "core/log.h"
#include "state/windows.h"

namespace tovik::connectors {
namespace {

constexpr std::string_view kTaskTarget = "vantor_tovik_lib";
constexpr std::string_view kTarget = "vantor_tovik_lib::connector_credentials";

std::string or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

}  // namespace

// The type is put into the path as given, so it has to come from normalize_connector_type, as it
// does in the caller below.
std::string credential_sync_path(std::string_view normalized_type) {
  return fmt::format("/api/integration/connectors/{}/credentials/sync", normalized_type);
}

std::string sync_context_body(const ManagedConnectorSyncContext& context) { return json::write_json(context); }

// This text is also a signal: managed_connector_sync_task recognizes a missing sign-in by
// comparing the error's message with it. Both sides must build it here from the same normalized
// type, or the page is no longer told.
std::string sign_in_required_text(std::string_view normalized_type) {
  return fmt::format("connector {} sync requires an authenticated Tovik session", normalized_type);
}

// Parameters are taken by value so that the coroutine owns them while it is suspended. A null
// client selects the request overload that takes none.
rt::Task<Result<ConnectorCredentialSyncResult>> sync_managed_connector_from_backend(
    std::shared_ptr<state::AppState> state, std::string connector, std::optional<ManagedConnectorSyncContext> context,
    std::shared_ptr<const auth::HttpClient> client) {
  const std::string type = CO_TRY(normalize_connector_type(connector));
  // A copy: the lock is not held across the request.
  const std::optional<state::CurrentUser> user = co_await state->current_user.get();
  if (!user) co_return fail(sign_in_required_text(type));
  // Stays unset without a context, so the request then carries no body rather than an empty one.
  std::optional<std::string> body;
  if (context) body = sync_context_body(*context);
  // A shop id of 0 is logged both when there is no context and when the context names no shop;
  // has_sync_context tells the two apart.
  log::info(kTarget, "starting backend connector credential sync fetch",
            {{"connector_type", type},
             {"has_sync_context", context.has_value()},
             {"sync_context_user_id", context ? context->user_id : std::int64_t{0}},
             {"has_company_id", context && context->company_id.has_value()},
             {"sync_context_shop_id", context ? context->shop_id.value_or(0) : std::int64_t{0}}});
  auth::ProxyFetchInit init{std::string("POST"), {}, std::move(body)};
  std::optional<std::string> token = user->token;
  // Only the chosen branch is evaluated, so init and token are moved from once.
  auto request =
      client ? auth::tovik_api_request(std::move(client), std::move(init), credential_sync_path(type), std::move(token))
             : auth::tovik_api_request(std::move(init), credential_sync_path(type), std::move(token));
  auto sent = co_await std::move(request);
  if (!sent) co_return fail("fetch connector {} credentials sync payload failed: {}", type, sent.error().text());
  const auth::ProxyFetchResult& reply = *sent;
  // Of the body only the length is logged, since its text is what the credentials are parsed from.
  log::info(kTarget, "backend connector credential sync fetch completed",
            {{"connector_type", type},
             {"status", static_cast<std::uint64_t>(reply.status)},
             {"ok", reply.ok},
             {"body_len", static_cast<std::uint64_t>(reply.text.size())}});
  if (!reply.ok)
    co_return fail("fetch connector {} credentials sync payload failed with status {}", type, reply.status);
  auto payload = CO_TRY(parse_credential_sync_payload(reply.text, type));
  log::info(kTarget, "backend connector credential sync payload parsed",
            {{"connector_type", type},
             {"credentials_ready", payload.credentials_ready},
             {"files", static_cast<std::uint64_t>(payload.files.size())},
             {"account_id", or_empty(payload.account_id)},
             {"account_name", or_empty(payload.account_name)}});
  // The file work blocks: it goes to the blocking pool rather than holding a runtime worker.
  auto write = rt::run_blocking(
      [payload = std::move(payload)]() mutable { return sync_credentials_locally(std::move(payload)); });
  // The payload now belongs to the lambda and must not be read from here on; a failed write is
  // returned to the caller like a successful one.
  auto written = co_await std::move(write);
  co_return written;
}

// The shell is held by reference, here and in the callback registered at the end, so it must
// outlive both.
rt::Task<void> managed_connector_sync_task(shell::Shell& shell, std::string connector,
                                           std::optional<ManagedConnectorSyncContext> context) {
  auto state = shell.managed().get<state::AppState>();
  if (!state) {
    log::warn(kTaskTarget, "managed connector deep-link sync skipped: app state unavailable",
              {{"connector_type", connector}});
    co_return;
  }
  log::info(kTaskTarget, "managed connector deep-link backend sync starting", {{"connector_type", connector}});
  // The connector is copied because the log lines and the sign-in check below still need it; state
  // and context are not used again and are moved.
  auto sync = sync_managed_connector_from_backend(std::move(state), connector, std::move(context));
  auto result = co_await std::move(sync);
  if (result) {
    log::info(kTaskTarget, "managed connector deep-link local sync applied",
              {{"connector_type", result->connector_type},
               {"managed_dir", log::plain(result->managed_dir)},
               {"written_files", static_cast<std::uint64_t>(result->written_files.size())},
               {"account_id", or_empty(result->account_id)},
               {"account_name", or_empty(result->account_name)}});
  } else {
    log::warn(kTaskTarget, "managed connector deep-link local sync skipped",
              {{"connector_type", connector}, {"error", result.error()}});
    // Normalized again because a failed result carries only its error. If normalizing is what
    // failed, type is empty and no event is registered.
    auto type = normalize_connector_type(connector);
    // Told once the main window's page listens: a link given to a first start is handled as soon as the page
    // listens for links, which may be before it listens for this.
    if (type && result.error().message() == sign_in_required_text(*type))
      shell.listeners().when_listening(
          state::kMainWindow, context::kConnectorSignInNeededEvent,
          [&shell, type = *type] { shell.emit(context::kConnectorSignInNeededEvent, type); });
  }
}

}  // namespace tovik::connectors

#include "connectors/credential_records.h"

#include "core/log.h"

namespace tovik::connectors {
namespace {

constexpr std::string_view kRecordsTarget = "vantor_tovik_lib::connector_credentials";

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

}  // namespace

Result<ConnectorCredentialSyncInput> parse_credential_sync_payload(std::string_view body,
                                                                   std::string_view connector_type) {
  if (auto bare = json::read_json<ConnectorCredentialSyncInput>(body)) {
    log::info(kRecordsTarget, "connector credential sync parsed direct payload",
              {{"connector_type", connector_type},
               {"credentials_ready", bare->credentials_ready},
               {"files", static_cast<std::uint64_t>(bare->files.size())},
               {"account_id", text_or_empty(bare->account_id)},
               {"account_name", text_or_empty(bare->account_name)}});
    return std::move(*bare);
  }
  auto read = json::read_json<ConnectorCredentialSyncEnvelope>(body);
  if (!read) return fail("parse connector {} sync payload failed: {}", connector_type, read.error().text());
  auto envelope = std::move(*read);
  log::info(kRecordsTarget, "connector credential sync parsed envelope",
            {{"connector_type", connector_type},
             {"code", text_or_empty(envelope.code)},
             {"state", text_or_empty(envelope.state)},
             {"success", envelope.success.value_or(false)},
             {"not_success", envelope.not_success.value_or(false)},
             {"has_info", envelope.info.has_value()},
             {"message", text_or_empty(envelope.message)}});
  const bool successful = (!envelope.code || *envelope.code == "1") &&
                          (!envelope.state || *envelope.state == "success") && envelope.not_success != true &&
                          envelope.success != false;
  if (successful) {
    if (envelope.info) return std::move(*envelope.info);
    return fail("connector {} credentials sync payload is empty", connector_type);
  }
  if (envelope.message) return fail(std::move(*envelope.message));
  return fail("connector {} credentials sync payload is not ready", connector_type);
}

}  // namespace tovik::connectors

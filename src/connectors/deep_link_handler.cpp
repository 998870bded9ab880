#include "connectors/deep_link_handler.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "connectors/backend_sync.h"
#include "context/event_names.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "state/windows.h"

namespace tovik::connectors {
namespace {

constexpr std::string_view kDeepLinkTarget = "vantor_tovik_lib";

// The value of the first pair named key.
std::optional<std::string> first_query_value(const core::HttpUrl& url, std::string_view key) {
  if (!url.query) return std::nullopt;
  for (auto& [name, value] : core::form_urldecode(*url.query))
    if (name == key) return std::move(value);
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively, so that the smallest value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

// The parsed list as the log shows it: each URL without its query values.
std::string loggable_list(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (const auto& url : urls) {
    if (out.size() > 1) out += ", ";
    out += core::debug_quote(shell::loggable_url(url));
  }
  return out + "]";
}

}  // namespace

std::optional<std::int64_t> query_positive_id(const core::HttpUrl& url, std::string_view key) {
  auto value = first_query_value(url, key);
  if (!value) return std::nullopt;
  auto number = parse_i64(*value);
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

std::optional<ManagedConnectorCallback> managed_connector_callback(const core::HttpUrl& url) {
  if (url.scheme != "tovik" || !url.has_host || url.host != "oauth" || url.path != "/callback") return std::nullopt;
  auto connector = first_query_value(url, "connector");
  if (!connector || (*connector != "norqstore" && *connector != "norquil")) return std::nullopt;
  ManagedConnectorCallback callback{std::move(*connector), std::nullopt};
  auto user_id = query_positive_id(url, "userId");
  if (!user_id) return callback;
  if (callback.connector == "norqstore") {
    if (auto shop_id = query_positive_id(url, "shopId"))
      callback.context = ManagedConnectorSyncContext{*user_id, std::nullopt, *shop_id};
  } else {
    auto company_id = first_query_value(url, "companyId");
    if (company_id && !core::trim_white_space(*company_id).empty())
      callback.context = ManagedConnectorSyncContext{*user_id, std::move(*company_id), std::nullopt};
  }
  return callback;
}

void handle_deep_link_urls(shell::Shell& shell, std::string_view payload, const SyncStarter& start_sync) {
  auto texts = json::read_json<std::vector<std::string>>(payload);
  if (!texts) return;
  std::vector<core::HttpUrl> urls;
  std::vector<std::string> serialised;
  for (const auto& text : *texts) {
    auto url = core::parse_url(text);
    if (!url) return;
    serialised.push_back(core::serialize_url(*url));
    urls.push_back(std::move(*url));
  }
  log::info(kDeepLinkTarget, "deep-link received",
            {{"urls", log::plain(loggable_list(serialised))}, {"url_count", static_cast<std::uint64_t>(urls.size())}});
  state::show_main_window(shell);

  for (const auto& url : urls) {
    auto callback = managed_connector_callback(url);
    if (!callback) continue;
    const auto& context = callback->context;
    log::info(kDeepLinkTarget, "managed connector callback detected from deep-link",
              {{"connector_type", callback->connector},
               {"has_sync_context", context.has_value()},
               {"sync_context_user_id", context ? context->user_id : std::int64_t{0}},
               {"has_company_id", context && context->company_id.has_value()},
               {"sync_context_shop_id", context ? context->shop_id.value_or(0) : std::int64_t{0}}});
    start_sync(std::move(callback->connector), std::move(callback->context));
    break;
  }

  for (const auto& url : serialised) {
    log::info(kDeepLinkTarget, "emitting deep-link event to frontend", {{"url", log::plain(shell::loggable_url(url))}});
    shell.emit(context::kDeepLinkReceivedEvent, url);
  }
}

void handle_deep_link_urls(shell::Shell& shell, std::string_view payload) {
  handle_deep_link_urls(shell, payload,
                        [&shell](std::string connector, std::optional<ManagedConnectorSyncContext> context) {
                          rt::Runtime& runtime = [&]() -> rt::Runtime& {
                            if (auto managed = shell.managed().get<rt::Runtime>()) return *managed;
                            return rt::Runtime::global();
                          }();
                          runtime.spawn(managed_connector_sync_task(shell, std::move(connector), std::move(context)));
                        });
}

void listen_for_deep_links(shell::Shell& shell, shell::DeepLinks& links) {
  links.on_new_url([shell = &shell](const std::vector<std::string>& urls) {
    handle_deep_link_urls(*shell, json::dump_compact(nlohmann::ordered_json(urls)));
  });
}

}  // namespace tovik::connectors

/*
 * Writes the gateway's model entries into the agent home: the keys and base URLs into auth.json,
 * the default model into config.yaml, and the lumeral key and URLs into .env. Startup goes through
 * the restore, which writes from the given entries only while auth.json holds no usable lumeral
 * credential, and then brings .env in line with whatever credential auth.json holds. The functions
 * share no variables, only these files, so the order of the writes decides what a later read
 * finds. What already stands in the files and does not concern the gateway is carried over.
 */
#include "auth/gateway_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/default_model_edit.h"
#include "core/atomic_write.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utc_stamp.h"
#include "platform/file_read.h"
#include "sales_agent/vantor_config.h"
#include "state/environment.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCredentialsTarget = "vantor_tovik_lib::auth::gateway_credentials";
constexpr std::string_view kLumeral = "lumeral";
constexpr std::string_view kApiKeyName = "LUMERAL_API_KEY";
constexpr std::string_view kBaseUrlName = "LUMERAL_BASE_URL";
constexpr std::string_view kMediaBaseUrlName = "LUMERAL_MEDIA_BASE_URL";

std::string_view trim_blanks(std::string_view s) { return core::trim_white_space(s); }

// Only the start is cut, so a line keeps its newline. The pointer difference works because the
// trimmed view points into the same buffer as s; a blank s returns early with the empty view.
std::string_view trim_blanks_start(std::string_view s) {
  auto t = trim_blanks(s);
  return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

void remove_trailing_slashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

// A value that goes into one line of a file the agent reads line by line.
bool fits_one_line(std::string_view value) {
  // The length 3 is given because a plain literal would end at its NUL, and NUL would then not be
  // searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Names the setting but leaves out its value, which may be an API key.
Error refused(std::string_view what) {
  return Error(fmt::format("refusing {}: its value holds a line break or NUL character", what));
}

// The file's content as UTF-8 text; none when it does not exist.
Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  auto data = platform::read_whole_file(path);
  if (!data) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    // Other errors are failures: taking them for a missing file would let a caller replace content
    // it never saw.
    if (data.error() == ENOENT || data.error() == ENOTDIR) return std::optional<std::string>();
    return fail(std::string(std::strerror(data.error())));
  }
  if (!core::valid_utf8(*data)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*data));
}

// The agent home, created owner-only when it is missing.
Result<void> create_home(const fs::path& home) {
  std::error_code ec;
  // A home that already exists keeps its permissions; the chmod below applies only to one made
  // here.
  if (fs::is_directory(home, ec)) return {};
  fs::create_directories(home, ec);
  if (ec) return fail(Error(ec.message()).context("create Tovik home"));
  ::chmod(home.c_str(), 0700);
  return {};
}

// Used for auth.json, its copy set aside and .env, since each can hold an API key.
Result<void> write_secret_file(const fs::path& path, std::string_view bytes) {
  core::AtomicWriteOptions options;
  options.secret = true;
  auto written = core::atomic_write(path, bytes, options);
  if (!written) return fail(written.error().to_error());
  return {};
}

// The first lumeral entry wins. The pointer goes into the caller's vector and is good only as long
// as that is unchanged; null when there is none.
const state::GatewayModelEntry* lumeral_entry(const std::vector<state::GatewayModelEntry>& entries) {
  for (const auto& e : entries)
    if (e.provider_id == kLumeral) return &e;
  return nullptr;
}

std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

std::string updated_at_text(std::chrono::system_clock::time_point t) {
  auto tm = utc(t);
  // The offset can be fixed because utc breaks the time down as UTC. tm_year counts from 1900 and
  // tm_mon from 0, so 100 and 0 give 2000-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string aside_name(std::chrono::system_clock::time_point t) {
  return "auth.json.unparseable-" + core::utc_stamp(t);
}

// Low 24 bits of the 64-bit FNV-1a hash of the key, as six hexadecimal digits.
std::string credential_id(std::string_view api_key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes are taken as unsigned: a negative char would be sign-extended and flip the upper
  // bits of the hash as well.
  for (unsigned char c : api_key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Padding keeps the id at six digits: low bits of 0xab12 give "00ab12".
  return fmt::format("{:06x}", h & 0xFFFFFFu);
}

nlohmann::json pool_credential(const state::GatewayModelEntry& e) {
  nlohmann::json c = nlohmann::json::object();
  c["access_token"] = e.api_key;
  c["auth_type"] = "api_key";
  c["base_url"] = e.base_url;
  c["id"] = credential_id(e.api_key);
  c["label"] = "Tovik Gateway";
  for (const char* k : {"last_error_code", "last_error_message", "last_error_reason", "last_error_reset_at",
                        "last_status", "last_status_at"})
    c[k] = nullptr;
  c["priority"] = 0;
  c["request_count"] = 0;
  c["source"] = "tovik-gateway";
  return c;
}

// The ".env" text with the three lumeral lines set: every existing one replaced, the missing ones appended.
std::string rewrite_provider_env(std::string_view text, const std::string& key_line, const std::string& base_line,
                                 const std::string& media_line) {
  std::string out;
  bool key_seen = false, base_seen = false, media_seen = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // The line includes its newline, so lines copied unchanged keep their exact ending; the last
    // one may have none.
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view probe = trim_blanks_start(line);
    while (probe.starts_with("export ")) probe = trim_blanks_start(probe.substr(7));
    // The "=" belongs to the match, so a longer name such as LUMERAL_API_KEY_OLD stays. So does a
    // commented line, as its probe begins with "#". A matched line is replaced whole, with any
    // indentation and "export " before the name.
    if (probe.starts_with("LUMERAL_API_KEY=")) {
      out += key_line;
      key_seen = true;
    } else if (probe.starts_with("LUMERAL_MEDIA_BASE_URL=")) {
      out += media_line;
      media_seen = true;
    } else if (probe.starts_with("LUMERAL_BASE_URL=")) {
      out += base_line;
      base_seen = true;
    } else {
      out += line;
    }
  }
  if (!key_seen || !base_seen || !media_seen) {
    // Without this, the first appended line would run on from a last line that has no newline.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!key_seen) out += key_line;
    if (!base_seen) out += base_line;
    if (!media_seen) out += media_line;
  }
  return out;
}

}  // namespace

// A repeated "/v1" is reduced to one: "host/v1/v1/" loses its slash, then three characters, and
// gives "host/v1". A base without "/v1" gets none.
std::string lumeral_base_url(std::string_view base_url) {
  std::string s(trim_blanks(base_url));
  remove_trailing_slashes(s);
  while (s.ends_with("/v1/v1")) s.resize(s.size() - 3);
  return s;
}

// The media base ends in "/v1" whichever form the entry has: "host", "host/v1" and
// "host/anthropic/" each give "host/v1".
std::string lumeral_media_base_url(std::string_view base_url) {
  std::string s(trim_blanks(base_url));
  remove_trailing_slashes(s);
  if (s.ends_with("/anthropic")) s.resize(s.size() - 10);
  else if (s.ends_with("/v1")) s.resize(s.size() - 3);
  // Cutting the suffix can bare another slash: "host//v1" becomes "host/", which would end as
  // "host//v1" again.
  remove_trailing_slashes(s);
  return s + "/v1";
}

Result<void> write_gateway_provider_env(const std::vector<state::GatewayModelEntry>& entries) {
  const state::GatewayModelEntry* entry = lumeral_entry(entries);
  if (entry == nullptr) return {};
  const std::string base = lumeral_base_url(entry->base_url);
  const std::string media = lumeral_media_base_url(entry->base_url);
  // The values are checked before .env is read or written, so a refused one leaves the file as it
  // was. A line break in a value would start a further line, which could set another variable.
  for (auto [name, value] :
       {std::pair{kApiKeyName, std::string_view(entry->api_key)}, std::pair{kBaseUrlName, std::string_view(base)},
        std::pair{kMediaBaseUrlName, std::string_view(media)}}) {
    if (!fits_one_line(value)) return fail(refused(name).context("write .env"));
  }

  const fs::path path = state::tovik_home_dir() / ".env";
  std::string content = TRY_CTX(read_text_if_present(path), "read .env").value_or(std::string());
  std::string text = rewrite_provider_env(content, fmt::format("{}={}\n", kApiKeyName, entry->api_key),
                                          fmt::format("{}={}\n", kBaseUrlName, base),
                                          fmt::format("{}={}\n", kMediaBaseUrlName, media));
  TRY_CTX(write_secret_file(path, text), "write .env");
  log::info(kCredentialsTarget, "wrote gateway provider env to .env", {{"path", path}});
  return {};
}

Result<void> write_default_model(const std::vector<state::GatewayModelEntry>& entries) {
  if (entries.empty()) return {};
  // The first entry alone decides: provider "lumeral" with model "m1" gives "lumeral/m1".
  const std::string model = fmt::format("{}/{}", entries.front().provider_id, entries.front().model_id);
  if (!fits_one_line(model)) return fail(refused("the default model").context("write config.yaml"));
  const fs::path home = state::tovik_home_dir();
  TRY(create_home(home));
  const fs::path path = home / sales_agent::kAgentConfigFileName;

  auto& store = sales_agent::AgentConfigStore::of(path);
  auto written = store.update_text([&](std::string& text) -> Result<bool> {
    // The text is assigned only after the edit has succeeded; a refused edit leaves it untouched
    // and passes its reason on.
    auto edited = set_default_model(text, model);
    if (!edited) return fail(std::move(edited.error()).context(fmt::format("refusing to write {}", path.string())));
    text = std::move(*edited);
    return true;
  });
  if (!written) return fail(std::move(written.error()).context("write config.yaml"));
  log::info(kCredentialsTarget, "wrote default model", {{"model", model}, {"path", path}});
  return {};
}

Result<void> write_gateway_credentials(const std::vector<state::GatewayModelEntry>& entries,
                                       std::chrono::system_clock::time_point now) {
  if (entries.empty()) {
    log::info(kCredentialsTarget, "no gateway model entries; skipping auth.json write");
    return {};
  }
  const fs::path home = state::tovik_home_dir();
  TRY(create_home(home));
  const fs::path path = home / "auth.json";

  nlohmann::json root = nlohmann::json::object();
  // With no file, root stays the empty object and the fields below are filled in from nothing.
  if (auto existing = TRY_CTX(read_text_if_present(path), "read auth.json")) {
    std::optional<std::string> parse_error;
    if (auto parsed = json::parse_tree<nlohmann::json>(*existing)) root = std::move(*parsed);
    else parse_error = parsed.error().text();
    if (parse_error || !root.is_object()) {
      // Whatever the file held is dropped from the new one: keep its bytes beside it.
      const fs::path aside = home / aside_name(now);
      // The copy comes before the new auth.json is written, and a failed copy ends the call, so
      // the old content is not overwritten without one.
      TRY_CTX(write_secret_file(aside, *existing), fmt::format("copy aside {}", path.string()));
      if (parse_error)
        log::warn(kCredentialsTarget, "auth.json was unparseable; starting fresh",
                  {{"err", *parse_error}, {"copy", aside}});
      else log::warn(kCredentialsTarget, "auth.json did not hold an object; starting fresh", {{"copy", aside}});
      root = nlohmann::json::object();
    }
  }

  std::map<std::string, const state::GatewayModelEntry*> groups;  // provider id -> its first entry, in byte order
  // try_emplace ignores an id it already holds, so a provider with several models takes its key
  // and base URL from its first entry. The pointers go into entries, which outlives the map.
  for (const auto& e : entries) groups.try_emplace(e.provider_id, &e);

  if (!root.contains("version")) root["version"] = 1;
  if (!root.contains("providers")) root["providers"] = nlohmann::json::object();
  // The index creates a null when the key is missing; the next line turns that, or any other
  // non-object, into an empty pool.
  auto& pool = root["credential_pool"];
  if (!pool.is_object()) pool = nlohmann::json::object();
  std::string providers;
  for (const auto& [id, entry] : groups) {
    // Replaces this provider's whole list with one credential; lists of providers not in entries
    // stay.
    pool[id] = nlohmann::json::array({pool_credential(*entry)});
    providers += providers.empty() ? id : "," + id;
  }
  // The map is not empty, as entries was checked above. Its first id is the smallest in byte
  // order, not the first given: entries for "lumeral" and then "acme" make "acme" active.
  root["active_provider"] = groups.begin()->first;
  root["updated_at"] = updated_at_text(now);

  std::string text;
  // dump throws when a string is not valid UTF-8, which a key or URL from the entries could be;
  // the exception becomes an ordinary error here.
  try {
    text = root.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("serialize auth.json"));
  }
  TRY_CTX(write_secret_file(path, text), "write auth.json");
  log::info(kCredentialsTarget, "wrote gateway credentials", {{"path", path}, {"providers", providers}});
  return {};
}

// None stands for every way of not finding one: no file, an unreadable or unparseable one, or a
// field of the wrong type. Only the first credential in the list is looked at.
std::optional<PoolCredential> read_lumeral_pool_credential() {
  auto text = read_text_if_present(state::tovik_home_dir() / "auth.json");
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse_tree<nlohmann::json>(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& root = *parsed;
  auto pool = root.find("credential_pool");
  if (pool == root.end() || !pool->is_object()) return std::nullopt;
  auto list = pool->find(kLumeral);
  if (list == pool->end() || !list->is_array() || list->empty()) return std::nullopt;
  const auto& first = list->front();
  if (!first.is_object()) return std::nullopt;
  auto token = first.find("access_token");
  auto base = first.find("base_url");
  if (token == first.end() || base == first.end() || !token->is_string() || !base->is_string()) return std::nullopt;
  return PoolCredential{token->get<std::string>(), base->get<std::string>()};
}

Result<void> restore_gateway_credentials(const std::vector<state::GatewayModelEntry>& entries,
                                         std::chrono::system_clock::time_point now) {
  if (entries.empty()) return {};
  // This credential alone decides, so once it is there, a default model changed later in
  // config.yaml is not overwritten by a restore.
  if (read_lumeral_pool_credential()) {
    log::debug(kCredentialsTarget, "auth.json already has gateway credentials; skipping restore");
    return {};
  }
  log::info(kCredentialsTarget, "restoring gateway credentials from persisted session",
            {{"count", static_cast<std::uint64_t>(entries.size())}});
  TRY(write_gateway_credentials(entries, now));
  TRY(write_default_model(entries));
  // Comes last, when the two writers before it have made sure that the home exists; this one does
  // not call create_home itself.
  TRY(write_gateway_provider_env(entries));
  return {};
}

void sync_gateway_credentials_at_startup(const std::vector<state::GatewayModelEntry>& entries) {
  // A failed restore is only logged, and the .env step below still runs with whatever auth.json
  // holds.
  if (auto restored = restore_gateway_credentials(entries); !restored)
    log::warn(kCredentialsTarget, "restore gateway credentials from session failed", {{"error", restored.error()}});
  if (auto pool = read_lumeral_pool_credential()) {
    // write_gateway_provider_env uses only the provider id, the key and the base URL, so the other
    // fields can stay empty.
    state::GatewayModelEntry entry{std::string(kLumeral), "", pool->access_token, pool->base_url, std::nullopt};
    (void)write_gateway_provider_env({entry});
  }
}

}  // namespace tovik::auth

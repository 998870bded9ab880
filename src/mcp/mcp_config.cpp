/*
 * Edits the MCP server entries in the agent's config.yaml: one for the local vision server, one
 * for the remote Composio server. Writers find the file through config_path, which creates the
 * home folder, and then pass an edit to update_config, which runs it through the file's store and
 * rewords the store's errors. An edit receives the parsed document and answers whether it changed
 * it, and that answer comes back as whether the file was written. Other servers in the file are
 * carried over. Repair differs from writing: it corrects the paths of an existing vision entry and
 * creates nothing.
 */
#include "mcp/mcp_config.h"

#include <exception>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "core/yaml_document.h"
#include "platform/install_layout.h"
#include "sales_agent/vantor_config.h"
#include "shell/deep_link.h"
#include "state/environment.h"

#ifndef TOVIK_LUMERAL_DEFAULT_API_BASE_URL
// The build may define these three itself; the values here apply when it does not.
#define TOVIK_LUMERAL_DEFAULT_API_BASE_URL "https://api.lumeral.com"
#endif
#ifndef TOVIK_LUMERAL_API_DOMAIN_1
// The domains are looked for inside the host text by media_base_url, and an empty one is skipped
// there.
#define TOVIK_LUMERAL_API_DOMAIN_1 "lumeral.com"
#endif
#ifndef TOVIK_LUMERAL_API_DOMAIN_2
#define TOVIK_LUMERAL_API_DOMAIN_2 "lumeral.io"
#endif

namespace tovik::mcp {

namespace fs = std::filesystem;

// Stored as agent.environment_hint and compared as a whole by set_composio_mcp_config, so changing
// any character here makes the next call rewrite the file even when the URL and the key are the
// same.
const std::string_view kComposioEnvironmentHint =
    "Composio MCP provides managed-OAuth tools for these services (prefix mcp_composio_): GMAIL "
    "(inbox/send/search/labels/drafts), "
    "GOOGLECALENDAR (events/freebusy/calendars), GOOGLESHEETS (read/write/format/charts), GOOGLEDOCS "
    "(create/edit/comment/export), GOOGLEDRIVE (upload/download/search/share), INSTAGRAM (publish professional-account "
    "posts, comments, profile, media, and messages), FACEBOOK (posts/pages/insights/messages), SLACK "
    "(messages/channels/search/reactions), GITHUB (repos/issues/PRs/search/workflows), NOTION "
    "(pages/databases/search/blocks), "
    "LINEAR (issues/projects/status/assign), LINKEDIN (posts/profile/companies/connections), WHATSAPP "
    "(messages/media), OUTLOOK (inbox/send/search/contacts). All tools use managed OAuth — never ask "
    "for passwords or API keys. For Instagram image or video publishing, require an Instagram Business "
    "or Creator account. If the media is local or base64-only, first call aliyun_oss_upload to obtain "
    "a publicly fetchable HTTPS media URL; do not ask the user to upload it to third-party/free file "
    "hosts. Then discover the current Composio schemas and call INSTAGRAM_POST_IG_USER_MEDIA with the "
    "schema-required image_url/video_url/media_type fields to create the media container, followed by "
    "INSTAGRAM_POST_IG_USER_MEDIA_PUBLISH with the returned creation/container id. Use COMPOSIO_SEARCH_TOOLS "
    "and COMPOSIO_GET_TOOL_SCHEMAS when an Instagram action is not initially visible. Do not claim Instagram "
    "publishing is unsupported merely because the publish actions were not in the initial tool list. "
    "If a service is not connected, guide to Settings > Connectors.";

namespace {

// These are the keys found in existing files: after a rename, the entry under the old name would
// stay beside the new one.
constexpr std::string_view kVisionKey = "tovik_vision";
constexpr std::string_view kComposioKey = "composio";
constexpr std::string_view kServersKey = "mcp_servers";

// Removes repeated prefixes too. The check for an empty prefix keeps the loop finite, since every
// text starts with the empty one and erasing it removes nothing.
std::string strip_prefixes(std::string text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

std::string strip_suffixes(std::string text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.erase(text.size() - suffix.size());
  return text;
}

// Changes A to Z alone, whatever the locale; other bytes stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The messages after the outermost one, as text() joins them.
std::string inner_text(const Error& e) {
  const auto& chain = e.chain();
  std::string out;
  // The chain holds the innermost message first, so the walk goes backwards from the last but one.
  // {"denied", "open a", "read b"} gives "open a: denied". A chain of one message gives that
  // message, so the text is not left empty.
  for (std::size_t i = chain.size() > 1 ? chain.size() - 1 : chain.size(); i-- > 0;) {
    if (!out.empty()) out += ": ";
    out += chain[i];
  }
  return out;
}

// The store's errors in the words of this file's steps.
Error file_error(const Error& e) {
  // The cases are told apart by how the store's messages begin. If the store words a message
  // differently, its error falls through to the end and is returned unchanged.
  const std::string& outer = e.message();
  const std::string inner = inner_text(e);
  if (outer.starts_with("parse YAML at ")) return Error(fmt::format("failed to parse config.yaml: {}", inner));
  if (outer.starts_with("read ")) return Error(fmt::format("failed to read config.yaml: {}", inner));
  if (outer == "serialize vantor config") return Error(fmt::format("failed to serialize yaml: {}", inner));
  if (outer.starts_with("create vantor config parent dir"))
    return Error(fmt::format("failed to create temp config: {}", inner));
  if (outer.starts_with("write ") && e.chain().size() >= 2) {
    // The message just beneath the outer one names the step that failed. {"denied", "rename a",
    // "write b"} is reported as a failed replacement, with "rename a: denied" after it; another
    // step counts as a failed write of the temporary file.
    const std::string& step = e.chain()[e.chain().size() - 2];
    if (step.starts_with("rename ")) return Error(fmt::format("failed to atomically replace config.yaml: {}", inner));
    return Error(fmt::format("failed to write temp config: {}", inner));
  }
  return e;
}

// Creates the Tovik home when it is missing, readable by its owner only (the file holds keys).
Result<fs::path> config_path(std::string_view failure) {
  // The text in failure is the caller's wording for the start of the error. A home that exists
  // already keeps its permissions, as they are set only on one created here.
  const fs::path home = state::tovik_home_dir();
  std::error_code ec;
  if (!fs::exists(home, ec)) {
    // Sets ec afresh, so an error left by the exists check does not count as a failure here.
    fs::create_directories(home, ec);
    if (!ec) fs::permissions(home, fs::perms::owner_all, ec);
    if (ec) return fail("{}: {}", failure, ec.message());
  }
  return home / sales_agent::kAgentConfigFileName;
}

Result<bool> update_config(const fs::path& path, const sales_agent::AgentConfigStore::Edit& edit) {
  // Both the reading and the writing happen inside the store's update, so an edit should change
  // nothing but the document it is given.
  auto updated = sales_agent::AgentConfigStore::of(path).update(edit);
  if (!updated) return std::unexpected(file_error(updated.error()));
  return *updated;
}

yaml::Value text(std::string s) { return yaml::Value::string(std::move(s)); }

yaml::Value one_text_list(std::string s) {
  yaml::Sequence items;
  items.push_back(text(std::move(s)));
  return yaml::Value::sequence(std::move(items));
}

// The servers mapping of the document (a copy of the present one, or a new one), the root made a mapping.
yaml::Mapping& root_mapping(yaml::Value& doc) {
  // A root of another kind, such as a list, is replaced by an empty mapping and its content is
  // dropped. The returned reference points into doc and holds as long as doc is not assigned
  // again.
  if (!doc.is_mapping()) doc = yaml::Value::mapping();
  return *doc.as_mapping();
}

// Looks up a, then b inside it; null when either is absent or when a mapping is expected and
// something else is there. The result points into doc and must not be used after doc is changed.
const yaml::Value* find_path(const yaml::Value& doc, std::string_view a, std::string_view b) {
  const auto* root = doc.as_mapping();
  if (!root) return nullptr;
  const auto* first = root->find(a);
  if (!first || !first->as_mapping()) return nullptr;
  return first->as_mapping()->find(b);
}

// An absent value, or one that is not a string, equals nothing.
bool text_equals(const yaml::Value* v, std::string_view expected) {
  return v && v->as_string() && *v->as_string() == expected;
}

// The entry's files, named through the path that outlives an update of the application (which removes the version
// folder the running core lies in).
std::string vision_interpreter(const fs::path& core_dir) {
  // The prefix removed is \\?\, which Windows puts before extended-length paths. Paths without it
  // pass unchanged.
  return strip_prefixes((platform::stable_install_path(core_dir) / ".venv" / "bin" / "python").string(), "\\\\?\\");
}
std::string vision_script(const fs::path& core_dir) {
  // Repair compares the stored argument with this exact text, so it has to be built the same way
  // for writing and for repairing.
  return strip_prefixes((platform::stable_install_path(core_dir) / "mcp" / "tovik_vision_server.py").string(),
                        "\\\\?\\");
}

// Whether a text names an absolute path where nothing is.
bool names_missing_file(const yaml::Value* v) {
  if (!v || !v->as_string()) return false;
  const fs::path p(*v->as_string());
  std::error_code ec;
  // A relative name such as "python" is not judged, since it may be found through PATH. When the
  // check itself fails, for instance for lack of access, the file is not taken for missing.
  return p.is_absolute() && !fs::exists(p, ec) && !ec;
}

// Whether an http(s) URL is one the key may travel to: https, or http to this machine.
bool acceptable_mcp_url(std::string_view url) {
  auto parsed = core::parse_http_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" &&
         (parsed->host == "127.0.0.1" || parsed->host == "[::1]" || parsed->host == "localhost");
}

}  // namespace

const ProviderSettings& provider_settings() {
  // Built once, on the first call; later calls get the same object.
  static const ProviderSettings settings{TOVIK_LUMERAL_DEFAULT_API_BASE_URL,
                                         {TOVIK_LUMERAL_API_DOMAIN_1, TOVIK_LUMERAL_API_DOMAIN_2}};
  return settings;
}

std::string effective_vision_host(const std::optional<std::string>& api_host) {
  return strip_suffixes(api_host ? *api_host : provider_settings().default_api_base_url, "/anthropic");
}

std::optional<std::string> media_base_url(std::string_view effective_host) {
  const std::string lowered = lower_ascii(effective_host);
  for (const auto& domain : provider_settings().api_domains)
    if (!domain.empty() && lowered.find(lower_ascii(domain)) != std::string::npos) return std::nullopt;
  return strip_suffixes(strip_suffixes(std::string(effective_host), "/"), "/v1") + "/v1";
}

Result<void> write_vision_mcp_entry(const std::string& api_key, const std::optional<std::string>& api_host,
                                    const fs::path& core_dir) {
  const fs::path path = TRY(config_path("failed to create Tovik home"));
  // Worked out once, so that the API host and the media address in the entry come from the same
  // text.
  const std::string host = effective_vision_host(api_host);
  const std::string interpreter = vision_interpreter(core_dir);
  const std::string script = vision_script(core_dir);

  yaml::Mapping env;
  env.insert("LUMERAL_API_KEY", text(api_key));
  env.insert("LUMERAL_API_HOST", text(host));
  if (auto media = media_base_url(host)) env.insert("LUMERAL_MEDIA_BASE_URL", text(*media));
  // Makes Python write its output at once instead of holding it in a buffer.
  env.insert("PYTHONUNBUFFERED", text("1"));
  yaml::Mapping tools;
  // The include list names the one tool of this server that the entry lets through.
  tools.insert("include", one_text_list("understand_image"));
  yaml::Mapping entry;
  entry.insert("command", text(interpreter));
  entry.insert("args", one_text_list(script));
  entry.insert("env", yaml::Value::mapping(std::move(env)));
  entry.insert("timeout", yaml::Value::integer(120));
  entry.insert("tools", yaml::Value::mapping(std::move(tools)));
  // Complete before the update begins, so the edit has nothing left to do but place it.
  const yaml::Value entry_value = yaml::Value::mapping(std::move(entry));

  TRY(update_config(path, [&](yaml::Value& doc) -> Result<bool> {
    yaml::Mapping& root = root_mapping(doc);
    yaml::Mapping servers;
    // The present servers are copied and the copy is put back below. If mcp_servers is missing or
    // is not a mapping, the edit starts from an empty one.
    if (const auto* present = root.find(kServersKey); present && present->as_mapping())
      servers = *present->as_mapping();
    // Replaces an earlier tovik_vision entry as a whole, including fields changed by hand; the
    // other servers stay.
    servers.insert(kVisionKey, entry_value);
    root.insert(kServersKey, yaml::Value::mapping(std::move(servers)));
    // There is no comparison with the present entry, unlike in set_composio_mcp_config: the edit
    // reports a change on each call.
    return true;
  }));
  // The path is logged, but not the key or the host.
  log::info(kCommandsTarget, "MCP config written for tovik_vision", {{"path", path}});
  return {};
}

Result<bool> repair_vision_mcp_paths(const fs::path& core_dir, const fs::path& config_file) {
  std::error_code ec;
  // Without a file there is nothing to repair, and none is created.
  if (!fs::is_regular_file(config_file, ec)) return false;
  const std::string interpreter = vision_interpreter(core_dir);
  const std::string script = vision_script(core_dir);
  const bool written = TRY(update_config(config_file, [&](yaml::Value& doc) -> Result<bool> {
    // Works on the document in place, so the entry's env with its key, its timeout and its tools
    // survive the repair.
    yaml::Mapping* root = doc.untagged().as_mapping();
    yaml::Value* servers = root ? root->find(kServersKey) : nullptr;
    yaml::Value* entry = servers && servers->as_mapping() ? servers->as_mapping()->find(kVisionKey) : nullptr;
    yaml::Mapping* fields = entry ? entry->as_mapping() : nullptr;
    // Reached with null when any step on the way to the entry is absent or of the wrong kind; the
    // file is then left alone.
    if (!fields) return false;
    const yaml::Value* args = fields->find("args");
    // Only the first argument is looked at, as that is where write_vision_mcp_entry puts the
    // script.
    const yaml::Value* first =
        args && args->as_sequence() && !args->as_sequence()->empty() ? &args->as_sequence()->front() : nullptr;
    // One missing file is enough for a repair. If neither path is found missing, the entry stays,
    // even when it points at another agent core.
    if (!names_missing_file(fields->find("command")) && !names_missing_file(first)) return false;
    // The entry may name the running core already while a file of that core is absent; writing the
    // same paths again would change nothing.
    if (text_equals(fields->find("command"), interpreter) && text_equals(first, script)) return false;
    fields->insert("command", text(interpreter));
    // Replaces the whole list, so any arguments after the script are dropped.
    fields->insert("args", one_text_list(script));
    return true;
  }));
  if (written)
    log::info(kCommandsTarget, "MCP config of tovik_vision pointed at the running agent core",
              {{"path", config_file}, {"core_dir", core_dir}});
  return written;
}

Result<bool> repair_vision_mcp_paths(const fs::path& core_dir) {
  // Builds the path directly and not through config_path, so a repair does not create the home
  // folder.
  return repair_vision_mcp_paths(core_dir, state::tovik_home_dir() / sales_agent::kAgentConfigFileName);
}

rt::Task<Result<void>> configure_vision_mcp(std::string api_key, std::string core_dir,
                                            std::optional<std::string> api_host) {
  // Stays empty only if the blocking call throws; the exception is then in failure.
  std::optional<Result<void>> written;
  std::exception_ptr failure;
  // Plain pointers into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
  const std::string* key = &api_key;
  // The strings were taken by value, so they live in this frame and the pointers hold until the
  // awaited work is done.
  const std::string* dir = &core_dir;
  const std::optional<std::string>* host = &api_host;
  try {
    written.emplace(
        co_await rt::run_blocking([key, dir, host] { return write_vision_mcp_entry(*key, *host, fs::path(*dir)); }));
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers exceptions alone. An ordinary failure of the write is a Result and is returned below
  // with its own text.
  if (failure) co_return fail("task join error: {}", rt::describe_exception(failure));
  co_return std::move(*written);
}

Result<void> set_composio_mcp_config(std::string_view mcp_url, std::string_view api_key) {
  // The trimmed texts are what is checked, compared and stored, so a line break pasted after the
  // key does not count as a change.
  const std::string url(core::trim_white_space(mcp_url));
  const std::string key(core::trim_white_space(api_key));
  // All three checks come before config_path, so a refused call creates no folder and leaves the
  // file as it was.
  if (url.empty()) return fail("mcp_url must not be empty");
  if (key.empty()) return fail("api_key must not be empty");
  // The key goes with every request to this URL: only over TLS, or to this machine.
  if (!acceptable_mcp_url(url)) return fail("mcp_url must be an https URL");
  const fs::path path = TRY(config_path("failed to create Tovik home dir"));

  const bool written = TRY(update_config(path, [&](yaml::Value& doc) -> Result<bool> {
    const yaml::Value* entry = find_path(doc, kServersKey, kComposioKey);
    const yaml::Value* hint = find_path(doc, "agent", "environment_hint");
    if (entry && entry->as_mapping()) {
      const auto* headers = entry->as_mapping()->find("headers");
      // The URL, the key and the hint decide whether the file is current. The two timeouts are not
      // compared, so values changed by hand last until one of those three differs.
      if (text_equals(entry->as_mapping()->find("url"), url) && headers && headers->as_mapping() &&
          text_equals(headers->as_mapping()->find("x-api-key"), key) && text_equals(hint, kComposioEnvironmentHint))
        return false;
    }
    yaml::Mapping header_map;
    header_map.insert("x-api-key", text(key));
    yaml::Mapping fresh;
    fresh.insert("url", text(url));
    fresh.insert("headers", yaml::Value::mapping(std::move(header_map)));
    fresh.insert("connect_timeout", yaml::Value::integer(60));
    fresh.insert("timeout", yaml::Value::integer(180));

    // From here on entry and hint must not be read: they point into the document that is now being
    // changed.
    yaml::Mapping& root = root_mapping(doc);
    yaml::Mapping servers;
    if (const auto* present = root.find(kServersKey); present && present->as_mapping()) {
      for (const auto& e : *present->as_mapping()) {
        const std::string* name = e.key.as_string();
        // The old entry is left out of the copy and the fresh one is inserted after the loop. A
        // key that is not a string gives a null name and is copied like the others.
        if (name && *name == kComposioKey) continue;
        servers.append_absent(e.key, e.value);
      }
    }
    servers.insert(kComposioKey, yaml::Value::mapping(std::move(fresh)));
    root.insert(kServersKey, yaml::Value::mapping(std::move(servers)));

    yaml::Value* agent = root.find("agent");
    // An existing agent mapping keeps its other settings and has just its hint replaced. Anything
    // else under that key gives way to a new mapping holding the hint alone.
    if (agent && agent->as_mapping()) {
      agent->as_mapping()->insert("environment_hint", text(std::string(kComposioEnvironmentHint)));
    } else {
      yaml::Mapping fresh_agent;
      fresh_agent.insert("environment_hint", text(std::string(kComposioEnvironmentHint)));
      root.insert("agent", yaml::Value::mapping(std::move(fresh_agent)));
    }
    return true;
  }));
  // The edit answers false only when everything compared was equal, so this counts as success too.
  if (!written) {
    log::info(kComposioTarget, "composio MCP config up-to-date; skipping write");
    return {};
  }
  // The address may carry a password or a key in its query: those are not logged.
  log::info(kComposioTarget, "composio MCP config written to config.yaml",
            {{"path", path}, {"mcp_url", shell::loggable_url(url)}});
  return {};
}

}  // namespace tovik::mcp

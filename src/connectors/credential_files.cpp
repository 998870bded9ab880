#include "connectors/credential_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file_read.h"
#include "platform/private_dirs.h"
#include "state/environment.h"

namespace tovik::connectors {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilesTarget = "vantor_tovik_lib::connector_credentials";

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The managed folder's own name: ".norqstore" or ".norq".
std::string_view managed_folder_name(std::string_view normalized_type) {
  return normalized_type == "norquil" ? ".norq" : ".norqstore";
}

// The lock of one connector type, held for a whole sync, clear or state read.
std::mutex& connector_lock(std::string_view normalized_type) {
  static std::mutex norqstore;
  static std::mutex norquil;
  return normalized_type == "norquil" ? norquil : norqstore;
}

// Whether path, links resolved as far as it exists, lies in root (root itself included).
bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(real_root);
  return !rel.empty() && *rel.begin() != "..";
}

// The package path as a path relative to the managed folder, by the rules of sync_credentials_locally.
Result<fs::path> relative_credential_path(std::string_view type, std::string_view raw) {
  const std::string_view trimmed = core::trim_white_space(raw);
  if (trimmed.empty()) return fail("connector {} credential file path is empty", type);
  const auto invalid = [&] { return fail("connector {} credential file path is invalid: {}", type, raw); };
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (is_sep(trimmed.front())) return invalid();
  if (trimmed.size() >= 2 && is_alpha(trimmed[0]) && trimmed[1] == ':') return invalid();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = start;
    while (end < trimmed.size() && !is_sep(trimmed[end])) ++end;
    const std::string_view part = trimmed.substr(start, end - start);
    if (part == "..") return invalid();
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return fail("connector {} credential file path is empty", type);
  if (iequals_ascii(parts.front(), type) || iequals_ascii(parts.front(), managed_folder_name(type))) {
    parts.erase(parts.begin());
    if (parts.empty()) return invalid();
  }
  fs::path out;
  for (auto part : parts) out /= fs::path(std::string(part));
  return out;
}

}  // namespace

Result<std::string> normalize_connector_type(std::string_view text) {
  std::string out(core::trim_white_space(text));
  for (char& c : out) c = ascii_lower(c);
  if (out == "norqstore" || out == "norquil") return out;
  return fail("unsupported connector type: {}", text);
}

fs::path managed_connector_dir(std::string_view normalized_type) {
  const fs::path home = state::tovik_home_dir();
  if (normalized_type == "norqstore") return home / ".norqstore";
  if (normalized_type == "norquil") return home / ".norq";
  return home / fs::path(std::string(normalized_type));
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("credential file has no parent directory: {}", path_text(target));
  if (auto made = platform::create_missing_private_dirs(parent); !made)
    return fail("create {}: {}", path_text(parent), errno_text(made.error()));
  core::AtomicWriteOptions options;
  options.secret = true;
  auto written = core::atomic_write(target, bytes, options);
  if (!written) {
    const auto& e = written.error();
    if (e.stage == core::AtomicWriteError::Stage::Rename)
      return fail("rename {} -> {}: {}", path_text(e.temp_path), path_text(target), e.system_error);
    return fail("write temp {}: {}", path_text(e.temp_path), e.system_error);
  }
  return {};
}

Result<ConnectorCredentialSyncResult> sync_credentials_locally(ConnectorCredentialSyncInput input) {
  const std::string type = TRY(normalize_connector_type(input.connector_type));
  if (!input.credentials_ready) return fail("connector {} credentials are not ready for local sync", type);
  if (input.files.empty()) return fail("connector {} credential package is empty", type);

  std::lock_guard lock(connector_lock(type));
  const fs::path managed = managed_connector_dir(type);
  if (auto made = platform::create_missing_private_dirs(managed); !made)
    return fail("create {}: {}", path_text(managed), errno_text(made.error()));
  ConnectorCredentialSyncResult result{type, path_text(managed), {}, input.account_id, input.account_name};
  for (const auto& file : input.files) {
    const fs::path target = managed / TRY(relative_credential_path(type, file.path));
    // A link inside the managed folder must not carry a file out of it.
    if (!resolves_inside(managed, target.parent_path()))
      return fail("connector {} credential file path is invalid: {}", type, file.path);
    TRY(write_file_atomically(target, file.content));
    result.written_files.push_back(path_text(target));
  }
  const ConnectorCredentialMetadata metadata{input.account_id, input.account_name};
  const fs::path metadata_path = managed / "metadata.json";
  TRY(write_file_atomically(metadata_path, json::dump_pretty(json::to_json(metadata))));
  result.written_files.push_back(path_text(metadata_path));
  log::info(kFilesTarget, "connector credentials synced to local tovik home",
            {{"connector_type", type},
             {"managed_dir", managed},
             {"written_files", static_cast<std::uint64_t>(result.written_files.size())}});
  return result;
}

Result<ConnectorCredentialClearResult> clear_local_credentials(std::string_view connector_type) {
  const std::string type = TRY(normalize_connector_type(connector_type));
  std::lock_guard lock(connector_lock(type));
  const fs::path managed = managed_connector_dir(type);
  bool removed = false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(managed, ec))) {
    fs::remove_all(managed, ec);
    if (ec) return fail("remove {}: {}", path_text(managed), ec.message());
    removed = true;
  }
  log::info(kFilesTarget, "connector credentials cleared from local tovik home",
            {{"connector_type", type}, {"managed_dir", managed}, {"removed", removed}});
  return ConnectorCredentialClearResult{type, path_text(managed), removed};
}

Result<ConnectorCredentialLocalState> local_credential_state(std::string_view connector_type) {
  const std::string type = TRY(normalize_connector_type(connector_type));
  std::lock_guard lock(connector_lock(type));
  const fs::path managed = managed_connector_dir(type);
  ConnectorCredentialLocalState state{type, path_text(managed), false, std::nullopt};
  std::error_code ec;
  state.exists = fs::is_directory(managed, ec) && fs::is_regular_file(managed / "config.json", ec);
  if (!state.exists) return state;
  const fs::path metadata_path = managed / "metadata.json";
  if (!fs::is_regular_file(metadata_path, ec)) return state;
  auto read = platform::read_file(metadata_path, {.regular_file_only = true});
  if (!read) return state;
  const std::string& text = *read;
  if (!core::valid_utf8(text)) return state;
  auto metadata = json::read_json<ConnectorCredentialMetadata>(text);
  if (metadata && metadata->account_name && !core::trim_white_space(*metadata->account_name).empty())
    state.account_name = std::move(metadata->account_name);
  return state;
}

}  // namespace tovik::connectors

/*
 * Settles which folder an install path names and edits a connector's lines in that folder's
 * ".env". Sync and clear both normalise the type and resolve the folder before they touch the
 * file, then read it whole, split it into lines and match each line's key through parse_env_key.
 * Sync drops the lines it is about to replace and appends its own; clear drops the connector's
 * keys and keeps the rest. Input is checked before the write, so a refused call leaves the file as
 * it was.
 */
#include "skills/skill_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "state/environment.h"

namespace tovik::skills {

namespace fs = std::filesystem;

namespace {

struct ConnectorKeys {
  std::string_view type;
  std::string_view folder;
  std::string_view config_dir_key;
  // Holds config_dir_key as well, since sync writes that key and clear has to take it out again.
  std::array<std::string_view, 4> cleared;
};

constexpr std::array<ConnectorKeys, 2> kConnectors = {{
    {"norquil",
     ".norq",
     "NORQ_CONFIG_DIR",
     {"NORQ_ENVIRONMENT", "NORQ_CLIENT_ID", "NORQ_CLIENT_SECRET", "NORQ_CONFIG_DIR"}},
    {"norqstore",
     ".norqstore",
     "NORQSTORE_CONFIG_DIR",
     {"NORQSTORE_ENVIRONMENT", "NORQSTORE_CLIENT_ID", "NORQSTORE_CLIENT_SECRET", "NORQSTORE_CONFIG_DIR"}},
}};

const ConnectorKeys& keys_of(std::string_view normalized) {
  for (const auto& c : kConnectors)
    if (c.type == normalized) return c;
  return kConnectors.front();  // callers pass a normalised type
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive has to be caught before the path is split, because a backslash is a separator there:
// "C:\x" would otherwise become the folders "C:" and "x" below the skills root. One letter and a
// colon are enough, so a relative "a:b" counts too.
bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// Whether `candidate`, links resolved, lies strictly inside `root` (links resolved too).
bool lies_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and normalises the rest, so a
  // folder that is not there yet can still be judged.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto c = real.begin();
  for (; r != real_root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == real_root.end()) break;  // a trailing separator
    // Whole components are compared, not text: "/h/skills2/a" shares a text prefix with
    // "/h/skills" but differs at the second component.
    if (c == real.end() || *c != *r) return false;
  }
  // The root has matched in full here; at least one more named component is needed, so the skills
  // folder itself does not pass.
  for (; c != real.end(); ++c)
    if (!c->empty()) return true;
  return false;
}

// The lines of a file's text: split at LF, a CR just before the LF dropped; no line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "A=1\r\n\nB=2" gives "A=1", ""
  // and "B=2"; empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Each line gets its own LF, so a CRLF file comes out with LF endings and a last line that had
// none gains one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

bool valid_env_key(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The display text of the skill folder's ".env": one "/" between the folder as typed and the name, also when the
// folder was typed with a trailing "/".
std::string env_file_display(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder) + "/.env";
}

// The ".env" text, or nothing when there is no file to read.
Result<std::optional<std::string>> read_env_file(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::optional<std::string>();
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return fail("read {}: {}", file.string(), platform::os_error_text(bytes.error()));
  // Refused here, before either caller writes, so a file in another encoding is left untouched.
  if (!core::valid_utf8(*bytes)) return fail("read {}: stream did not contain valid UTF-8", file.string());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Result<SkillDir> resolve_skill_dir(std::string_view install_path) {
  const std::string_view trimmed = core::trim_white_space(install_path);
  if (trimmed.empty()) return fail("skill install path is empty");
  auto invalid = [&] { return fail("skill install path is invalid: {}", trimmed); };
  // Drive forms ("C:tools", "C:\x", "C:/x"), a leading backslash (root, share, device) name nothing here.
  if (has_drive_prefix(trimmed) || trimmed.front() == '\\') return invalid();
  const fs::path skills_root = state::tovik_home_dir() / "skills";

  if (trimmed.front() == '/') {
    // An absolute folder is taken as typed, when it lies in the skills folder.
    if (!lies_inside(skills_root, fs::path(std::string(trimmed)))) return invalid();
    // The text goes back as typed, links and a trailing "/" included; env_file_display deals with
    // that "/".
    return SkillDir{fs::path(std::string(trimmed)), std::string(trimmed)};
  }

  // Relative paths are cut at both kinds of separator: "a\b//c/." gives the names a, b and c.
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && is_separator(trimmed[i])) ++i;
    std::size_t end = i;
    while (end < trimmed.size() && !is_separator(trimmed[end])) ++end;
    std::string_view part = trimmed.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    // Refused outright, even where the path would stay inside, as in "a/../b".
    if (part == "..") return invalid();
    names.push_back(part);
  }
  if (names.empty()) return fail("skill install path is empty");
  fs::path dir = skills_root;
  for (auto n : names) dir /= fs::path(std::string(n));
  // Still needed without any "..": one of the named folders may be a link that leads elsewhere.
  if (!lies_inside(skills_root, dir)) return invalid();
  return SkillDir{dir, dir.string()};
}

std::optional<std::string> parse_env_key(std::string_view line) {
  std::string_view rest = line;
  // Leading white space only: trim both ends, then put the trailing part back.
  std::string_view trimmed = core::trim_white_space(rest);
  // Has to come before the next two steps: a blank line has no first character to look at and no
  // start to measure from.
  if (trimmed.empty()) return std::nullopt;
  // For "  A = 1 " the trimmed view starts 2 characters in, so rest becomes "A = 1 " and the key
  // is "A". This relies on the trimmed view pointing into the same text.
  rest = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  if (rest.front() == '#') return std::nullopt;
  // The first "=" ends the key, so "A=b=c" has the key "A" and later ones belong to the value.
  auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = core::trim_white_space(rest.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

Result<ConnectorSkillEnvSyncResult> sync_skill_env(ConnectorSkillEnvSyncInput input) {
  const std::string type = TRY(normalize_connector_type(input.connector_type));
  const SkillDir dir = TRY(resolve_skill_dir(input.skill_install_path));
  const fs::path file = dir.path / ".env";

  // An ordered map, so the lines written and the keys reported come out sorted, each key once.
  std::map<std::string, std::string> merged;
  if (input.env_hints) {
    for (const auto& [raw_key, raw_value] : *input.env_hints) {
      std::string key(core::trim_white_space(raw_key));
      if (key.empty()) continue;
      if (!valid_env_key(key)) return fail("connector {} env hint key is invalid: {}", type, key);
      std::string value;
      // A line break in a value would start a new line in the file: "x\nB=1" is stored as "xB=1"
      // and cannot set B.
      std::copy_if(raw_value.begin(), raw_value.end(), std::back_inserter(value),
                   [](char c) { return c != '\r' && c != '\n'; });
      // Raw keys that trim to the same name collapse, and the later one in raw order wins: with "
      // A" = 1 and "A" = 2 the result is 2.
      merged[key] = std::move(value);
    }
  }
  // Tested before the config folder key is added, since after that the map is never empty. Absent
  // hints and hints with only blank keys both end here.
  if (merged.empty()) return fail("connector {} env hints are empty", type);
  // Set after the hints, so a hint of the same name cannot replace the managed folder.
  merged[std::string(keys_of(type).config_dir_key)] = managed_connector_dir(type).string();

  const auto existing = TRY(read_env_file(file));
  std::vector<std::string> lines;
  if (existing) {
    for (auto line : split_lines(*existing)) {
      auto key = parse_env_key(line);
      // Every earlier line of a merged key goes, duplicates too; comments, blank lines and lines
      // without "=" have no key and stay.
      if (key && merged.contains(*key)) continue;
      lines.emplace_back(line);
    }
  }
  for (const auto& [key, value] : merged) lines.push_back(key + "=" + value);
  TRY(connectors::write_file_atomically(file, join_lines(lines)));

  // The log gets the number of keys, not their values, which can hold client secrets.
  log::info(kConnectorCredentialsTarget, "connector skill env synced to local tovik home",
            {{"connector_type", type}, {"skill_dir", dir.path}, {"written_keys", merged.size()}});
  ConnectorSkillEnvSyncResult result{type, dir.display, env_file_display(dir.display), {}};
  for (const auto& entry : merged) result.written_keys.push_back(entry.first);
  return result;
}

Result<ConnectorSkillEnvClearResult> clear_skill_env(ConnectorSkillEnvClearInput input) {
  const std::string type = TRY(normalize_connector_type(input.connector_type));
  const SkillDir dir = TRY(resolve_skill_dir(input.skill_install_path));
  const fs::path file = dir.path / ".env";
  const auto& keys = keys_of(type).cleared;

  // Filled in up front, so a missing file is answered with no removed keys and env_file_removed
  // false.
  ConnectorSkillEnvClearResult result{type, dir.display, env_file_display(dir.display), {}, false};
  const auto existing = TRY(read_env_file(file));
  if (existing) {
    // A set, so a key that stood on several lines is reported once.
    std::set<std::string> removed;
    std::vector<std::string> kept;
    for (auto line : split_lines(*existing)) {
      auto key = parse_env_key(line);
      if (key && std::find(keys.begin(), keys.end(), *key) != keys.end()) {
        removed.insert(*key);
        continue;
      }
      kept.emplace_back(line);
    }
    // A comment or blank line counts as kept and keeps the file alive. A file that was already
    // empty has no lines, so it is deleted although no key was found.
    if (!kept.empty()) {
      TRY(connectors::write_file_atomically(file, join_lines(kept)));
    } else {
      std::error_code ec;
      // A file that has vanished since it was read is no error for this overload, so the result
      // still says removed.
      fs::remove(file, ec);
      if (ec) return fail("remove {}: {}", file.string(), platform::os_error_text(ec.value()));
      result.env_file_removed = true;
    }
    // Reached only once the rewrite or the delete has succeeded.
    result.removed_keys.assign(removed.begin(), removed.end());
  }
  log::info(kConnectorCredentialsTarget, "connector skill env cleared from local tovik home",
            {{"connector_type", type},
             {"skill_dir", dir.path},
             {"removed_keys", result.removed_keys.size()},
             {"env_file_removed", result.env_file_removed}});
  return result;
}

}  // namespace tovik::skills

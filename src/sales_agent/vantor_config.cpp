#include "sales_agent/vantor_config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/atomic_write.h"
#include "core/text.h"
#include "core/yaml_reader.h"
#include "platform/file_read.h"

namespace tovik::sales_agent {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

// Decodes valid UTF-8 one code point at a time.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n + 1;
  return cp;
}

// Only Unicode White_Space characters (the text is valid UTF-8).
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_code_point(s, i);
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                 cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  auto data = platform::read_whole_file(path);
  if (!data) {
    if (data.error() == ENOENT || data.error() == ENOTDIR) return std::optional<std::string>();
    return fail(os_error(data.error()));
  }
  return std::optional<std::string>(std::move(*data));
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = TRY_CTX(read_file_if_present(path), fmt::format("read {}", path.string()));
  if (!bytes) return std::string();
  if (!core::valid_utf8(*bytes))
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string())));
  return std::move(*bytes);
}

// Where the new file goes: through a symbolic link to the file it names, so that the link stays.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

// The process id in the name of a temporary sibling of the file `target_name`, as core::atomic_write names it
// (".{name}.{pid}-{n}.tmp"); nothing
// for any other name.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view target_name) {
  const std::string prefix = fmt::format(".{}.", target_name);
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = middle.substr(0, dash);
  std::string_view counter_text = middle.substr(dash + 1);
  auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(counter_text) || pid_text.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : pid_text) pid = pid * 10 + (c - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporary siblings of `target` that writers killed before their rename left behind: those whose
// process no longer runs. A temporary of this process or of a process that still runs (it may be writing now),
// and every file of another name, stays. Best effort: what cannot be listed or removed is left.
void remove_stale_temporaries(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string target_name = target.filename().string();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto owner = temp_owner(it->path().filename().string(), target_name);
    if (!owner || *owner == self) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    ::unlink(it->path().c_str());
  }
}

// Replaces `target` by `data` through core::atomic_write. The file is readable by its owner only, since the
// configuration carries keys and secrets. Temporaries left by writers that died before their rename go first.
Result<void> replace_file(const fs::path& target, std::string_view data) {
  remove_stale_temporaries(target);
  core::AtomicWriteOptions options;
  options.secret = true;
  auto written = core::atomic_write(target, data, options);
  if (!written) return fail(written.error().to_error());
  return {};
}

// Whether the text reads as read_agent_config reads it. Every writer checks what it is about to write: a file its
// own reader refuses would make every later writer of the file fail.
Result<void> reads_back(const std::string& text) {
  if (is_blank(text)) return {};
  TRY(yaml::parse(text));
  return {};
}

Result<void> create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(
        Error(ec.message()).context(fmt::format("create vantor config parent dir at {}", path.parent_path().string())));
  return {};
}

}  // namespace

Result<yaml::Value> read_agent_config(const fs::path& path) {
  std::string text = TRY(read_text(path));
  if (is_blank(text)) return yaml::Value::mapping();
  return with_context(yaml::parse(text), fmt::format("parse YAML at {}", path.string()));
}

Result<void> write_agent_config(const fs::path& path, const yaml::Value& doc) {
  return AgentConfigStore::of(path).write(doc);
}

AgentConfigStore& AgentConfigStore::of(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<AgentConfigStore>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<AgentConfigStore>(key);
  return *slot;
}

Result<void> AgentConfigStore::write(const yaml::Value& doc) {
  std::lock_guard lock(mutex_);
  return write_locked(doc);
}

Result<bool> AgentConfigStore::update(const Edit& edit) {
  std::lock_guard lock(mutex_);
  yaml::Value doc = TRY(read_agent_config(path_));
  bool changed = TRY(edit(doc));
  if (changed) TRY(write_locked(doc));
  return changed;
}

Result<bool> AgentConfigStore::update_text(const TextEdit& edit) {
  std::lock_guard lock(mutex_);
  std::string text = TRY(read_text(path_));
  bool changed = TRY(edit(text));
  if (!changed) return false;
  TRY_CTX(reads_back(text), fmt::format("refusing to write {}: the new text does not parse", path_.string()));
  TRY(write_text_locked(text));
  return true;
}

Result<void> AgentConfigStore::write_locked(const yaml::Value& doc) {
  TRY(create_parent(path_));
  std::string text = TRY_CTX(yaml::emit(doc), "serialize vantor config");
  TRY_CTX(reads_back(text), "serialize vantor config");
  return with_context(replace_file(write_target(path_), text), fmt::format("write {}", path_.string()));
}

Result<void> AgentConfigStore::write_text_locked(const std::string& text) {
  TRY(create_parent(path_));
  return with_context(replace_file(write_target(path_), text), fmt::format("write {}", path_.string()));
}

}  // namespace tovik::sales_agent

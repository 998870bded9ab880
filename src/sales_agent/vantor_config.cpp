#include "sales_agent/vantor_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

// Replaces `target` by `data` through a temporary sibling of a name no other writer uses: written, flushed to
// disk, then renamed over the target. The file is readable by its owner only, since the configuration carries
// keys and secrets.
Result<void> replace_file(const fs::path& target, std::string_view data) {
  static std::atomic<std::uint64_t> counter{0};
  core::AtomicWriteOptions options;
  options.temp_name = fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  options.secret = true;
  auto written = core::atomic_write(target, data, options);
  if (!written) return fail(written.error().to_error());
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
  if (changed) TRY(write_text_locked(text));
  return changed;
}

Result<void> AgentConfigStore::write_locked(const yaml::Value& doc) {
  TRY(create_parent(path_));
  std::string text = TRY_CTX(yaml::emit(doc), "serialize vantor config");
  return with_context(replace_file(write_target(path_), text), fmt::format("write {}", path_.string()));
}

Result<void> AgentConfigStore::write_text_locked(const std::string& text) {
  TRY(create_parent(path_));
  return with_context(replace_file(write_target(path_), text), fmt::format("write {}", path_.string()));
}

}  // namespace tovik::sales_agent

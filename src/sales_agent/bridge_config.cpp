#include "sales_agent/bridge_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/file_read.h"
#include "platform/private_dirs.h"
#include "platform/process.h"

namespace tovik::sales_agent {

namespace fs = std::filesystem;

namespace {

// Creates dir and its missing ancestors, each new one readable by its owner only.
Result<void> create_private_dirs(const fs::path& dir) {
  if (auto made = platform::create_missing_private_dirs(dir); !made) return fail(platform::os_error_text(made.error()));
  return {};
}

}  // namespace

BridgeConfig read_bridge_config(const fs::path& data_root) {
  const fs::path path = data_root / kBridgeConfigFileName;
  auto bytes = platform::read_whole_file(path);
  if (!bytes || !core::valid_utf8(*bytes)) return {};
  auto parsed = json::read_json<BridgeConfig>(*bytes);
  if (!parsed) {
    log::warn(kBridgeConfigLogTarget, "bridge-config.json parse failed; resetting",
              {{"error", parsed.error()}, {"path", path}});
    return {};
  }
  return std::move(*parsed);
}

std::string bridge_config_text(const BridgeConfig& config) {
  return json::dump_pretty(json::ValueWriter<BridgeConfig>::write(config));
}

Result<void> write_bridge_config(const fs::path& data_root, const BridgeConfig& config) {
  const fs::path path = data_root / kBridgeConfigFileName;
  if (path.has_parent_path()) {
    TRY_CTX(create_private_dirs(path.parent_path()),
            fmt::format("create bridge-config parent dir at {}", path.parent_path().string()));
  }
  std::string text;
  try {
    text = bridge_config_text(config);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("serialize bridge-config"));
  }
  core::AtomicWriteOptions options;
  options.secret = true;
  auto written = core::atomic_write(path, text, options);
  if (!written) return fail(written.error().to_error().context(fmt::format("write {}", path.string())));
  return {};
}

Result<void> ensure_bridge_secret(BridgeConfig& config) {
  if (!core::trim_white_space(config.shared_secret).empty()) return {};
  config.shared_secret = TRY_CTX(core::new_uuid_v4(), "generate bridge secret");
  return {};
}

}  // namespace tovik::sales_agent

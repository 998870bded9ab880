#include "gateway/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "children/job_object.h"
#include "platform/child_log.h"
#include "platform/env_overlay.h"
#include "platform/known_folders.h"
#include "state/environment.h"
#include "state/system_proxy.h"

namespace tovik::gateway {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "bin" under the last sub-folder of `root` in plain path order (component by component, character by
// character: "9.0.0" sorts after "20.0.0"); none when `root` is not a folder or lists no sub-folder.
std::optional<fs::path> last_version_bin(const fs::path& root) {
  if (!is_folder(root)) return std::nullopt;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_folder(it->path())) folders.push_back(it->path());
  }
  if (folders.empty()) return std::nullopt;
  return *std::max_element(folders.begin(), folders.end()) / "bin";
}

}  // namespace

std::string gateway_path_env(const NodePathInputs& in) {
  std::vector<fs::path> candidates;
  const fs::path node = in.vantor_core_dir / "node";
  if (is_file(node / "node")) candidates.push_back(node);
  candidates.push_back(node / "bin");
  if (in.home) {
    if (auto bin = last_version_bin(*in.home / ".nvm" / "versions" / "node")) candidates.push_back(*bin);
    if (auto bin = last_version_bin(*in.home / ".local" / "share" / "nvm")) candidates.push_back(*bin);
  }
  for (const auto& f : in.fixed_folders) candidates.push_back(f);

  std::vector<std::string> parts;
  for (const auto& c : candidates) {
    if (is_folder(c)) parts.push_back(c.string());
  }
  if (in.app_path && !in.app_path->empty()) parts.push_back(*in.app_path);
  return fmt::format("{}", fmt::join(parts, ":"));
}

platform::Command gateway_command(const GatewayLaunch& launch) {
  const auto& core = launch.location.vantor_core_dir;
  log::log_runtime_layout(core, launch.location.python);

  platform::Command cmd(launch.location.python);
  cmd.args(kGatewayArguments).current_dir(core);

  if (auto inherited = platform::env_var("PYTHONPATH")) {
    cmd.env("PYTHONPATH", fmt::format("{}:{}", core.string(), *inherited));
  } else {
    cmd.env("PYTHONPATH", core.string());
  }
  cmd.env("PYTHONUNBUFFERED", "1");
  cmd.env("PYTHONIOENCODING", "utf-8");
  children::apply_child_env(cmd);
  cmd.env("API_SERVER_PORT", std::to_string(launch.port));
  cmd.env("API_SERVER_ENABLED", "true");
  cmd.env_remove("VANTOR_AUTO_VISIBLE_BROWSER");
  cmd.env("API_SERVER_KEY", launch.api_key);
  if (!platform::env_var("API_SERVER_CORS_ORIGINS")) cmd.env("API_SERVER_CORS_ORIGINS", "*");
  for (auto& [name, value] : state::apply_system_proxy_env()) cmd.env(name, value);

  auto home = platform::home_dir();
  cmd.env("PATH",
          gateway_path_env({core, home ? std::optional<fs::path>(*home) : std::nullopt, platform::env_var("PATH")}));
  cmd.env("VANTOR_TOVIK_LANGUAGE", launch.language);
  cmd.env("VANTOR_TOVIK_API_BASE_URL", state::api_base_url());
  if (auto store = state::startup_auth_store_path()) cmd.env("VANTOR_TOVIK_AUTH_STORE_PATH", store->string());
  cmd.env("VANTOR_TOVIK_LANGUAGE_FILE", launch.language_file.string());
  return cmd;
}

Result<platform::Child> spawn_gateway(const GatewayLaunch& launch, std::optional<log::ChildLogPart>* log_part) {
  auto child = children::spawn_logged_for_job(gateway_command(launch), "gateway", log_part);
  if (!child) {
    return fail(std::move(child.error()).context(fmt::format("failed to spawn {}", launch.location.python.string())));
  }
  return std::move(*child);
}

}  // namespace tovik::gateway

#include "shell/opener.h"

#include <algorithm>

namespace tovik::shell {

Result<void> RecordingOpener::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (error_) return fail(*error_);
  return {};
}

Result<void> RecordingOpener::open_url(const std::string& url, const std::optional<std::string>& with) {
  return record("open_url " + url + (with ? " with " + *with : ""));
}

Result<void> RecordingOpener::open_path(const std::filesystem::path& path, const std::optional<std::string>& with) {
  return record("open_path " + path.string() + (with ? " with " + *with : ""));
}

Result<void> RecordingOpener::reveal_item(const std::filesystem::path& path) {
  return record("reveal_item " + path.string());
}

Result<bool> RecordingOpener::launch_app(const std::string& desktop_id) {
  bool installed = false;
  {
    std::lock_guard lock(mutex_);
    installed = !installed_ || std::find(installed_->begin(), installed_->end(), desktop_id) != installed_->end();
  }
  if (!installed) return false;
  TRY(record("launch_app " + desktop_id));
  return true;
}

void RecordingOpener::set_installed_apps(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  installed_ = std::move(ids);
}

std::vector<std::string> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace tovik::shell

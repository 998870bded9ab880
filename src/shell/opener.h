// Opens URLs and files with the desktop's default handler and reveals files in their folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tovik::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // with: an optional program to open it with instead of the default handler.
  virtual Result<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path, const std::optional<std::string>& with) = 0;
  virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
  // Starts the installed application of desktop_id ("pavucontrol.desktop") with no file; false when none of that
  // id is installed.
  virtual Result<bool> launch_app(const std::string& desktop_id) = 0;
};

// Records what it is asked and launches nothing (tests).
class RecordingOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override;
  Result<void> open_path(const std::filesystem::path& path, const std::optional<std::string>& with) override;
  Result<void> reveal_item(const std::filesystem::path& path) override;
  // Answers whether desktop_id is among the installed ones (every id, until set_installed_apps says otherwise).
  Result<bool> launch_app(const std::string& desktop_id) override;
  std::vector<std::string> calls() const;
  void fail_with(std::optional<std::string> error);
  void set_installed_apps(std::vector<std::string> ids);

 private:
  Result<void> record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> error_;
  std::optional<std::vector<std::string>> installed_;
};

}  // namespace tovik::shell

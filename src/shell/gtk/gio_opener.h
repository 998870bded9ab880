// The opener over GIO: default handlers from the desktop's MIME associations, and the file manager's
// ShowItems interface on the session bus to reveal a file (its folder is opened when no file manager answers).
#pragma once

#include "shell/opener.h"

namespace tovik::shell {

class GioOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override;
  Result<void> open_path(const std::filesystem::path& path, const std::optional<std::string>& with) override;
  Result<void> reveal_item(const std::filesystem::path& path) override;
  Result<bool> launch_app(const std::string& desktop_id) override;
};

}  // namespace tovik::shell

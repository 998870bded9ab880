// The system proxy from GSettings "org.gnome.system.proxy": switched on when its mode is "manual", with the
// HTTP, HTTPS, FTP and SOCKS hosts as a per-scheme server list. The schema is looked up before any use, so a
// system without it reads as having no settings instead of aborting.
#pragma once

#include <memory>

#include "platform/system_proxy_source.h"

namespace tovik::platform {

class GSettingsProxySource final : public SystemProxySource {
 public:
  std::optional<SystemProxySettings> read() const override;
};

}  // namespace tovik::platform

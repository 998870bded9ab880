// The user's system proxy settings, in the form the application reads them: whether a proxy is switched on,
// and the server text, either one "host:port" for every scheme or a per-scheme list
// "http=host:port;https=host:port;...".
//
// The desktop's own store backs the real source (GSettings "org.gnome.system.proxy", in the GIO layer);
// tests give a fake.
#pragma once

#include <optional>
#include <string>

namespace tovik::platform {

struct SystemProxySettings {
  bool enabled = false;
  std::string server;

  friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

class SystemProxySource {
 public:
  virtual ~SystemProxySource() = default;
  // Nothing when the settings cannot be read (no settings store, or no proxy settings in it).
  virtual std::optional<SystemProxySettings> read() const = 0;
};

// A source that never has settings: what the application uses where the desktop keeps none.
class NoSystemProxy final : public SystemProxySource {
 public:
  std::optional<SystemProxySettings> read() const override { return std::nullopt; }
};

}  // namespace tovik::platform

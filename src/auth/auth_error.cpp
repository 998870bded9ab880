#include "auth/auth_error.h"

#include <fmt/format.h>

#include "core/text.h"
#include "net/http_status.h"

namespace tovik::auth {

std::string AuthError::text() const {
  switch (kind_) {
    case Kind::Timeout:
      if (port_ != 0)
        return fmt::format("Google login timed out: no answer from the browser reached the local port {}", port_);
      return "Google login timed out";
    case Kind::Cancelled:
      return "Google login was cancelled";
    case Kind::LoginInProgress:
      return "Login already in progress";
    case Kind::PortInUse:
      return fmt::format("OAuth callback port {} is already in use", port_);
    case Kind::BrowserOpen:
      return "Failed to open browser: " + detail_;
    case Kind::Network:
      return "Network error: " + detail_;
    case Kind::TokenExchange:
      return "Google token exchange failed: " + detail_;
    case Kind::BackendLogin:
      return "Tovik backend login failed: " + detail_;
    case Kind::TokenExpired:
      return "Token expired or invalid";
    case Kind::AuthStore:
      return "Auth store error: " + detail_;
    case Kind::Internal:
      return "Internal error: " + detail_;
  }
  return "Internal error: " + detail_;
}

std::string truncate_for_error(std::string_view body) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < body.size() && chars < kErrorBodyLimit) {
    auto decoded = core::decode_utf8_at(body, i);
    i += decoded ? decoded->second : 1;
    ++chars;
  }
  if (i >= body.size()) return std::string(body);
  return std::string(body.substr(0, i)) + ".";
}

std::string http_status_text(std::uint16_t status) { return net::http_status_text(status); }

}  // namespace tovik::auth

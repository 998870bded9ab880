// The error of the account subsystem (session store, backend client, sign-in), with the fixed texts that pages,
// events, command answers and logs show; and the helpers that shape HTTP replies into those texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::auth {

class AuthError {
 public:
  // In declaration order; each kind's text is in the table in auth_error.cpp.
  enum class Kind : std::uint8_t {
    Timeout,          // "Google login timed out", or with the port no answer reached (below)
    Cancelled,        // "Google login was cancelled"
    LoginInProgress,  // "Login already in progress"
    PortInUse,        // "OAuth callback port {port} is already in use"
    BrowserOpen,      // "Failed to open browser: {detail}"
    Network,          // "Network error: {detail}"
    TokenExchange,    // "Google token exchange failed: {detail}"
    BackendLogin,     // "Tovik backend login failed: {detail}"
    TokenExpired,     // "Token expired or invalid"
    AuthStore,        // "Auth store error: {detail}"
    Internal,         // "Internal error: {detail}"
  };

  static AuthError timeout() { return AuthError(Kind::Timeout); }
  // The sign-in's time ran out and no callback came to its local port: "Google login timed out: no answer from the
  // browser reached the local port {port}".
  static AuthError timeout_unreached(std::uint16_t port) {
    AuthError e(Kind::Timeout);
    e.port_ = port;
    return e;
  }
  static AuthError cancelled() { return AuthError(Kind::Cancelled); }
  static AuthError login_in_progress() { return AuthError(Kind::LoginInProgress); }
  static AuthError port_in_use(std::uint16_t port) {
    AuthError e(Kind::PortInUse);
    e.port_ = port;
    return e;
  }
  static AuthError browser_open(std::string detail) { return AuthError(Kind::BrowserOpen, std::move(detail)); }
  static AuthError network(std::string detail) { return AuthError(Kind::Network, std::move(detail)); }
  static AuthError token_exchange(std::string detail) { return AuthError(Kind::TokenExchange, std::move(detail)); }
  static AuthError backend_login(std::string detail) { return AuthError(Kind::BackendLogin, std::move(detail)); }
  static AuthError token_expired() { return AuthError(Kind::TokenExpired); }
  static AuthError auth_store(std::string detail) { return AuthError(Kind::AuthStore, std::move(detail)); }
  static AuthError internal(std::string detail) { return AuthError(Kind::Internal, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The payload of the kinds that carry text ("" for the others).
  const std::string& detail() const { return detail_; }
  // The port of PortInUse and of a Timeout no answer reached (0 for the others).
  std::uint16_t port() const { return port_; }

  // The display text.
  std::string text() const;
  // The same text as an Error (its only message), for a command's answer.
  Error to_error() const { return Error(text()); }

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  explicit AuthError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t port_ = 0;
};

template <typename T = void>
using AuthResult = std::expected<T, AuthError>;

// Reply bodies quoted in error texts are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kErrorBodyLimit = 200;

// body itself when it has at most 200 characters, else its first 200 characters and one ".". Never cuts inside a
// character; bytes that are not valid UTF-8 count as one character each.
std::string truncate_for_error(std::string_view body);

// An HTTP status as error texts write it: "400 Bad Request", "418 I'm a teapot", "599 <unknown status code>".
std::string http_status_text(std::uint16_t status);

}  // namespace tovik::auth

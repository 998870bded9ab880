// The account errors' display texts, the shortening of reply bodies for error texts, and status lines.
#include <gtest/gtest.h>

#include <string>

#include "auth/auth_error.h"

namespace tovik::auth {
namespace {

// Checks each error three ways: its kind, its own text, and the text after conversion to the
// general error type, which must add or lose nothing.
TEST(AuthError, EveryKindHasItsDisplayText) {
  struct Row {
    AuthError error;
    AuthError::Kind kind;
    std::string text;
  };
  // Both timeout forms share one kind, so a caller that switches on the kind treats them alike and
  // the port shows up in the text alone.
  const Row rows[] = {
      {AuthError::timeout(), AuthError::Kind::Timeout, "Google login timed out"},
      {AuthError::timeout_unreached(2890), AuthError::Kind::Timeout,
       "Google login timed out: no answer from the browser reached the local port 2890"},
      {AuthError::cancelled(), AuthError::Kind::Cancelled, "Google login was cancelled"},
      {AuthError::login_in_progress(), AuthError::Kind::LoginInProgress, "Login already in progress"},
      {AuthError::port_in_use(2890), AuthError::Kind::PortInUse, "OAuth callback port 2890 is already in use"},
      {AuthError::browser_open("no opener"), AuthError::Kind::BrowserOpen, "Failed to open browser: no opener"},
      {AuthError::network("connection refused"), AuthError::Kind::Network, "Network error: connection refused"},
      {AuthError::token_exchange("400 Bad Request: x"), AuthError::Kind::TokenExchange,
       "Google token exchange failed: 400 Bad Request: x"},
      {AuthError::backend_login("nope"), AuthError::Kind::BackendLogin, "Tovik backend login failed: nope"},
      {AuthError::token_expired(), AuthError::Kind::TokenExpired, "Token expired or invalid"},
      {AuthError::auth_store("parse auth.json: x"), AuthError::Kind::AuthStore, "Auth store error: parse auth.json: x"},
      {AuthError::internal("bad method: invalid HTTP method"), AuthError::Kind::Internal,
       "Internal error: bad method: invalid HTTP method"},
  };
  for (const auto& r : rows) {
    // Names the failing row, since the checks below are the same lines for each of them.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.text(), r.text);
    EXPECT_EQ(r.error.to_error().text(), r.text);
  }
}

TEST(AuthError, TruncateForErrorCountsCharactersNotBytes) {
  const std::string a200(200, 'a');
  EXPECT_EQ(truncate_for_error(""), "");
  EXPECT_EQ(truncate_for_error(a200), a200);
  // 201 characters become the first 200 and a single dot, while exactly 200 come back with no dot.
  EXPECT_EQ(truncate_for_error(a200 + "b"), a200 + ".");

  // 300 characters of two and three bytes each: cut after 200 characters, on a character boundary.
  std::string mixed;
  // Each round adds five bytes for two characters, giving 300 characters in 750 bytes. The
  // expected text takes 100 rounds, 200 characters in 500 bytes; a limit counted in bytes would
  // stop after 40 rounds.
  for (int i = 0; i < 150; ++i) mixed += "\xC3\xA9\xE4\xB8\xAD";  // é 中
  std::string want;
  for (int i = 0; i < 100; ++i) want += "\xC3\xA9\xE4\xB8\xAD";
  EXPECT_EQ(truncate_for_error(mixed), want + ".");
  // Exactly 200 multi-byte characters stay whole.
  EXPECT_EQ(truncate_for_error(want), want);
}

// The number comes first, then the standard phrase. A number without a phrase keeps its digits and
// gets a fixed placeholder, whether it lies in the usual range, like 599, or not, like 0.
TEST(AuthError, StatusTextHasTheReasonPhrase) {
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(0), "0 <unknown status code>");
}

}  // namespace
}  // namespace tovik::auth

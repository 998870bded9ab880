// Passwords in addresses never reach the log: the proxy variables the children get and the deep links a second
// start hands over are logged with the password of their user part as "***".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url_redaction.h"
#include "shell/deep_link.h"
#include "shell/headless/headless_shell.h"
#include "state/system_proxy.h"
#include "support/child_io.h"
#include "support/forked.h"

namespace tovik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::TempDir;

TEST(UrlRedaction, PasswordsAreHiddenWholeWhateverTheyHold) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      // No password: as it is.
      {"http://proxy:8080", "http://proxy:8080"},
      {"http://user@proxy:8080", "http://user@proxy:8080"},
      {"http://user/abc@proxy:8080", "http://user/abc@proxy:8080"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"localhost,127.0.0.1,::1", "localhost,127.0.0.1,::1"},
      {"", ""},
      // An "@" after a plain host and port belongs to the path or query.
      {"http://proxy:8080/?next=a:b@c", "http://proxy:8080/?next=a:b@c"},
      {"http://proxy/path?x=a:b@c#d", "http://proxy/path?x=a:b@c#d"},
      {"http://[::1]:3128/x?a:b@c", "http://[::1]:3128/x?a:b@c"},
      // Passwords of plain characters.
      {"http://user:secret@proxy:8080", "http://user:***@proxy:8080"},
      {"user:secret@proxy:8080", "user:***@proxy:8080"},
      {"socks5://:token@host", "socks5://:***@host"},
      {"http://u:p@[::1]:3128", "http://u:***@[::1]:3128"},
      // Passwords holding the characters that end an authority, and "@": the user part ends at the last "@".
      {"http://user:pa/ss@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:pa?ss@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:pa#ss@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:p@ss:w@proxy:8080/path", "http://user:***@proxy:8080/path"},
      {"http://user:a/b?c#d@e@proxy:3128/path?q#f", "http://user:***@proxy:3128/path?q#f"},
      {"user:p/w?x#y@proxy:8080", "user:***@proxy:8080"},
      {"socks5://:/?#@host:1080", "socks5://:***@host:1080"},
      {"http://user:/x@proxy", "http://user:***@proxy"},       // an empty port is no port
      {"http://user:99999/x@proxy", "http://user:***@proxy"},  // nor one past 65535
      {"http://user:12ab/x@proxy", "http://user:***@proxy"},   // nor one with letters
      {"tovik://me:s/e?c#r@host/cb?code=1", "tovik://me:***@host/cb?code=1"},
      // A user part and an "@" in the query: more is hidden rather than less.
      {"http://user:pw@proxy:8080/?next=a@b", "http://user:***@b"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(core::redact_url_password(r.in), r.out) << r.in;
    EXPECT_EQ(state::redact_proxy_url(r.in), r.out) << r.in;
  }
}

class FakeProxySource final : public platform::SystemProxySource {
 public:
  explicit FakeProxySource(std::optional<platform::SystemProxySettings> s) : settings_(std::move(s)) {}
  std::optional<platform::SystemProxySettings> read() const override { return settings_; }

 private:
  std::optional<platform::SystemProxySettings> settings_;
};

TEST(UrlRedaction, ProxyLogLinesHidePasswordsWithSlashQuestionMarkAndHash) {
  struct Row {
    const char* label;
    const char* inherited;  // ALL_PROXY, or none
    const char* system;     // the system's server text, or none
    const char* secret;     // never in the log
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"inherited, slash",
       "http://me:hunter/2@p:3128",
       nullptr,
       "hunter/2",
       {"[proxy] inherited env: ALL_PROXY=http://me:***@p:3128\n",
        R"([proxy] final env vars: [("ALL_PROXY", "http://me:***@p:3128"), )"}},
      {"inherited, question mark and hash",
       "socks5://me:a?b#c@s:1080",
       nullptr,
       "a?b#c",
       {"[proxy] inherited env: ALL_PROXY=socks5://me:***@s:1080\n"}},
      {"inherited, every one of them and an at sign",
       "http://me:/?#@x@p:3128/",
       nullptr,
       "/?#@x",
       {"[proxy] inherited env: ALL_PROXY=http://me:***@p:3128/\n"}},
      {"system, one server",
       nullptr,
       "me:se/cr?et@sys:9",
       "se/cr?et",
       {R"([proxy] detected Windows system proxy: [("HTTP_PROXY", "http://me:***@sys:9"), ("HTTPS_PROXY", "http://me:***@sys:9")])"}},
      {"system, per scheme",
       nullptr,
       "http=me:x#y@h:1;https=me:z/w@s:2",
       "#y",
       {R"([proxy] final env vars: [("HTTP_PROXY", "http://me:***@h:1"), ("HTTPS_PROXY", "http://me:***@s:2"), )"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir t;
    auto logged = tovik::testing::run_forked(
        [&] {
          FakeProxySource source(r.system ? std::optional(platform::SystemProxySettings{true, r.system})
                                          : std::nullopt);
          auto env = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "ALL_PROXY" && r.inherited) return r.inherited;
            return std::nullopt;
          };
          auto pairs = state::apply_system_proxy_env(env, source);
          // The children still get the values whole.
          if (r.inherited) {
            EXPECT_EQ(pairs.front().second, r.inherited);
          }
        },
        t.path() / "logs");
    EXPECT_THAT(logged, Not(HasSubstr(r.secret)));
    for (const auto& line : r.logged) EXPECT_THAT(logged, HasSubstr(line));
  }
}

TEST(UrlRedaction, DeepLinkLogLinesHidePasswordsAndQueryValues) {
  struct Row {
    const char* url;
    const char* logged;
  };
  const Row rows[] = {
      {"tovik://me:secret@host/cb", "url=tovik://me:***@host/cb\n"},
      {"tovik://me:s/e?c#r@host/cb?code=abc#frag", "url=tovik://me:***\n"},
      {"tovik://oauth/callback?code=secret&mail=a:b@c", "url=tovik://oauth/callback?code=...&mail=...\n"},
      {"tovik://connector/done", "url=tovik://connector/done\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    TempDir t;
    auto logged = tovik::testing::run_forked(
        [&] {
          shell::HeadlessShell shell;
          shell::DeepLinks links({"tovik"});
          EXPECT_TRUE(links.handle_start({"Tovik", r.url}, shell));
          // The page and the listeners get the link whole.
          ASSERT_EQ(shell.events().size(), 1u);
          EXPECT_EQ(shell.events()[0].payload, nlohmann::ordered_json::array({r.url}));
        },
        t.path() / "logs");
    EXPECT_THAT(logged, HasSubstr("deep link received"));
    EXPECT_THAT(logged, HasSubstr(r.logged));
    EXPECT_THAT(logged, Not(HasSubstr("secret")));
    EXPECT_THAT(logged, Not(HasSubstr("s/e?c#r")));
  }
}

}  // namespace
}  // namespace tovik

// The Google side of the sign-in: the consent URL with state and PKCE, the result pages and
// their language, the callback loop on an ephemeral loopback port, the code exchange against the stand-in Google,
// and the backend exchange against the stand-in backend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/callback_server.h"
#include "auth/google_oauth.h"
#include "auth/login_pages.h"
#include "core/json_record.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "shell/headless/headless_shell.h"
#include "support/child_io.h"
#include "support/fake_google.h"
#include "support/mock_backend.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::MockBackend;

TEST(GoogleAuthUrl, CarriesTheClientRedirectStateAndChallenge) {
  // The S256 example of RFC 7636.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  GoogleOAuthSettings s{"123-abc.apps.example", "secret", "https://accounts.example/o/oauth2/v2/auth", "t"};
  OAuthAttempt attempt{"st-1", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"};
  const auto url = build_google_auth_url(s, attempt);
  EXPECT_EQ(url,
            "https://accounts.example/o/oauth2/v2/auth?client_id=123-abc.apps.example"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A2890%2Fcallback%2Fgooglelogin&response_type=code"
            "&scope=openid%20email%20profile&access_type=offline&prompt=select_account&state=st-1"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
  EXPECT_THAT(auth_url_for_log(url), HasSubstr("&state=<hidden>&code_challenge="));
  EXPECT_THAT(auth_url_for_log(url), Not(HasSubstr("st-1")));

  auto a = new_oauth_attempt();
  auto b = new_oauth_attempt();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state.size(), 43u);
  EXPECT_EQ(a->code_verifier.size(), 43u);
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->state, a->code_verifier);
}

TEST(GoogleOAuthSettings, ComeFromTheEnvironmentWithGoogleEndpointsAsDefaults) {
  tovik::testing::ScopedEnv env;
  for (const char* v : {"VANTOR_TOVIK_GOOGLE_CLIENT_ID", "VANTOR_TOVIK_GOOGLE_CLIENT_SECRET",
                        "VANTOR_TOVIK_GOOGLE_AUTH_URL", "VANTOR_TOVIK_GOOGLE_TOKEN_URL"})
    env.set(v, std::nullopt);
  auto s = google_oauth_settings();
  EXPECT_EQ(s.client_id, "");  // the test build fixes none
  EXPECT_EQ(s.authorization_endpoint, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(s.token_endpoint, "https://oauth2.googleapis.com/token");
  env.set("VANTOR_TOVIK_GOOGLE_CLIENT_ID", " id-1 ");
  env.set("VANTOR_TOVIK_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token");
  s = google_oauth_settings();
  EXPECT_EQ(s.client_id, "id-1");
  EXPECT_EQ(s.token_endpoint, "http://127.0.0.1:9/token");
}

TEST(ResultPages, LanguageFromTheFirstAcceptLanguage) {
  struct Case {
    HeaderList headers;
    PageLanguage expected;
  };
  const std::vector<Case> cases = {
      {{{"Accept-Language", "zh-CN,zh;q=0.9"}}, PageLanguage::Zh},
      {{{"accept-language", " AR "}}, PageLanguage::Ar},
      {{{"Accept-Language", "fr_FR"}}, PageLanguage::Fr},
      {{{"Accept-Language", "fr-CA,zh;q=0.5"}}, PageLanguage::Fr},
      {{{"Accept-Language", "de-DE,fr"}}, PageLanguage::En},
      {{{"Accept-Language", "zh;q=0.8"}}, PageLanguage::En},
      {{{"Accept-Language", "*"}}, PageLanguage::En},
      {{{"Accept-Language", ""}, {"Accept-Language", "fr"}}, PageLanguage::En},
      {{{"Host", "localhost"}}, PageLanguage::Zh},
  };
  for (const auto& c : cases) EXPECT_EQ(page_language(c.headers), c.expected) << c.headers.front().second;
  EXPECT_EQ(dir_attribute(PageLanguage::Ar), "rtl");
  EXPECT_EQ(dir_attribute(PageLanguage::Fr), "ltr");
}

TEST(ResultPages, ShowTextsEscapedAndTheSuccessScriptGetsTheUrlsUnchanged) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;");

  const auto failure = login_error_page(PageLanguage::Ar, "<script>alert('x')</script>");
  EXPECT_THAT(failure, HasSubstr(R"(<html lang="ar" dir="rtl">)"));
  EXPECT_THAT(failure, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"));
  EXPECT_THAT(failure, Not(HasSubstr("<script>")));
  EXPECT_THAT(failure, HasSubstr("<title>\xD9\x81\xD8\xB4\xD9\x84"));

  const auto success =
      login_success_page(PageLanguage::Fr, "tovik://oauth/login-success", "https://w.example#token=a%2B</script>");
  EXPECT_THAT(success, HasSubstr("<title>Connexion r\xC3\xA9ussie</title>"));
  EXPECT_THAT(success, HasSubstr("l\xE2\x80\x99"
                                 "application"));
  EXPECT_THAT(success, HasSubstr(R"(window.location.href = "tovik://oauth/login-success";)"));
  EXPECT_THAT(success,
              HasSubstr(R"(window.location.replace("https://w.example#token=a%2B\u003c/script\u003e"); }, 1200);)"));
  EXPECT_THAT(success, HasSubstr("href=\"data:image/svg+xml;base64,"));

  const auto response = html_page_response(200, "<p>x</p>");
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
}

TEST(BackendAnswer, EnvelopeModelsAndWebsiteLink) {
  GoogleLoginInfo info{"t", "e@x", 7, std::nullopt, std::nullopt, false, std::nullopt, "k", "https://b", "m"};
  struct Case {
    std::string name;
    GoogleLoginResponse response;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"success", {"1", "success", std::nullopt, info}, std::nullopt},
      {"no info", {"1", "success", "ok", std::nullopt}, "Tovik backend login failed: missing info field"},
      {"expired", {"401", "success", "x", info}, "Token expired or invalid"},
      {"upper-case state", {"1", "SUCCESS", std::nullopt, info}, "Tovik backend login failed: unknown backend error"},
      {"empty message", {"2", "error", "", std::nullopt}, "Tovik backend login failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_login_response(c.response);
    if (c.error) EXPECT_EQ(got.error().text(), *c.error);
    else EXPECT_EQ(*got, info);
  }

  // The older single-model keys make one lumeral entry; an empty one makes none; a list wins over them.
  EXPECT_EQ(login_model_entries(info),
            (std::vector<state::GatewayModelEntry>{{"lumeral", "m", "k", "https://b", std::nullopt}}));
  auto empty_model = info;
  empty_model.model_name = "";
  EXPECT_TRUE(login_model_entries(empty_model).empty());
  auto listed = info;
  listed.gateway_model_list = std::vector<state::GatewayModelEntry>{{"Lumeral", "x", "y", "z", "openai"}};
  EXPECT_EQ(login_model_entries(listed), *listed.gateway_model_list);
  EXPECT_EQ(find_lumeral_entry(*listed.gateway_model_list), nullptr);

  EXPECT_EQ(website_token_url("https://w", "a+b/c=", false), "https://w#token=a%2Bb%2Fc%3D");
  EXPECT_EQ(website_token_url("https://w", "t", true), "https://w#token=t&new=1");

  auto quoted = json::read_json<GoogleLoginInfo>(R"({"token":"t","email":"e","userId":"42","isNew":false})");
  EXPECT_FALSE(quoted);
  auto minimal = json::read_json<GoogleLoginInfo>(R"({"token":"t","email":"e","userId":-5,"isNew":true,"x":1})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->user_id, -5);
}

// ---------------------------------------------------------------------------------------------------------------
// The callback server and loop on an ephemeral port.

// A raw HTTP exchange over one connection: sends text, reads until the peer closes or the answer is complete.
std::string raw_exchange(std::uint16_t port, const std::string& text) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string get(std::uint16_t port, const std::string& target, const std::string& language = "en-US") {
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAccept-Language: " + language +
                                "\r\nConnection: close\r\n\r\n");
}

class CallbackLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = CallbackServer::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().text();
    server_ = std::move(*bound);
    port_ = server_->port();
    settings_ = {"cid", "csecret", "http://127.0.0.1:9/auth", "http://127.0.0.1:9/token"};
    shell_.add_window("main");
  }

  std::future<AuthResult<state::CurrentUser>> start(std::chrono::milliseconds deadline = 30s) {
    return std::async(std::launch::async, [this, deadline] {
      return oauth_callback_loop(std::move(server_), shell_, settings_, attempt_, CallbackLoopOptions{deadline});
    });
  }

  std::unique_ptr<CallbackServer> server_;
  std::uint16_t port_ = 0;
  GoogleOAuthSettings settings_;
  OAuthAttempt attempt_{"the-state", "the-verifier"};
  shell::HeadlessShell shell_;
};

TEST_F(CallbackLoopTest, StrayRequestsGet404AndTheCallbackEndsTheLoop) {
  auto loop = start();
  // A connection that never sends a word does not hold the loop up.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Other paths, the callback without this attempt's state, and targets that form no URL (the asterisk, the
  // absolute and the authority forms, even with the right state).
  const std::string absolute = "http://localhost:" + std::to_string(port_) + "/callback/googlelogin?state=the-state";
  for (const std::string& line :
       std::vector<std::string>{"GET /favicon.ico", "GET /callback/googlelogin/", "GET /Callback/googlelogin",
                                "GET /callback/googlelogin?code=x", "GET /callback/googlelogin?code=x&state=wrong",
                                "GET *", "OPTIONS *", "GET " + absolute + "&code=c",
                                "GET " + absolute + "&error=denied", "CONNECT localhost:" + std::to_string(port_)}) {
    const auto answer = raw_exchange(port_, line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 404 Not Found")) << line;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nnot found")) << line;
  }
  // Two requests on one kept-alive connection: both answered.
  const auto two =
      raw_exchange(port_, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t answers = 0;
  for (auto at = two.find("404 Not Found"); at != std::string::npos; at = two.find("404 Not Found", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u);

  const auto page = get(port_, "/callback/googlelogin?state=the-state&error=%3Cb%3Edenied&code=ignored", "zh-CN");
  EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html; charset=utf-8"));
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;denied"));
  EXPECT_THAT(page, HasSubstr(R"(<html lang="zh" dir="ltr">)"));
  EXPECT_EQ(loop.get().error(), AuthError::cancelled());
  // The server is closed with the loop.
  EXPECT_EQ(get(port_, "/callback/googlelogin"), "connect failed");
}

TEST_F(CallbackLoopTest, MissingCodeAndDeadline) {
  {
    auto loop = start();
    EXPECT_THAT(get(port_, "/callback/googlelogin?state=the-state&scope=x"), HasSubstr("missing code"));
    EXPECT_EQ(loop.get().error(), AuthError::cancelled());
  }
  {
    SetUp();
    auto loop = start(300ms);
    EXPECT_THAT(get(port_, "/callback/googlelogin?code=c&state=not-it"), HasSubstr("404"));
    EXPECT_EQ(loop.get().error(), AuthError::timeout());
  }
  {
    // Nothing for the callback's path: the time ran out with no answer from the browser at the port.
    SetUp();
    auto loop = start(300ms);
    EXPECT_THAT(get(port_, "/favicon.ico"), HasSubstr("404"));
    EXPECT_EQ(loop.get().error().text(),
              fmt::format("Google login timed out: no answer from the browser reached the local port {}", port_));
  }
}

TEST_F(CallbackLoopTest, AFailedCodeExchangeShowsItsTextOnThePage) {
  tovik::testing::FakeGoogle google;
  google.token_answer(400, std::string(R"({"error":"invalid_grant","pad":")") + std::string(300, 'x') + "\"}");
  settings_.token_endpoint = google.token_endpoint();
  auto loop = start();
  const auto page = get(port_, "/callback/googlelogin?state=the-state&code=4%2F0abc", "en");
  auto got = loop.get();
  const std::string expected =
      "Google token exchange failed: 400 Bad Request: " +
      truncate_for_error(std::string(R"({"error":"invalid_grant","pad":")") + std::string(300, 'x') + "\"}");
  EXPECT_EQ(got.error().text(), expected);
  EXPECT_THAT(page, HasSubstr(html_escape(expected)));
  EXPECT_THAT(page, HasSubstr("Login Failed"));
  // The code went back decoded, then form-encoded, with the verifier and the redirect URI of this port.
  const auto requests = google.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"],
            "code=4%2F0abc&client_id=cid&client_secret=csecret&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                std::to_string(port_) +
                "%2Fcallback%2Fgooglelogin&grant_type=authorization_code&code_verifier=the-verifier");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
}

// Raises the soft limit on open files to at least `wanted` for the life of the guard (the hard limit too, which
// the tests' root may do), and puts it back.
class OpenFileLimit {
 public:
  // As far as the hard limit goes when it cannot be raised (an ordinary user): the floods still fit in it here.
  explicit OpenFileLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur >= wanted) return;
    raised.rlim_cur = wanted;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    raised = saved_;
    raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Connections that any local user may open and leave silent do not keep the browser's callback out: the server
// has room for a flood of them, and where its room is smaller, the short deadline for a request's head clears them.
TEST(CallbackServerFlood, TheCallbackIsAnsweredWhileTwoThousandIdleConnectionsAreHeld) {
  constexpr int kIdle = 2000;
  OpenFileLimit files(3 * kIdle + 1024);  // the idle ends here, the server's, and what the process holds already
  CallbackServerLimits small_room;
  small_room.max_connections = 500;
  small_room.head_timeout = 100ms;
  struct Case {
    std::string name;
    CallbackServerLimits limits;
  };
  const Case cases[] = {{"the default room", {}}, {"a small room and a short head deadline", small_room}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = CallbackServer::bind("127.0.0.1", 0, c.limits);
    ASSERT_TRUE(bound) << bound.error().text();
    const std::uint16_t port = (*bound)->port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connect_one = [&a] {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
      return fd;
    };
    // The flood first, every connection silent and waiting in the listen backlog; then the browser's callback.
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(connect_one());
      ASSERT_TRUE(idle.back()) << "idle connection " << i << ": " << std::strerror(errno);
    }
    auto browser = connect_one();
    ASSERT_TRUE(browser);
    const std::string request =
        "GET /callback/googlelogin?state=the-state&error=denied HTTP/1.1\r\nHost: localhost\r\n"
        "Accept-Language: en\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(browser.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));

    // The loop's own deadline, far beyond the work, is the bound: a callback still waiting behind the flood would
    // end it with Timeout.
    shell::HeadlessShell shell;
    shell.add_window("main");
    GoogleOAuthSettings settings{"cid", "csecret", "http://127.0.0.1:9/auth", "http://127.0.0.1:9/token"};
    auto got = oauth_callback_loop(std::move(*bound), shell, settings, OAuthAttempt{"the-state", "the-verifier"},
                                   CallbackLoopOptions{60s});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AuthError::cancelled());
    std::string page;
    char buf[4096];
    for (ssize_t n; (n = ::read(browser.get(), buf, sizeof buf)) > 0;) page.append(buf, static_cast<std::size_t>(n));
    EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(page, HasSubstr("Login Failed"));
  }
}

// A connection to the callback port from this process, made with the given receive buffer (0: the system's).
// Fails the test when it cannot be made.
platform::UniqueFd loopback_connection(std::uint16_t port, int receive_buffer = 0) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd) << std::strerror(errno);
  if (!fd) return fd;
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    fd.reset();
  }
  return fd;
}

// Sends the browser's callback (with an error, so that no exchange follows) and reads the page until the server
// closes the connection, or for at most `limit`.
std::string browser_callback(std::uint16_t port, std::chrono::seconds limit) {
  auto fd = loopback_connection(port);
  if (!fd) return "connect failed";
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request =
      "GET /callback/googlelogin?state=the-state&error=denied HTTP/1.1\r\nHost: localhost\r\n"
      "Accept-Language: en\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "send failed";
  std::string page;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) page.append(buf, static_cast<std::size_t>(n));
  return page;
}

std::future<AuthResult<state::CurrentUser>> run_loop(std::unique_ptr<CallbackServer> server, shell::Shell& shell,
                                                     std::chrono::seconds deadline) {
  return std::async(std::launch::async, [server = std::move(server), &shell, deadline]() mutable {
    GoogleOAuthSettings settings{"cid", "csecret", "http://127.0.0.1:9/auth", "http://127.0.0.1:9/token"};
    return oauth_callback_loop(std::move(server), shell, settings, OAuthAttempt{"the-state", "the-verifier"},
                               CallbackLoopOptions{deadline});
  });
}

// Connections that send requests back to back and never read a byte of their answers, on a thread of their own
// until destroyed. A connection the server closes is left closed.
class NonReadingSenders {
 public:
  NonReadingSenders(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      // A small receive buffer: the answers back up after a few requests.
      auto fd = loopback_connection(port, 4096);
      if (!fd) return;
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      fds_.push_back(std::move(fd));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~NonReadingSenders() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  NonReadingSenders(const NonReadingSenders&) = delete;
  NonReadingSenders& operator=(const NonReadingSenders&) = delete;

  // Waits until every connection has found the server no longer reading it (its sends would block), or it was
  // closed. False when that took more than two minutes.
  bool wait_until_each_is_backed_up() {
    std::unique_lock lock(mutex_);
    return backed_up_cv_.wait_for(lock, 120s, [this] { return backed_up_ == fds_.size(); });
  }

 private:
  void run() {
    const std::string request = "GET /stray HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
    std::vector<std::size_t> offset(fds_.size(), 0);
    std::vector<bool> counted(fds_.size(), false);
    std::vector<bool> gone(fds_.size(), false);
    auto count = [&](std::size_t i) {
      if (counted[i]) return;
      counted[i] = true;
      std::lock_guard lock(mutex_);
      ++backed_up_;
      backed_up_cv_.notify_all();
    };
    while (!stop_) {
      std::vector<pollfd> polled;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (gone[i]) continue;
        polled.push_back({fds_[i].get(), POLLOUT, 0});
        which.push_back(i);
      }
      if (polled.empty()) return;
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        const std::size_t i = which[k];
        for (;;) {
          const ssize_t n = ::send(fds_[i].get(), request.data() + offset[i], request.size() - offset[i],
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            count(i);
            break;
          }
          if (n <= 0) {
            gone[i] = true;
            count(i);
            break;
          }
          offset[i] = (offset[i] + static_cast<std::size_t>(n)) % request.size();
        }
      }
    }
  }

  std::vector<platform::UniqueFd> fds_;
  std::mutex mutex_;
  std::condition_variable backed_up_cv_;
  std::size_t backed_up_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Requests on other paths are answered without the loop waiting for the answers to be read: three connections that
// send requests back to back and never read leave the loop free for the browser. Their answers' write deadline
// lies beyond the loop's own, which a loop held up by one of them would reach first.
TEST(CallbackLoopStrays, TheCallbackIsTakenBehindConnectionsThatNeverReadTheirAnswers) {
  struct Row {
    const char* name;
    std::size_t room;
  };
  // With a room of three the strays fill it, and the browser's connection takes the place of one of them.
  const Row rows[] = {{"the default room", CallbackServerLimits{}.max_connections}, {"a room the strays fill", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CallbackServerLimits limits;
    limits.max_connections = row.room;
    limits.write_timeout = 10min;
    auto bound = CallbackServer::bind("127.0.0.1", 0, limits);
    ASSERT_TRUE(bound) << bound.error().text();
    const std::uint16_t port = (*bound)->port();
    shell::HeadlessShell shell;
    shell.add_window("main");
    auto loop = run_loop(std::move(*bound), shell, 60s);

    NonReadingSenders strays(port, 3);
    ASSERT_TRUE(strays.wait_until_each_is_backed_up());
    const auto page = browser_callback(port, 120s);
    EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(page, HasSubstr("Login Failed"));
    EXPECT_EQ(loop.get().error(), AuthError::cancelled());
  }
}

// Connections held open on the callback port from a thread of their own, half silent and half sending a body too
// slowly; each one the server closes is opened again, as a local user flooding the port would: on the next pass,
// one blocking connect after the other, or at once, with every connect in flight together (a connect the system
// does not complete stays in flight; one it refuses is tried again at once).
class HeldConnections {
 public:
  enum class Reopen { NextPass, AtOnce };
  HeldConnections(std::uint16_t port, int count, Reopen reopen = Reopen::NextPass)
      : port_(port),
        reopen_(reopen),
        fds_(static_cast<std::size_t>(count)),
        connecting_(static_cast<std::size_t>(count), false) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeldConnections() {
    stop_ = true;
    thread_.join();
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  std::uint64_t reopened() const { return reopened_; }

 private:
  // Opens slot i; a blocking connect the system does not complete within a second is tried again on the next pass.
  void open(std::size_t i) {
    const int nonblocking = reopen_ == Reopen::AtOnce ? SOCK_NONBLOCK : 0;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblocking, 0));
    if (!fd) return;
    const timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (reopen_ != Reopen::AtOnce || errno != EINPROGRESS) return;
      connecting_[i] = true;
    } else {
      connected(i, fd.get());
    }
    fds_[i] = std::move(fd);
  }

  void connected(std::size_t i, int fd) {
    connecting_[i] = false;
    if (i % 2 == 1) {
      const std::string_view slow = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
      (void)::send(fd, slow.data(), slow.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void dropped(std::size_t i) {
    fds_[i].reset();
    connecting_[i] = false;
    ++reopened_;
    if (reopen_ == Reopen::AtOnce) open(i);
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    char buf[512];
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (!fds_[i]) open(i);
      }
      polled.clear();
      which.clear();
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!fds_[i]) continue;
        polled.push_back({fds_[i].get(), static_cast<short>(connecting_[i] ? POLLOUT : POLLIN | POLLRDHUP), 0});
        which.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        const std::size_t i = which[k];
        if (connecting_[i]) {
          int error = 0;
          socklen_t size = sizeof error;
          if (::getsockopt(polled[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            connected(i, polled[k].fd);
          else dropped(i);
          continue;
        }
        const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        dropped(i);
      }
    }
  }

  std::uint16_t port_;
  Reopen reopen_;
  std::vector<platform::UniqueFd> fds_;
  std::vector<bool> connecting_;
  std::atomic<std::uint64_t> reopened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The flood on the sign-in's own port and the server's own room and deadlines: thousands of connections held for
// half a minute, each closed one opened again, then the browser's callback. The loop's deadline lies far beyond the
// work. More are held than the server has room for, so it closes some to take the others, and they come back: at
// once, the backlog stays full unless every wake-up of the server takes all that wait in it.
TEST(CallbackServerFlood, TheCallbackIsAnsweredBehindThousandsOfConnectionsHeldForHalfAMinute) {
  constexpr auto kHold = 30s;
  struct Row {
    int held;
    HeldConnections::Reopen reopen;
  };
  const Row rows[] = {{8000, HeldConnections::Reopen::NextPass},
                      {6000, HeldConnections::Reopen::AtOnce},
                      {12000, HeldConnections::Reopen::AtOnce}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} held, reopened {}", row.held,
                             row.reopen == HeldConnections::Reopen::AtOnce ? "at once" : "on the next pass"));
    // The held ends here, the server's room and its backlog, and what the process holds already.
    OpenFileLimit files(static_cast<rlim_t>(row.held) + 2 * CallbackServerLimits{}.max_connections + 1024);
    auto bound = CallbackServer::bind_loopback(kOAuthCallbackPort);
    ASSERT_TRUE(bound) << bound.error().text();
    shell::HeadlessShell shell;
    shell.add_window("main");
    auto loop = run_loop(std::move(*bound), shell, kHold + 120s);
    {
      HeldConnections flood(kOAuthCallbackPort, row.held, row.reopen);
      std::this_thread::sleep_for(kHold);  // the length of the flood, not a wait for the server
      const auto page = browser_callback(kOAuthCallbackPort, 180s);
      EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK"));
      EXPECT_THAT(page, HasSubstr("Login Failed"));
      EXPECT_GT(flood.reopened(), 0u);
    }
    EXPECT_EQ(loop.get().error(), AuthError::cancelled());
  }
}

// A local program (tests/fixtures/callback_flood.py) that holds connections to the callback port, shared among the
// loopback addresses it listens on, and opens each one again as soon as the server drops it, until destroyed.
class ReopeningFlood {
 public:
  ReopeningFlood(std::uint16_t port, int count) {
    platform::Command cmd(tovik::testing::python());
    cmd.arg((tovik::testing::fixtures_dir() / "callback_flood.py").string())
        .arg(std::to_string(port))
        .arg(std::to_string(count));
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto spawned = platform::spawn(std::move(cmd));
    if (!spawned) {
      ADD_FAILURE() << "the flood did not start: " << spawned.error().text();
      return;
    }
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    opened_ = tovik::testing::read_line(out_.get());
    EXPECT_TRUE(opened_.starts_with("opened ")) << opened_;
  }
  ~ReopeningFlood() {
    in_.reset();  // its end of input ends it
    if (out_) ended_ = tovik::testing::read_all(out_.get());
  }
  ReopeningFlood(const ReopeningFlood&) = delete;
  ReopeningFlood& operator=(const ReopeningFlood&) = delete;

  // "opened N on ADDRESSES": what the flood holds.
  const std::string& opened() const { return opened_; }

  // Waits until the server has dropped, and the flood opened again, at least `count` connections since it began.
  // False when the flood ended first.
  bool wait_reopened(std::uint64_t count) {
    while (reopened_ < count) {
      const auto line = tovik::testing::read_line(out_.get());
      if (line.empty()) return false;
      if (line.starts_with("reopened ")) reopened_ = std::stoull(line.substr(9));
    }
    return true;
  }

 private:
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  std::string opened_;
  std::uint64_t reopened_ = 0;
  std::string ended_;
};

// A connect to address:port that gives up after `limit`: 0 when connected, else the errno (ETIMEDOUT for the
// limit).
int connect_within(const sockaddr_storage& address, socklen_t size, platform::UniqueFd& fd,
                   std::chrono::milliseconds limit) {
  fd = platform::UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

// The browser's side of the callback to http://localhost:<port>/callback/googlelogin, reached as browsers reach
// localhost: its IPv6 loopback first, then its IPv4 loopback when that one cannot be reached. "answered" when the
// first address gave the result page; else what each address gave. A browser whose every try fails shows the
// first try's refusal ("connection refused"), so a refused first try counts although the second got through.
std::string browser_reaches_localhost(std::uint16_t port, std::chrono::milliseconds connect_limit) {
  std::string outcome;
  for (const bool v6 : {true, false}) {
    const char* name = v6 ? "::1" : "127.0.0.1";
    if (!outcome.empty()) outcome += "; ";
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *a;
    }
    platform::UniqueFd fd;
    const int error = connect_within(address, size, fd, connect_limit);
    if (error != 0) {
      outcome += fmt::format("{}: {}", name, error == ETIMEDOUT ? "no connection in time" : std::strerror(error));
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const timeval wait{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = fmt::format(
        "GET /callback/googlelogin?error=denied HTTP/1.1\r\nHost: localhost:{}\r\nAccept-Language: en\r\n"
        "Connection: close\r\n\r\n",
        port);
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return outcome + fmt::format("{}: the request could not be sent", name);
    const auto page = tovik::testing::read_all(fd.get());
    if (!page.starts_with("HTTP/1.1 200 OK") || page.find("Login Failed") == std::string::npos)
      return outcome + fmt::format("{}: connected, but the page was \"{}\"", name, page.substr(0, 200));
    return outcome.empty() ? "answered" : outcome + fmt::format("{}: answered", name);
  }
  return outcome;
}

// The callback server as the sign-in binds it, served on a thread of its own until destroyed: the callback path
// gets a result page, any other a 404 in the background, as the sign-in's loop answers them.
class ServedCallbackPort {
 public:
  explicit ServedCallbackPort(std::unique_ptr<CallbackServer> server) : server_(std::move(server)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = server_->receive(50ms);
        if (!got || !*got) continue;
        if ((*got)->request().target.starts_with(kCallbackPath))
          (void)server_->respond(**got, {200, "text/html; charset=UTF-8", "<h1>Login Failed</h1>"});
        else (void)server_->respond_in_background(**got, {404, "text/plain; charset=UTF-8", "not found"});
      }
    });
  }
  ~ServedCallbackPort() {
    stop_ = true;
    thread_.join();
  }
  ServedCallbackPort(const ServedCallbackPort&) = delete;
  ServedCallbackPort& operator=(const ServedCallbackPort&) = delete;

 private:
  std::unique_ptr<CallbackServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A local program keeps thousands of connections to the sign-in's port, shared among the loopback addresses the
// server listens on, and opens each dropped one again at once; meanwhile twenty browsers, one after the other, each
// once the server has dropped (and the flood opened again) another thousand connections, reach localhost as browsers
// do (IPv6 first) and must each get the result page from their first try. A browser's connect may take half a
// minute: the system's tries of a handshake whose first try found the backlog full.
TEST(CallbackServerFlood, EveryBrowserIsAnsweredWhileAProgramReopensEachDroppedConnectionAtOnce) {
  constexpr int kBrowsers = 20;
  for (const int held : {6000, 12000}) {
    SCOPED_TRACE(fmt::format("{} held", held));
    OpenFileLimit files(2 * CallbackServerLimits{}.max_connections + 1024);  // the server's room and backlog
    auto bound = CallbackServer::bind_loopback(kOAuthCallbackPort);
    ASSERT_TRUE(bound) << bound.error().text();
    ServedCallbackPort served(std::move(*bound));
    ReopeningFlood flood(kOAuthCallbackPort, held);
    SCOPED_TRACE(flood.opened());
    ASSERT_TRUE(flood.wait_reopened(static_cast<std::uint64_t>(held)));
    std::vector<std::string> failed;
    for (int browser = 1; browser <= kBrowsers; ++browser) {
      ASSERT_TRUE(flood.wait_reopened(static_cast<std::uint64_t>(held + browser * 1000)));
      const auto outcome = browser_reaches_localhost(kOAuthCallbackPort, 30s);
      if (outcome != "answered") failed.push_back(fmt::format("browser {}: {}", browser, outcome));
    }
    EXPECT_THAT(failed, ::testing::IsEmpty());
  }
}

TEST(GoogleCodeExchange, AnswersAndFailures) {
  tovik::testing::FakeGoogle google;
  GoogleOAuthSettings s{"cid", "sec", "", google.token_endpoint()};
  google.token_answer(200, R"({"access_token":"a","id_token":"the-id"})");
  EXPECT_EQ(*exchange_google_code(s, "c", "v"), "the-id");
  google.token_answer(200, R"({"access_token":"a"})");
  EXPECT_THAT(exchange_google_code(s, "c", "v").error().text(),
              ::testing::StartsWith("Google token exchange failed: parse google token JSON: "));
  google.token_answer(418, "short");
  EXPECT_EQ(exchange_google_code(s, "c", "v").error().text(), "Google token exchange failed: 418 I'm a teapot: short");
  s.token_endpoint = "http://127.0.0.1:1/token";
  EXPECT_THAT(exchange_google_code(s, "c", "v").error().text(),
              ::testing::StartsWith("Network error: google /token: "));
}

// A transport failure before the reply's head names the request; one while its body is read names the body.
TEST(SignInExchanges, ABodyThatBreaksOffIsToldFromARequestThatFails) {
  MockBackend server;
  tovik::testing::ScopedEnv env;
  env.set("VANTOR_TOVIK_API_BASE_URL", server.url());
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.set(v, std::nullopt);
  const GoogleOAuthSettings google{"cid", "sec", "", server.url() + "/token"};
  struct Row {
    const char* name;
    MockBackend::Answer answer;
    std::string google_error;
    std::string backend_error;
  };
  const Row rows[] = {
      {"body breaks off", MockBackend::Answer::text(200, std::string(4000, 'z')).with_mode("close_early"),
       "Network error: read google /token body: ", "Network error: read tovik login body: "},
      {"closed before an answer", MockBackend::Answer::in_mode("close"),
       "Network error: google /token: ", "Network error: tovik login: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server.route("POST", "/token", {r.answer});
    server.route("POST", "/open/google/login", {r.answer});
    const auto google_error = exchange_google_code(google, "c", "v").error().text();
    EXPECT_THAT(google_error, ::testing::StartsWith(r.google_error));
    EXPECT_GT(google_error.size(), r.google_error.size());
    const auto backend_error = backend_google_login("x").error().text();
    EXPECT_THAT(backend_error, ::testing::StartsWith(r.backend_error));
    EXPECT_GT(backend_error.size(), r.backend_error.size());
  }
}

TEST(BackendGoogleLogin, RequestAnswersAndFailures) {
  MockBackend backend;
  tovik::testing::ScopedEnv env;
  env.set("VANTOR_TOVIK_API_BASE_URL", backend.url());
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.set(v, std::nullopt);
  backend.route_json("POST", "/open/google/login", 200,
                     R"({"code":"1","state":"success","info":{"token":"t","email":"e@x","userId":9,"isNew":false,)"
                     R"("nickname":null,"gatewayModelList":null}})");
  auto info = backend_google_login("id-\"tok\"");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->user_id, 9);
  const auto sent = backend.requests().back();
  EXPECT_EQ(sent.body, R"({"credential":"id-\"tok\""})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_TRUE(sent.header("Accept-Language").has_value());

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string long_page(5000, 'p');
  const std::vector<Case> cases = {
      {401, R"({"code":"401"})", R"(Tovik backend login failed: HTTP 401 Unauthorized: {"code":"401"})"},
      {200, R"({"code":"401","state":"x"})", "Token expired or invalid"},
      {502, long_page, "Tovik backend login failed: HTTP 502 Bad Gateway: " + std::string(200, 'p') + "."},
      {200, R"({"code":"0","state":"error","message":"no such user"})", "Tovik backend login failed: no such user"},
  };
  for (const auto& c : cases) {
    backend.route_json("POST", "/open/google/login", c.status, c.body);
    EXPECT_EQ(backend_google_login("x").error().text(), c.error) << c.body;
  }
  backend.route_json("POST", "/open/google/login", 200,
                     R"({"code":"1","state":"success","info":{"token":"t","email":"e","userId":"9","isNew":false}})");
  EXPECT_THAT(backend_google_login("x").error().text(),
              ::testing::StartsWith("Tovik backend login failed: invalid JSON: "));
  env.set("VANTOR_TOVIK_API_BASE_URL", "http://127.0.0.1:1");
  EXPECT_THAT(backend_google_login("x").error().text(), ::testing::StartsWith("Network error: tovik login: "));
}

}  // namespace
}  // namespace tovik::auth

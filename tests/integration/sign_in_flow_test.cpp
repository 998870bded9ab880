// The Google sign-in end to end through the dispatcher: the page's auth_google_login, a "browser" that follows
// the consent URL to the stand-in Google and back to the callback server on 127.0.0.1:2890, the stand-in backend,
// the session file, the agent's credential files, the events, and the chat adapter and gateway restarted.
//
// These tests hold port 2890 (CTest resource lock port-2890).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/client_slot.h"
#include "app/commands.h"
#include "auth/login_pages.h"
#include "auth/session_store.h"
#include "auth/sign_in.h"
#include "core/json_record.h"
#include "core/version.h"
#include "gateway/commands.h"
#include "gateway/status.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/fake_acp_core.h"
#include "support/fake_gateway_core.h"
#include "support/fake_google.h"
#include "support/mock_backend.h"
#include "support/page_call.h"
#include "support/quick_gateway.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::eventually;
using tovik::testing::slurp;

constexpr const char* kClientId = "1234-test.apps.example";
constexpr const char* kClientSecret = "s3cret-for-tests";

// The neighbours that are not built yet, as the flow calls them.
struct RecordingNeighbours : SignInNeighbours {
  // Held while a call is recorded. The tests take it when they poll sales_agent_starts, which can
  // still change after the sign-in has answered.
  std::mutex mutex;
  std::vector<std::string> vision_calls;
  int sales_agent_starts = 0;
  bool write_vision_entry = false;  // also write it, as the application does

  // Records one string per call, key|core_dir|host with "-" where no host was given, so a test can
  // compare all three arguments at once. The strings are copied into the record before the
  // co_return below moves them on.
  rt::Task<Result<void>> configure_vision_mcp(std::string key, std::string core_dir,
                                              std::optional<std::string> host) override {
    {
      // The inner block drops the lock before the co_await: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      vision_calls.push_back(key + "|" + core_dir + "|" + host.value_or("-"));
    }
    if (write_vision_entry)
      co_return co_await SignInNeighbours::configure_vision_mcp(std::move(key), std::move(core_dir), std::move(host));
    co_return Result<void>{};
  }
  // Counts the call, then fails. The tests still expect a successful sign-in, so a sales agent
  // that cannot start must not turn into a login error.
  rt::Task<Result<core::SalesAgentStatus>> start_sales_agent(shell::Shell&, std::shared_ptr<state::AppState>) override {
    {
      std::lock_guard lock(mutex);
      ++sales_agent_starts;
    }
    co_return fail("no sales agent here");
  }
};

// The backend's answer to a good login. The token holds +, / and =, which must be percent-encoded
// in the success page's link. The null avatarUrl must reach the page as an empty string. The
// second model has another provider, so a flow that took the wrong entry's key or URL would show
// up in the credential checks.
std::string login_answer(bool is_new) {
  return ordered_json{{"code", "1"},
                      {"state", "success"},
                      {"message", "ok"},
                      {"info",
                       {{"token", "tok+en/1="},
                        {"email", "ada@example.com"},
                        {"userId", 42},
                        {"nickname", "Ada"},
                        {"avatarUrl", nullptr},
                        {"isNew", is_new},
                        {"gatewayModelList", ordered_json::array({{{"providerId", "lumeral"},
                                                                   {"modelId", "lm-large"},
                                                                   {"apiKey", "lk-0123456789"},
                                                                   {"baseUrl", "https://gw.example/v1"},
                                                                   {"api", nullptr}},
                                                                  {{"providerId", "other"},
                                                                   {"modelId", "o-1"},
                                                                   {"apiKey", "ok-1"},
                                                                   {"baseUrl", "https://other.example"},
                                                                   {"api", "openai"}}})}}}}
      .dump();
}

class SignInFlowTest : public ::testing::Test {
 protected:
  using MockBackendRequest = tovik::testing::MockBackend::Request;

  // Done once for the suite: the sandbox home, and with it the place of the session file, is
  // shared by its tests. SIGPIPE is ignored so that writing to a socket whose peer has closed
  // gives an error instead of ending the process.
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    platform::ignore_sigpipe();
  }

  void SetUp() override {
    core_ = dir_.path() / "core";
    tovik::testing::make_fake_core(core_, /*with_adapter=*/true);
    env_.set("TOVIK_HOME", (dir_.path() / "home").string());
    fs::create_directories(dir_.path() / "home");
    env_.set("VANTOR_TOVIK_GOOGLE_CLIENT_ID", kClientId);
    env_.set("VANTOR_TOVIK_GOOGLE_CLIENT_SECRET", kClientSecret);
    env_.set("VANTOR_TOVIK_GOOGLE_AUTH_URL", google_.auth_endpoint());
    env_.set("VANTOR_TOVIK_GOOGLE_TOKEN_URL", google_.token_endpoint());
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    env_.set("VANTOR_TOVIK_WEBSITE_URL", "https://site.example/");
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      env_.set(v, std::nullopt);
    google_.client(kClientId, kClientSecret);

    state_ = std::make_shared<state::AppState>(dir_.path(), core_, dir_.path() / "sales", dir_.path() / "db",
                                               "api-key-0123456789", std::nullopt);
    tovik::testing::use_quick_gateway(gateway_settings_->gateway);
    gateway_settings_->gateway.death_watch_period = 50ms;
    // Shorter than the 90s that call() waits, so a sign-in whose redirect never comes reports its
    // own timeout before call() gives up on it.
    options_->loop.deadline = 60s;
    shell_.add_window("main");
    shell_.managed().manage(state_);
    shell_.managed().manage(gateway_settings_);
    shell_.managed().manage(runtime_);
    shell_.managed().manage(options_);
    // The explicit template arguments here and on the next line hand over the pointers as their
    // base types, the interfaces the flow works with, rather than as the test classes.
    shell_.managed().manage<SignInNeighbours>(neighbours_);
    shell_.managed().manage<shell::Opener>(browser_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  // The browser is released first, because a test that stopped at a failed ASSERT may have left it
  // held, and join() needs the visit to be able to end. The children are stopped last, while the
  // state and the runtime still exist.
  void TearDown() override {
    browser_->release();
    browser_->join();
    test::block_on(runtime_->executor(), stop_all());
  }

  rt::Task<void> stop_all() {
    co_await acp::stop_acp_adapter(shell_, *state_);
    co_await gateway::stop_gateway_child(shell_, *state_);
  }

  // Returns at once, so a test can act while the command is still running: send a second sign-in,
  // talk to the callback port or release the browser.
  std::future<Result<ordered_json>> call_async(const std::string& command) {
    return tovik::testing::page_call_async(shell_, command);
  }
  // Waits for the command and folds a missing or failed answer into a JSON string, so that a
  // comparison with the expected object fails and prints the reason. Indexing such a string by
  // key, as in call(...)["kind"], throws, which fails the test as well.
  ordered_json call(const std::string& command) {
    auto got = call_async(command);
    if (got.wait_for(90s) != std::future_status::ready) return "no answer";
    auto r = got.get();
    if (!r) return "error: " + r.error().text();
    return *r;
  }

  // A refused sign-in is a normal answer of the command, not a command error: success is false,
  // user is null and the text is in error. An answer that came as a command error would reach the
  // tests as "error: ..." and not match.
  static ordered_json failed(const std::string& text) {
    return ordered_json{{"success", false}, {"user", nullptr}, {"error", text}};
  }
  // Keeps the order of emission, so back() is the latest payload of that event.
  std::vector<ordered_json> payloads(std::string_view event) { return payloads(shell_.events(), event); }
  // The same of events already in hand (a wait's condition gets them under the shell's lock, which events() takes).
  static std::vector<ordered_json> payloads(const std::vector<shell::EmittedEvent>& events, std::string_view event) {
    std::vector<ordered_json> out;
    for (const auto& e : events)
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) out.push_back(e.event);
    return out;
  }
  // Checks all the traces of a failed sign-in: the answer, the latest error event, the flag given
  // back, and no user on disk or in memory. It demands that no login-success was emitted at all,
  // so it fits only a test in which no sign-in has succeeded before.
  void expect_failure_reported(const ordered_json& answer, const std::string& text) {
    EXPECT_EQ(answer, failed(text));
    EXPECT_EQ(payloads("auth:login-error").back(), (ordered_json{{"message", text}}));
    EXPECT_TRUE(payloads("auth:login-success").empty());
    EXPECT_FALSE(login_in_progress());
    // Two levels: the outer result says the store could be read, the inner optional whether a
    // session is in it. A failure must leave a readable store with no session.
    auto stored = load_session();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());
    EXPECT_FALSE(test::block_on(runtime_->executor(), state_->current_user.get()).has_value());
  }
  // Picks out the login calls by path, so other requests to the backend do not disturb the counts.
  std::vector<MockBackendRequest> backend_logins() {
    std::vector<MockBackendRequest> out;
    for (auto& r : backend_.requests())
      if (r.path == "/open/google/login") out.push_back(std::move(r));
    return out;
  }
  // Members are destroyed in reverse order, so the folder outlives the members below, several of
  // which are given paths inside it.
  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  fs::path core_;
  tovik::testing::FakeGoogle google_;
  tovik::testing::MockBackend backend_;
  test::WaitingShell shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<gateway::GatewayCommandSettings> gateway_settings_ =
      std::make_shared<gateway::GatewayCommandSettings>();
  // Shared with the shell's managed objects, so a test can still change the deadline here after
  // SetUp has registered it.
  std::shared_ptr<SignInOptions> options_ = std::make_shared<SignInOptions>();
  std::shared_ptr<RecordingNeighbours> neighbours_ = std::make_shared<RecordingNeighbours>();
  std::shared_ptr<tovik::testing::BrowserOpener> browser_ = std::make_shared<tovik::testing::BrowserOpener>();
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{4, 8});
};

TEST_F(SignInFlowTest, SignInSavesTheSessionWritesTheCredentialsAndRestartsTheChildren) {
  // A chat adapter and a gateway run with the old credentials.
  ASSERT_EQ(call("acp_start")["kind"], "ready");
  ASSERT_EQ(call("gateway_start")["kind"], "starting");
  // The gateway must be up before its process id is taken, or there would be no old process to see
  // replaced. The emptiness test guards back().
  ASSERT_TRUE(shell_.wait_for([&](const auto& evs) {
    auto s = payloads(evs, "gateway:status");
    return !s.empty() && s.back()["kind"] == "running";
  }));
  const auto old_gateway = test::block_on(runtime_->executor(), state_->gateway_child.get())->id();
  backend_.route_json("POST", "/open/google/login", 200, login_answer(/*is_new=*/true));
  // Starting the two children has already emitted events; the order check further down begins
  // after them.
  const std::size_t events_before = shell_.events().size();

  // What the page may see of the login: nickname arrives as name, the null avatar as "", and
  // neither the token nor the model keys are passed on.
  const ordered_json user = {
      {"userId", 42}, {"email", "ada@example.com"}, {"name", "Ada"}, {"avatar", ""}, {"isNew", true}};
  EXPECT_EQ(call("auth_google_login"), (ordered_json{{"success", true}, {"user", user}, {"error", nullptr}}));
  // The command's answer does not mean the browser has finished reading its page, so the visit is
  // looked at only after the join.
  browser_->join();

  // The browser: consent URL with state and PKCE, the redirect back, the success page in its language.
  ASSERT_EQ(browser_->visits().size(), 1u);
  const auto visit = browser_->visits()[0];
  ASSERT_FALSE(visit.error) << *visit.error;
  EXPECT_THAT(visit.url, HasSubstr("redirect_uri=http%3A%2F%2Flocalhost%3A2890%2Fcallback%2Fgooglelogin"));
  EXPECT_THAT(visit.url, HasSubstr("&code_challenge_method=S256"));
  EXPECT_THAT(visit.final_url, HasSubstr("http://localhost:2890/callback/googlelogin?code="));
  EXPECT_EQ(visit.status, 200);
  EXPECT_THAT(visit.body, HasSubstr("<html lang=\"fr\" dir=\"ltr\">"));
  EXPECT_THAT(visit.body, HasSubstr("Connexion r\xC3\xA9ussie"));
  EXPECT_THAT(visit.body, HasSubstr(R"("https://site.example#token=tok%2Ben%2F1%3D\u0026new=1")"));
  EXPECT_THAT(visit.body, HasSubstr("\"tovik://oauth/login-success\""));

  // Google was asked for the token with the verifier (the stand-in checks it against the challenge); the backend
  // got the ID token Google issued.
  const auto google_requests = google_.requests();
  // The first request is the consent page, the second the token exchange. The count also shows
  // that the code was exchanged once.
  ASSERT_EQ(google_requests.size(), 2u);
  EXPECT_EQ(google_requests[1]["path"], "/token");
  EXPECT_THAT(google_requests[1]["body"].get<std::string>(), HasSubstr("&code_verifier="));
  const auto logins = backend_logins();
  ASSERT_EQ(logins.size(), 1u);
  // The literal stops inside the value, so only the start of the ID token is fixed.
  EXPECT_THAT(logins[0].body, HasSubstr(R"({"credential":"idtok-c0de/)"));
  EXPECT_EQ(logins[0].header("X-App-Version"), std::string(core::kAppVersion));

  // The session file and the state hold the user; the in-memory user has the lumeral entry's key and URL.
  auto stored = load_session();
  // The file keeps the full model list, the lumeral entry and the other one; the user in memory
  // gets the key and URL of the lumeral entry.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->token, "tok+en/1=");
  EXPECT_EQ((*stored)->gateway_model_list.size(), 2u);
  auto current = test::block_on(runtime_->executor(), state_->current_user.get());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->lumeral_api_key, "lk-0123456789");
  EXPECT_EQ(current->lumeral_api_base_url, "https://gw.example/v1");

  // The agent's credential files.
  const auto home = dir_.path() / "home";
  EXPECT_THAT(slurp(home / ".env"), HasSubstr("LUMERAL_API_KEY=lk-0123456789\n"));
  EXPECT_THAT(slurp(home / "auth.json"), HasSubstr("lk-0123456789"));
  EXPECT_THAT(slurp(home / "config.yaml"), HasSubstr("lumeral/lm-large"));
  EXPECT_THAT(neighbours_->vision_calls,
              ::testing::ElementsAre("lk-0123456789|" + core_.string() + "|https://gw.example/v1"));

  // The events: success, then both children idle, then both started afresh.
  std::vector<std::string> after;
  // The new children may still be starting, so the event list can grow while the loop runs; it is
  // read afresh on each round. Joining the name and the compact JSON makes one string per event,
  // which the searches below match whole.
  for (auto i = events_before; i < shell_.events().size(); ++i)
    after.push_back(shell_.events()[i].event + shell_.events()[i].payload.dump());
  ASSERT_FALSE(after.empty());
  // rfind with position 0 can match only at the start, so this asks whether the first event is the
  // success.
  EXPECT_EQ(after[0].rfind("auth:login-success", 0), 0u);
  // There is no wait before these searches: both children must have reported idle by now. Both
  // iterators point into the same vector, so comparing them compares the order, chat adapter
  // before gateway.
  const auto acp_idle = std::find(after.begin(), after.end(), R"(acp:status{"kind":"idle"})");
  const auto gateway_idle = std::find(after.begin(), after.end(), R"(gateway:status{"kind":"idle"})");
  EXPECT_NE(acp_idle, after.end());
  EXPECT_NE(gateway_idle, after.end());
  EXPECT_LT(acp_idle, gateway_idle);
  EXPECT_EQ(payloads("auth:login-success").back(), (ordered_json{{"user", user}}));
  // The command answers before the restarts are done. With both idle events already seen, a last
  // status of ready or running must come from the new children and not from the old ones.
  ASSERT_TRUE(shell_.wait_for([&](const auto& evs) {
    auto a = payloads(evs, "acp:status");
    auto g = payloads(evs, "gateway:status");
    return a.back()["kind"] == "ready" && g.back()["kind"] == "running";
  }));
  const auto new_gateway = test::block_on(runtime_->executor(), state_->gateway_child.get())->id();
  EXPECT_NE(new_gateway, old_gateway);
  EXPECT_FALSE(tovik::testing::process_alive(old_gateway));
  // The sales agent's start is polled for, since it may come after the answer too.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(neighbours_->mutex);
    return neighbours_->sales_agent_starts == 1;
  }));
  EXPECT_THAT(shell_.requests(), ::testing::Contains("show main"));
  EXPECT_FALSE(login_in_progress());
}

// The neighbours' own configure_vision_mcp: the sign-in writes the vision entry into the agent's configuration,
// beside the default model that the credentials step put there.
TEST_F(SignInFlowTest, SignInWritesTheVisionEntry) {
  neighbours_->write_vision_entry = true;
  backend_.route_json("POST", "/open/google/login", 200, login_answer(/*is_new=*/false));
  ASSERT_EQ(call("auth_google_login")["success"], true);
  browser_->join();

  const std::string config = slurp(dir_.path() / "home" / "config.yaml");
  EXPECT_THAT(config, HasSubstr("lumeral/lm-large"));
  // The expected text includes the line break and the indent, so the command must sit directly
  // under the tovik_vision key.
  EXPECT_THAT(config, HasSubstr("tovik_vision:\n    command: " + (core_ / ".venv" / "bin" / "python").string() + "\n"));
  EXPECT_THAT(config, HasSubstr("LUMERAL_API_KEY: lk-0123456789\n"));
  EXPECT_THAT(config, HasSubstr("LUMERAL_API_HOST: https://gw.example/v1\n"));
  EXPECT_THAT(config, HasSubstr("LUMERAL_MEDIA_BASE_URL: https://gw.example/v1\n"));

  // The starts the sign-in set off end before the test does.
  ASSERT_TRUE(shell_.wait_for([&](const auto& evs) {
    auto a = payloads(evs, "acp:status");
    auto g = payloads(evs, "gateway:status");
    return !a.empty() && !g.empty() && a.back()["kind"] == "ready" && g.back()["kind"] == "running";
  }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(neighbours_->mutex);
    return neighbours_->sales_agent_starts == 1;
  }));
}

// Redirects that end the sign-in with a failure page, and one the loop ignores until its deadline.
TEST_F(SignInFlowTest, CallbackFailuresAreAnsweredAndReported) {
  // One way for Google to send the browser back, the error the page must get, and the status and
  // text the browser must see.
  struct Case {
    std::string outcome;
    std::string error;
    std::uint16_t browser_status;
    std::string page_text;
  };
  // With the right state, the first two redirects end the sign-in at once, and the browser gets a
  // page with status 200. With a wrong or absent state the redirect is not taken as the callback:
  // it gets 404, and the sign-in goes on until the deadline and reports a timeout.
  const std::vector<Case> cases = {
      {"error", "Google login was cancelled", 200, "access_denied"},
      {"no_code", "Google login was cancelled", 200, "missing code"},
      {"wrong_state", "Google login timed out", 404, "not found"},
      {"no_state", "Google login timed out", 404, "not found"},
  };
  // The last two cases wait out the whole deadline, so the 60s of SetUp would cost two minutes.
  options_->loop.deadline = 1500ms;
  // The cases share one fixture: a flag still held after one case would make the next answer
  // "Login already in progress".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    google_.outcome(c.outcome);
    expect_failure_reported(call("auth_google_login"), c.error);
    browser_->join();
    ASSERT_FALSE(browser_->visits().empty());
    const auto visit = browser_->visits().back();
    EXPECT_EQ(visit.status, c.browser_status);
    EXPECT_THAT(visit.body, HasSubstr(c.page_text));
  }
  // The callback is never exchanged at Google or at the backend.
  for (const auto& r : google_.requests()) EXPECT_NE(r["path"], "/token");
  EXPECT_TRUE(backend_logins().empty());
}

TEST_F(SignInFlowTest, RefusalsOfGoogleAndTheBackendReachThePageAndTheBrowser) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The order matters, as the routes stay from case to case. Both backend refusals come with HTTP
  // 200 and are told apart by the code in the body: "0" passes on the backend's message, "401"
  // gives a fixed text. In the last case the "401" route is still in place, so Google's error in
  // the answer shows that the failed exchange ended the sign-in.
  const std::vector<Case> cases = {
      {"backend refuses",
       [&] {
         backend_.route_json("POST", "/open/google/login", 200,
                             R"({"code":"0","state":"error","message":"account <b>closed</b>"})");
       },
       "Tovik backend login failed: account <b>closed</b>"},
      {"backend token expired",
       [&] { backend_.route_json("POST", "/open/google/login", 200, R"({"code":"401","state":"error"})"); },
       "Token expired or invalid"},
      {"google refuses the code", [&] { google_.token_answer(400, R"({"error":"invalid_grant"})"); },
       R"(Google token exchange failed: 400 Bad Request: {"error":"invalid_grant"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    expect_failure_reported(call("auth_google_login"), c.error);
    browser_->join();
    ASSERT_FALSE(browser_->visits().empty());
    const auto visit = browser_->visits().back();
    EXPECT_EQ(visit.status, 200);
    // The page's answer carries the message as it is, while the HTML must carry it escaped: <b>
    // from the backend may not become markup.
    EXPECT_THAT(visit.body, HasSubstr(html_escape(c.error)));
    // The literal is split because a hex escape takes in every hex digit that follows, and the c
    // of "chec" is one.
    EXPECT_THAT(visit.body, HasSubstr("\xC3\x89"
                                      "chec de la connexion"));
  }
  // Nothing was restarted.
  EXPECT_TRUE(payloads("acp:status").empty());
  EXPECT_TRUE(payloads("gateway:status").empty());
}

TEST_F(SignInFlowTest, ASecondSignInWhileTheFirstWaitsIsRefusedAndTheFirstGoesOn) {
  backend_.route_json("POST", "/open/google/login", 200, login_answer(false));
  browser_->hold();
  auto first = call_async("auth_google_login");
  // An opened consent URL means the first sign-in has the flag and is waiting; the held browser
  // keeps it there.
  ASSERT_TRUE(eventually([&] { return browser_->opened().size() == 1; }));
  EXPECT_TRUE(login_in_progress());

  EXPECT_EQ(call("auth_google_login"), failed("Login already in progress"));
  // Compares the whole list, so the refusal emits one error event and the waiting sign-in none.
  EXPECT_EQ(payloads("auth:login-error"), (std::vector{ordered_json{{"message", "Login already in progress"}}}));
  // The refused attempt must not clear a flag that belongs to the first.
  EXPECT_TRUE(login_in_progress());

  browser_->release();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto answer = first.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], true);
  EXPECT_FALSE(login_in_progress());
  EXPECT_EQ(browser_->opened().size(), 1u);
  // The restarts it began run to their end before the test tears down.
  ASSERT_TRUE(shell_.wait_for([&](const auto& evs) {
    auto a = payloads(evs, "acp:status");
    auto g = payloads(evs, "gateway:status");
    return !a.empty() && !g.empty() && a.back()["kind"] == "ready" && g.back()["kind"] == "running";
  }));
}

// Requests whose target forms no URL reach the callback server before Google's redirect: each gets 404 and the
// sign-in waits on for the redirect.
TEST_F(SignInFlowTest, TargetsThatFormNoUrlGet404AndTheSignInGoesOn) {
  backend_.route_json("POST", "/open/google/login", 200, login_answer(false));
  browser_->hold();
  auto signing_in = call_async("auth_google_login");
  ASSERT_TRUE(eventually([&] { return browser_->opened().size() == 1; }));
  const std::string consent = browser_->opened()[0];
  // Seven is the length of "&state=", so state_at is the first character of the value, which runs
  // to the next &.
  const auto state_at = consent.find("&state=") + 7;
  const std::string state = consent.substr(state_at, consent.find('&', state_at) - state_at);

  // Even an absolute form with this attempt's state is not the callback.
  const std::string absolute = "http://localhost:2890/callback/googlelogin?state=" + state + "&code=stolen";
  // Written to a bare socket, because an HTTP client library would build the request target from a
  // URL and could not send these as they are.
  for (const std::string& line : std::vector<std::string>{"GET *", "OPTIONS *", "GET " + absolute}) {
    SCOPED_TRACE(line);
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kOAuthCallbackPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connection: close makes the server end the connection after its answer; the read loop below
    // relies on that to stop.
    const std::string request = line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 404 Not Found"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nnot found"));
  }
  EXPECT_TRUE(login_in_progress());

  browser_->release();
  ASSERT_EQ(signing_in.wait_for(60s), std::future_status::ready);
  auto answer = signing_in.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["success"], true);
  browser_->join();
  ASSERT_EQ(browser_->visits().size(), 1u);
  EXPECT_EQ(browser_->visits()[0].status, 200);
  // Only the browser's code went to Google.
  std::size_t token_requests = 0;
  for (const auto& r : google_.requests()) {
    if (r["path"] != "/token") continue;
    ++token_requests;
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr("code=stolen")));
  }
  EXPECT_EQ(token_requests, 1u);
  ASSERT_TRUE(shell_.wait_for([&](const auto& evs) {
    auto a = payloads(evs, "acp:status");
    auto g = payloads(evs, "gateway:status");
    return !a.empty() && !g.empty() && a.back()["kind"] == "ready" && g.back()["kind"] == "running";
  }));
}

TEST_F(SignInFlowTest, FailuresBeforeTheBrowserGiveTheFlagBack) {
  // The callback port is held by another program.
  {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets the bind succeed although connections of earlier tests on this port may still be in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kOAuthCallbackPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    expect_failure_reported(call("auth_google_login"), "OAuth callback port 2890 is already in use");
    // The port is claimed before the browser is opened, so the user is not sent to a consent page
    // whose redirect could not be received.
    EXPECT_TRUE(browser_->opened().empty());
  }
  // The opener fails.
  browser_->fail_with("no default browser");
  expect_failure_reported(call("auth_google_login"), "Failed to open browser: no default browser");
  // No OAuth client is configured.
  env_.set("VANTOR_TOVIK_GOOGLE_CLIENT_ID", std::nullopt);
  expect_failure_reported(
      call("auth_google_login"),
      "Internal error: Google sign-in is not configured: no OAuth client id (VANTOR_TOVIK_GOOGLE_CLIENT_ID)");
}

TEST_F(SignInFlowTest, ASessionFileThatCannotBeWrittenFailsTheSignInAndTouchesNoChild) {
  backend_.route_json("POST", "/open/google/login", 200, login_answer(false));
  // A file where the session file's folder should be.
  auto path = auth_store_path();
  ASSERT_TRUE(path);
  // The sandbox home is shared by the suite, so an earlier test may have left a real folder with a
  // session. The parent is made sure of, the folder removed, and a plain file put in its place.
  fs::create_directories(path->parent_path().parent_path());
  fs::remove_all(path->parent_path());
  std::ofstream(path->parent_path()) << "not a folder";

  auto answer = call("auth_google_login");
  EXPECT_EQ(answer["success"], false);
  // Only the prefix is compared; the event must carry the same full text as the answer.
  EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("Auth store error: "));
  EXPECT_EQ(payloads("auth:login-error").back(), (ordered_json{{"message", answer["error"]}}));
  EXPECT_FALSE(test::block_on(runtime_->executor(), state_->current_user.get()).has_value());
  EXPECT_TRUE(payloads("auth:login-success").empty());
  EXPECT_TRUE(payloads("acp:status").empty());
  EXPECT_TRUE(payloads("gateway:status").empty());
  // The browser still got its success page; the agent's credentials were written.
  browser_->join();
  ASSERT_FALSE(browser_->visits().empty());
  EXPECT_EQ(browser_->visits().back().status, 200);
  EXPECT_THAT(slurp(dir_.path() / "home" / ".env"), HasSubstr("LUMERAL_API_KEY="));
  // Takes the blocking file away again, so later tests in the same sandbox home can store a
  // session.
  fs::remove(path->parent_path());
}

TEST_F(SignInFlowTest, SigningOutDuringThePostSignInStartLeavesNoChatAdapter) {
  // The chat adapter started after the sign-in holds its answer to "initialize" until the test lets it go.
  std::ofstream(core_ / "scenario.json") << R"({"steps": [{"read": 1}, {"await_file": "go"},
                       {"reply": 0, "result": {"agentInfo": {"name": "fake-agent", "version": "0.1"}}}]})";
  backend_.route_json("POST", "/open/google/login", 200, login_answer(false));
  ASSERT_EQ(call("auth_google_login")["success"], true);
  browser_->join();
  // The start is in its handshake once the adapter has read the request.
  ASSERT_TRUE(eventually([&] { return slurp(core_ / "record.jsonl").find(R"("in")") != std::string::npos; }));

  // Signing out has to catch an adapter that is running but not yet installed as the client, as
  // its handshake is still open.
  EXPECT_EQ(call("auth_logout"), nullptr);
  std::ofstream(core_ / "go") << "go";  // an answer now comes too late

  std::vector<pid_t> adapters;
  std::istringstream record(slurp(core_ / "record.jsonl"));
  // The record has one JSON object per line; the lines with a pid show which adapter processes
  // ran. Exactly one is expected, so the sign-out did not set off another start.
  for (std::string line; std::getline(record, line);)
    if (auto r = nlohmann::json::parse(line); r.contains("pid")) adapters.push_back(r["pid"].get<pid_t>());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !tovik::testing::process_alive(adapters[0]); }));
  EXPECT_EQ(test::block_on(runtime_->executor(), acp::installed_acp_client(*state_)), nullptr);
  const auto statuses = payloads("acp:status");
  ASSERT_FALSE(statuses.empty());
  // Covers the whole history, not just the end: a ready that was followed by idle would also mean
  // that the cancelled start had gone through.
  for (const auto& s : statuses) EXPECT_NE(s["kind"], "ready") << s;
  EXPECT_EQ(statuses.back(), (ordered_json{{"kind", "idle"}}));
}

}  // namespace
}  // namespace tovik::auth

// The page's backend fetch: the subscription query's email, and the command through
// the dispatcher against the stand-in backend: signed out, each method and body form, the replies, the expired
// token, and where the session token may go.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "auth/backend_fetch.h"
#include "core/base64.h"
#include "core/json_record.h"
#include "core/version.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/forked.h"
#include "support/mock_backend.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::MockBackend;

// The query is extended when the resolved path is exactly the subscription path, a usable email is
// given and no "email" pair is there yet. In the other cases the input comes back as it was
// written.
TEST(AppendSubscriptionEmail, AddsTheEmailOnlyToTheSubscriptionQuery) {
  struct Row {
    const char* path;
    // No email, an empty one and one of blanks alone have the same effect: the path stays as it
    // is.
    std::optional<std::string> email;
    std::string want;
  };
  // Where the email is added, the path is resolved first: a missing leading slash is supplied and
  // "." and ".." are folded. A fragment is dropped from a bare path but kept on an absolute URL.
  // Two encodings meet in one query: a blank in the existing part becomes %20, while a blank
  // inside the email becomes "+" and its own "+" becomes %2B.
  const Row rows[] = {
      {"/api/user/isSubscriptionDone", "a@b.c", "/api/user/isSubscriptionDone?email=a%40b.c"},
      {"/api/user/isSubscriptionDone?plan=pro", "a@b.c", "/api/user/isSubscriptionDone?plan=pro&email=a%40b.c"},
      {"/api/user/isSubscriptionDone?", "a@b.c", "/api/user/isSubscriptionDone?email=a%40b.c"},
      {"/api/user/isSubscriptionDone#top", "a@b.c", "/api/user/isSubscriptionDone?email=a%40b.c"},
      {"api/user/isSubscriptionDone", "a@b.c", "/api/user/isSubscriptionDone?email=a%40b.c"},
      {"/api/user/../user/./isSubscriptionDone", "a@b.c", "/api/user/isSubscriptionDone?email=a%40b.c"},
      {"/api/user/isSubscriptionDone?q=a b", "a@b.c", "/api/user/isSubscriptionDone?q=a%20b&email=a%40b.c"},
      // The email is trimmed and form-encoded.
      {"/api/user/isSubscriptionDone", " \tZo\xC3\xAB +x@b.c\n",
       "/api/user/isSubscriptionDone?email=Zo%C3%AB+%2Bx%40b.c"},
      {"/api/user/isSubscriptionDone", "a*-._~!@b", "/api/user/isSubscriptionDone?email=a*-._%7E%21%40b"},
      // An "email" pair already there, however it is written, even empty.
      {"/api/user/isSubscriptionDone?email=", "a@b.c", "/api/user/isSubscriptionDone?email="},
      {"/api/user/isSubscriptionDone?x=1&email", "a@b.c", "/api/user/isSubscriptionDone?x=1&email"},
      {"/api/user/isSubscriptionDone?e%6Dail=z", "a@b.c", "/api/user/isSubscriptionDone?e%6Dail=z"},
      // Other paths, and no email.
      {"/api/user/isSubscriptionDone/", "a@b.c", "/api/user/isSubscriptionDone/"},
      {"/api/user/issubscriptiondone", "a@b.c", "/api/user/issubscriptiondone"},
      {"/api/user/info", "a@b.c", "/api/user/info"},
      {"//evil.example/api/user/isSubscriptionDone", "a@b.c", "//evil.example/api/user/isSubscriptionDone"},
      {"/api/user/isSubscriptionDone", "", "/api/user/isSubscriptionDone"},
      {"/api/user/isSubscriptionDone", " \t ", "/api/user/isSubscriptionDone"},
      {"/api/user/isSubscriptionDone", std::nullopt, "/api/user/isSubscriptionDone"},
      // Absolute URLs come back serialised.
      {"https://API.Example.com:443/api/user/isSubscriptionDone?x=1#f", "a@b.c",
       "https://api.example.com/api/user/isSubscriptionDone?x=1&email=a%40b.c#f"},
      {"http://127.0.0.1:8080/api/user/isSubscriptionDone", "a@b.c",
       "http://127.0.0.1:8080/api/user/isSubscriptionDone?email=a%40b.c"},
      {"http://exa mple.com/api/user/isSubscriptionDone", "a@b.c", "http://exa mple.com/api/user/isSubscriptionDone"},
      {"HTTP://example.com/api/user/isSubscriptionDone", "a@b.c", "HTTP://example.com/api/user/isSubscriptionDone"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    std::optional<std::string_view> email;
    // The view borrows the row's string, which outlives the call.
    if (r.email) email = *r.email;
    EXPECT_EQ(append_subscription_email(r.path, email), r.want);
  }
}

// The command through the dispatcher, as the page calls it.
class BackendFetch : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, so that the state created in SetUp already sees
  // the sandbox home.
  static void SetUpTestSuite() { tovik::testing::use_sandbox_home(); }

  void SetUp() override {
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path(), dir_.path(), dir_.path(), "key", std::nullopt);
    shell_.managed().manage(state_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  // Stores a user the way a finished login would leave one. The blanks around the email are
  // deliberate: the subscription test expects them gone from the query. block_on waits for the
  // asynchronous set, so a fetch right after this call finds the token.
  void sign_in() {
    state::CurrentUser u;
    u.token = "session-token-123";
    u.user_id = 3;
    u.email = " a@b.c ";
    test::block_on(runtime_->executor(), state_->current_user.set(u));
  }

  // Calls the command by name with JSON arguments, so the dispatcher's argument parsing is tested
  // along with the fetch. A refused argument and a failed request both come back as the error side
  // of the Result.
  Result<ordered_json> fetch(ordered_json args) {
    return tovik::testing::page_call(shell_, "tovik_api_fetch", std::move(args));
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
};

// Being signed out is an answer and not an error: the page gets a 401 reply whose text is itself
// JSON, whatever the path, an absolute URL on another host included.
TEST_F(BackendFetch, SignedOutAnswersTheFixedReplyAndSendsNothing) {
  for (const char* path : {"/api/user/isSubscriptionDone", "/anything", "https://elsewhere.example/x"}) {
    SCOPED_TRACE(path);
    auto got = fetch({{"path", path}, {"init", {{"method", "POST"}, {"body", "{}"}}}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(
        json::dump_compact(*got),
        R"({"status":401,"ok":false,"text":"{\"code\":\"401\",\"message\":\"Not logged in, please login first\",\"state\":\"fail\"}"})");
  }
  // The fixed reply is made locally, so the backend sees no request; with no token that could have
  // expired, no sign-out event goes out either.
  EXPECT_THAT(backend_.requests(), IsEmpty());
  EXPECT_THAT(shell_.events(), IsEmpty());
}

// Each row sends one request and compares both ends: what the backend received and what the page
// gets back.
TEST_F(BackendFetch, PassesEachMethodAndBodyFormThroughWithTheToken) {
  sign_in();
  backend_.route("*", "/api/x", {MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":[1]})")});
  struct Row {
    const char* name;
    std::optional<ordered_json> init;  // none: no "init" key
    std::string method;
    std::string body;
    std::vector<std::string> content_type;
  };
  // The method defaults to GET and is sent in upper case. A body that is present, even an empty
  // one, brings application/json unless the caller names a type, and the caller's type replaces
  // the default instead of joining it. A null body counts as none, so no type is sent. Unknown
  // keys such as "other" are ignored.
  const Row rows[] = {
      {"no init", std::nullopt, "GET", "", {}},
      {"init null", ordered_json(nullptr), "GET", "", {}},
      {"empty init", ordered_json::object(), "GET", "", {}},
      {"method and body null", ordered_json{{"method", nullptr}, {"body", nullptr}}, "GET", "", {}},
      {"lower-case post with JSON",
       ordered_json{{"method", "post"}, {"body", R"({"a":1})"}},
       "POST",
       R"({"a":1})",
       {"application/json"}},
      {"put with its own type",
       ordered_json{{"method", "PUT"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "plain"}},
       "PUT",
       "plain",
       {"text/plain"}},
      {"empty body", ordered_json{{"method", "PATCH"}, {"body", ""}}, "PATCH", "", {"application/json"}},
      {"delete", ordered_json{{"method", "DELETE"}, {"other", 1}}, "DELETE", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the requests of the row before, so that exactly one is expected below; the route is
    // then registered again.
    backend_.reset();
    backend_.route("*", "/api/x", {MockBackend::Answer::json(200, R"({"code":"1","state":"success","info":[1]})")});
    ordered_json args{{"path", "/api/x"}};
    // The key is left out altogether for the first row, which is a different case from a null
    // "init".
    if (r.init) args["init"] = *r.init;
    auto got = fetch(args);
    ASSERT_TRUE(got) << got.error().text();
    // The backend's JSON reaches the page as an unparsed string, its "code", "state" and "info"
    // still inside.
    EXPECT_EQ(json::dump_compact(*got),
              R"({"status":200,"ok":true,"text":"{\"code\":\"1\",\"state\":\"success\",\"info\":[1]}"})");
    auto sent = backend_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, r.method);
    EXPECT_EQ(sent[0].body, r.body);
    EXPECT_EQ(sent[0].header_values("Content-Type"), r.content_type);
    // The header carries the bare token with no scheme word before it, and ElementsAre also rules
    // out a second Authorization value.
    EXPECT_THAT(sent[0].header_values("Authorization"), ElementsAre("session-token-123"));
    EXPECT_THAT(sent[0].header_values("X-App-Version"), ElementsAre(std::string(core::kAppVersion)));
  }
}

TEST_F(BackendFetch, RepliesErrorsAndTheSubscriptionEmail) {
  sign_in();
  backend_.route("GET", "/api/user/isSubscriptionDone", {MockBackend::Answer::json(200, R"({"code":"1"})")});
  auto got = fetch({{"path", "/api/user/isSubscriptionDone?plan=a"}});
  ASSERT_TRUE(got) << got.error().text();
  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "plan=a&email=a%40b.c");

  // Any status is an answer.
  backend_.route("GET", "/boom", {MockBackend::Answer::text(500, "").bytes(core::base64_encode("it broke \xFF"))});
  got = fetch({{"path", "/boom"}});
  ASSERT_TRUE(got) << got.error().text();
  // The byte FF is not valid UTF-8 and would not fit into a JSON string, so it arrives as the
  // replacement character U+FFFD, the bytes EF BF BD. The literal is split because escapes do not
  // work inside a raw string.
  EXPECT_EQ(json::dump_compact(*got), R"({"status":500,"ok":false,"text":"it broke )"
                                      "\xEF\xBF\xBD"
                                      R"("})");
  EXPECT_THAT(shell_.events(), IsEmpty());

  // Malformed arguments are the dispatcher's errors.
  got = fetch(ordered_json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "command tovik_api_fetch missing required key path");
  // Header values have to be strings, so the number 1 makes the whole "init" argument invalid.
  got = fetch({{"path", "/x"}, {"init", {{"headers", {{"A", 1}}}}}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("invalid args `init` for command `tovik_api_fetch`: invalid type"));

  // A method that is no HTTP token.
  got = fetch({{"path", "/x"}, {"init", {{"method", "GE T"}}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Internal error: bad method: invalid HTTP method");

  // The backend cannot be reached.
  env_.set("VANTOR_TOVIK_API_BASE_URL", "http://127.0.0.1:" + std::to_string(tovik::testing::free_port()));
  got = fetch({{"path", "/x"}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("Network error: "));
  // Neither a server error, bad arguments nor a lost connection may sign the user out.
  EXPECT_THAT(shell_.events(), IsEmpty());
}

TEST_F(BackendFetch, AnExpiredTokenAsksEveryWindowToSignOutAndKeepsTheUser) {
  sign_in();
  // It is this body that marks the token as expired; the second half of the test sends the same
  // HTTP status without it.
  backend_.route("GET", "/api/me", {MockBackend::Answer::json(401, R"({"code":"401","state":"fail"})")});
  auto got = fetch({{"path", "/api/me"}});
  ASSERT_FALSE(got);
  // Unlike the signed-out case the page gets an error here, in addition to the event.
  EXPECT_EQ(got.error().text(), "token expired");
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "auth:force-sign-out");
  EXPECT_EQ(events[0].payload, ordered_json::object());
  // The command announces the sign-out but does not perform it: the stored user and token are
  // still there afterwards.
  auto user = test::block_on(runtime_->executor(), state_->current_user.get());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->token, "session-token-123");

  // An HTTP 401 without that body is a plain answer.
  backend_.route("GET", "/api/me", {MockBackend::Answer::text(401, "<html>no</html>")});
  got = fetch({{"path", "/api/me"}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], 401);
  // The events add up over the whole test, so a count of 1 means that the second request added
  // none.
  EXPECT_EQ(shell_.events().size(), 1u);
}

// The token depends on the origin of the final URL: scheme, host as written, and port. Each row
// states which server must get the request and whether the token may go with it.
TEST_F(BackendFetch, TheTokenGoesToTheBackendsOriginOnly) {
  sign_in();
  MockBackend other;
  backend_.route("*", "/x", {MockBackend::Answer::json(200, "{}")});
  other.route("*", "/x", {MockBackend::Answer::json(200, R"({"from":"other"})")});
  backend_.route("*", "/evil.example/x", {MockBackend::Answer::json(200, "{}")});
  const std::string other_host = "127.0.0.1:" + std::to_string(other.port());
  struct Row {
    std::string path;
    bool to_backend;  // else to the other server
    bool token;
  };
  const Row rows[] = {
      {backend_.url() + "/x", true, true},
      {"http://localhost:" + std::to_string(backend_.port()) + "/x", true, false},  // another origin by name
      {other.url() + "/x", false, false},
      // "//host" stays a path on the backend.
      {"//evil.example/x", true, true},
      // "@host" after the base URL's authority makes its host and port user information: another origin.
      {"@" + other_host + "/x", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Both servers start each row with no recorded requests, since the counts below are per row.
    backend_.reset();
    other.reset();
    backend_.route("*", "/x", {MockBackend::Answer::json(200, "{}")});
    backend_.route("*", "/evil.example/x", {MockBackend::Answer::json(200, "{}")});
    other.route("*", "/x", {MockBackend::Answer::json(200, "{}")});
    auto got = fetch({{"path", r.path}});
    ASSERT_TRUE(got) << got.error().text();
    auto to_backend = backend_.requests();
    auto to_other = other.requests();
    // Checking both counts shows that the request went to one server and was not sent to the other
    // as well.
    ASSERT_EQ(to_backend.size(), r.to_backend ? 1u : 0u);
    ASSERT_EQ(to_other.size(), r.to_backend ? 0u : 1u);
    const auto& sent = r.to_backend ? to_backend[0] : to_other[0];
    if (r.path.starts_with("//")) {
      // Both slashes are still in the request line, which shows that the path was appended to the
      // base and not resolved as a host.
      EXPECT_EQ(sent.target, "//evil.example/x");
    }
    const auto auth = sent.header_values("Authorization");
    if (r.token) {
      EXPECT_THAT(auth, ElementsAre("session-token-123"));
    } else {
      // Asks for the token's absence and not for an empty list, because user information in a URL,
      // as in the last row, may turn into an Authorization header of its own.
      EXPECT_THAT(auth, Not(::testing::Contains("session-token-123")));
    }
    // The other headers go everywhere.
    EXPECT_THAT(sent.header_values("X-App-Version"), ElementsAre(std::string(core::kAppVersion)));
  }
}

// Not on the fixture: the copy is forked while no runtime thread of the test process is starting up (a lock such a
// thread holds at the fork would stay held in the copy).
TEST(BackendFetchLog, LogsTheBlockedAndTheExpiredRequest) {
  tovik::testing::use_sandbox_home();
  tovik::testing::TempDir dir;
  MockBackend backend;
  tovik::testing::ScopedEnv env;
  env.set("VANTOR_TOVIK_API_BASE_URL", backend.url());
  // The HTTP status is 200 here: the "401" in the body is enough for the token to count as
  // expired.
  backend.route("GET", "/api/user/isSubscriptionDone", {MockBackend::Answer::json(200, R"({"code":"401"})")});
  const auto logs = dir.path() / "logs";
  // The runtime, shell and state are all created inside the copy, and the text it logged comes
  // back for the checks below.
  const std::string log = tovik::testing::run_forked_logged(logs, [&] {
    auto runtime = std::make_shared<rt::Runtime>();
    shell::HeadlessShell shell;
    auto state = std::make_shared<state::AppState>(dir.path(), dir.path(), dir.path(), dir.path(), "k", std::nullopt);
    shell.managed().manage(state);
    shell.managed().manage(runtime);
    // Calls the command directly, without the dispatcher. Nobody is signed in yet, so this is the
    // blocked request, which still returns a reply.
    auto first = test::block_on(runtime->executor(), tovik_api_fetch(shell, *state, "/p?q=1", std::nullopt));
    EXPECT_TRUE(first);
    state::CurrentUser u;
    u.token = "session-token-123";
    u.email = "a@b.c";
    test::block_on(runtime->executor(), state->current_user.set(u));
    auto second = test::block_on(runtime->executor(),
                                 tovik_api_fetch(shell, *state, "/api/user/isSubscriptionDone", std::nullopt));
    EXPECT_FALSE(second);
  });
  // The blocked request is logged with the path as the caller gave it, query included.
  EXPECT_THAT(log, HasSubstr("WARN vantor_tovik_lib::commands: tovik api request blocked because no user token is "
                             "available path=\"/p?q=1\""));
  // By the time the expiry is logged the email has been appended, so the logged path is the one
  // that was sent.
  EXPECT_THAT(log, HasSubstr("WARN vantor_tovik_lib::commands: tovik backend reported token expired "
                             "path=\"/api/user/isSubscriptionDone?email=a%40b.c\""));
  EXPECT_THAT(log, Not(HasSubstr("session-token")));
}

}  // namespace
}  // namespace tovik::auth

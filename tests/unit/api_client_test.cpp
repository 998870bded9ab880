// The backend API client against the stand-in backend on loopback: URL joining, the headers every request
// carries, the session token and where it may go, the replies, the token-expiry rule, transport failures and the
// envelope's success rule.
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/api_client.h"
#include "core/records.h"
#include "core/runtime.h"
#include "core/version.h"
#include "support/async_test.h"
#include "support/mock_backend.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tovik::testing::MockBackend;

// Members are destroyed in reverse order, so the client goes before the runtime it was used with,
// and the backend goes before the environment guard that points at it.
class ApiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL is looked up again for each request, not fixed when the client is built: later
    // tests change this variable after SetUp and expect the next request to follow it.
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    auto c = build_backend_api_client({.timeout = 10s});
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a client
    // that was not built.
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }

  // Runs the request coroutine on the fixture's runtime and blocks the test thread until it has an
  // answer. A null client means the fixture's own, so only tests that need another timeout pass
  // one; an empty token means that no session token is given.
  AuthResult<ProxyFetchResult> request(ProxyFetchInit init, std::string path,
                                       std::optional<std::string> token = std::nullopt,
                                       std::shared_ptr<const HttpClient> client = nullptr) {
    std::shared_ptr<const HttpClient> use = client;
    if (!use) use = client_;
    return test::block_on(runtime_.executor(),
                          tovik_api_request(std::move(use), std::move(init), std::move(path), std::move(token)));
  }

  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
  rt::Runtime runtime_;
  std::shared_ptr<const HttpClient> client_;
};

// The token travels as the whole Authorization value, with no scheme word before it and its spaces
// kept.
TEST_F(ApiClient, SendsTheDefaultHeadersAndTheTokenAsItIs) {
  backend_.route_json("GET", "/api/me", 200, R"({"code":"1","state":"success","info":{}})");
  // An empty init means GET. The query is split from the path, and its "%20" must arrive still
  // escaped, neither decoded nor escaped a second time.
  auto got = request({}, "/api/me?x=1&y=%20", "tok en 1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->text, R"({"code":"1","state":"success","info":{}})");

  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/api/me");
  EXPECT_EQ(sent[0].query, "x=1&y=%20");
  // ElementsAre with one value also proves that the header was sent once, not just that the right
  // value was among several.
  EXPECT_THAT(sent[0].header_values("Accept-Language"), ElementsAre("en-US"));
  EXPECT_THAT(sent[0].header_values("X-App-Version"), ElementsAre(std::string(core::kAppVersion)));
  EXPECT_THAT(sent[0].header_values("Authorization"), ElementsAre("tok en 1"));
  EXPECT_THAT(sent[0].header_values("User-Agent"), ElementsAre("vantor-tovik/" + std::string(core::kAppVersion)));
  // No body was given, so there is no content type to announce.
  EXPECT_THAT(sent[0].header_values("Content-Type"), IsEmpty());
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(ApiClient, CallerHeadersMethodsAndBodies) {
  backend_.route_json("*", "/h", 200, "{}");
  // One call and what the backend must have received for it. Only the headers listed in a row are
  // compared, and an empty value list means that the header must be absent.
  struct Row {
    const char* name;
    ProxyFetchInit init;
    std::optional<std::string> token;
    std::string method;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // name -> every value sent
    std::string body;
  };
  // Names match without regard to case, so the caller's "accept-language: de" gives way to
  // "en-US". The JSON content type depends on a body being present, not on its length: PATCH with
  // "" gets it, POST with nullopt does not. Authorization is the one header here where the
  // caller's value and the program's both go out.
  const Row rows[] = {
      {"program's language and version win",
       {std::nullopt, {{"accept-language", "de"}, {"X-APP-VERSION", "9"}, {"X-Other", "o"}}, std::nullopt},
       std::nullopt,
       "GET",
       {{"Accept-Language", {"en-US"}}, {"X-App-Version", {std::string(core::kAppVersion)}}, {"X-Other", {"o"}}},
       ""},
      {"lower-case method with a body gets JSON",
       {"post", {}, R"({"a":1})"},
       "t",
       "POST",
       {{"Content-Type", {"application/json"}}, {"Authorization", {"t"}}},
       R"({"a":1})"},
      {"caller content type kept",
       {"PUT", {{"content-type", "text/plain"}}, "plain"},
       std::nullopt,
       "PUT",
       {{"Content-Type", {"text/plain"}}},
       "plain"},
      {"empty body still a body",
       {"PATCH", {}, ""},
       std::nullopt,
       "PATCH",
       {{"Content-Type", {"application/json"}}},
       ""},
      {"POST without body has no content type",
       {"POST", {}, std::nullopt},
       std::nullopt,
       "POST",
       {{"Content-Type", {}}},
       ""},
      {"caller Authorization and token both sent",
       {"DELETE", {{"Authorization", "Bearer page"}}, std::nullopt},
       "tok",
       "DELETE",
       {{"Authorization", {"Bearer page", "tok"}}},
       ""},
      {"caller User-Agent replaces the client's",
       {std::nullopt, {{"User-Agent", "page/1"}, {"X-Empty", ""}}, std::nullopt},
       std::nullopt,
       "GET",
       {{"User-Agent", {"page/1"}}, {"X-Empty", {""}}},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Forgets the requests of the row before, so that exactly one is expected each time; the route
    // is then registered again.
    backend_.reset();
    backend_.route_json("*", "/h", 200, "{}");
    auto got = request(r.init, "/h", r.token);
    ASSERT_TRUE(got) << got.error().text();
    auto sent = backend_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, r.method);
    EXPECT_EQ(sent[0].body, r.body);
    // Compares the full list of values in order, so "Bearer page" must come before "tok" and a
    // repeated header fails.
    for (const auto& [name, values] : r.headers) EXPECT_EQ(sent[0].header_values(name), values) << name;
  }
}

// Covers input that is refused before anything goes out. A bad method is reported as an internal
// error, while bad headers and bad addresses count as network errors.
TEST_F(ApiClient, RequestsThatCannotBeFormedSendNothing) {
  struct Row {
    const char* name;
    ProxyFetchInit init;
    std::string path;
    // The start of the error text; the rest of a network error is left open.
    std::string error;
  };
  const Row rows[] = {
      {"empty method", {"", {}, std::nullopt}, "/x", "Internal error: bad method: invalid HTTP method"},
      {"method with a space", {"GE T", {}, std::nullopt}, "/x", "Internal error: bad method: invalid HTTP method"},
      {"header name with a space", {std::nullopt, {{"Bad Name", "v"}}, std::nullopt}, "/x", "Network error: "},
      {"header value with a line break",
       {std::nullopt, {{"X-A", "a\r\nX-B: b"}}, std::nullopt},
       "/x",
       "Network error: "},
      {"not http", {}, "ftp://127.0.0.1/x", "Network error: "},
      {"upper-case scheme is not absolute", {}, "HTTP://127.0.0.1/x", "Network error: "},
      {"no host", {}, "http:///x", "Network error: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = request(r.init, r.path);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith(r.error));
  }
  // Checked once after the loop, since not one of the rows may have reached the backend.
  EXPECT_THAT(backend_.requests(), IsEmpty());
}

TEST_F(ApiClient, PathsAreJoinedToTheBaseUrlAsTheyAre) {
  // The trailing blank and slash are cut from the base, leaving "/v1". A path is then appended as
  // plain text: "/a" gives "/v1/a", but "api/b" gives "/v1api/b", because no slash is put in
  // between.
  env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url() + "/v1/ ");
  backend_.route_json("GET", "/v1/a", 200, "{}");
  backend_.route_json("GET", "/v1api/b", 200, "{}");
  ASSERT_TRUE(request({}, "/a"));
  ASSERT_TRUE(request({}, "api/b"));
  // A full http address replaces the base altogether. No route is set for "/abs", yet the call
  // succeeds, because a reply counts as a result whatever its status.
  ASSERT_TRUE(request({}, backend_.url() + "/abs"));
  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1/a");
  EXPECT_EQ(sent[1].path, "/v1api/b");
  EXPECT_EQ(sent[2].path, "/abs");
}

// Only the envelope's own code turns a reply into an error; the HTTP status is handed on to the
// caller.
TEST_F(ApiClient, RepliesComeBackWhateverTheirStatusExceptTokenExpiry) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the text, or "expired"
  };
  // Expiry needs a top-level JSON object whose "code" is the string "401". The HTTP status plays
  // no part: a plain 401 is returned as it is, while a 200 or 403 with that code is expired. The
  // other fields need not fit the envelope, as the numeric "msg" shows.
  const Row rows[] = {
      {"server error, plain text", 500, "it broke", "it broke"},
      {"401 without the envelope", 401, "nope", "nope"},
      {"envelope 401 on 200", 200, R"({"code":"401","state":"success","message":"expired"})", "expired"},
      {"envelope 401 on 403", 403, R"( {"msg":1,"code":"401"} )", "expired"},
      {"numeric 401", 200, R"({"code":401})", R"({"code":401})"},
      {"inside an array", 200, R"([{"code":"401"}])", R"([{"code":"401"}])"},
      {"nested", 200, R"({"data":{"code":"401"}})", R"({"data":{"code":"401"}})"},
      {"other code", 200, R"({"code":"4010"})", R"({"code":"4010"})"},
      {"empty", 204, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gives the same path a new answer, which takes the place of the one before.
    backend_.route("GET", "/r", {MockBackend::Answer::text(r.status, r.body)});
    auto got = request({}, "/r", "t");
    if (r.want == "expired") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), AuthError::token_expired());
      EXPECT_EQ(got.error().text(), "Token expired or invalid");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, r.status);
    // The flag covers 200 to 299, so the empty 204 is ok while 500 and 401 are not.
    EXPECT_EQ(got->ok, r.status >= 200 && r.status <= 299);
    EXPECT_EQ(got->text, r.want);
  }

  // Bytes that are not UTF-8 become U+FFFD.
  backend_.route("GET", "/bytes", {MockBackend::Answer::text(200, "").bytes("Yf9i")});  // "a", 0xFF, "b"
  auto got = request({}, "/bytes");
  ASSERT_TRUE(got);
  // The literal is in two pieces because "b" is a hex digit: written together, it would be read as
  // part of the escape "\xBD".
  EXPECT_EQ(got->text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(ApiClient, TransportFailuresAreNetworkErrors) {
  // A short limit makes the row that answers after 5000 ms fail in about 300 ms; the fixture's
  // client would wait 10 s and get the late reply.
  auto quick = build_backend_api_client({.timeout = 300ms});
  ASSERT_TRUE(quick);
  struct Row {
    const char* name;
    MockBackend::Answer answer;
  };
  // In the third row the 200 status has already arrived when the body breaks off; a partial body
  // must still be an error and not a shortened success.
  const Row rows[] = {
      {"no reply in time", MockBackend::Answer::text(200, "late").after_ms(5000)},
      {"not HTTP", MockBackend::Answer::in_mode("garbage")},
      {"body breaks off", MockBackend::Answer::text(200, "0123456789").with_mode("close_early")},
      {"closed without a word", MockBackend::Answer::in_mode("close")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_.route("GET", "/t", {r.answer});
    auto got = request({}, "/t", std::nullopt, *quick);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AuthError::Kind::Network);
    EXPECT_THAT(got.error().text(), StartsWith("Network error: "));
    // The message must stay on one line, whatever the transport reported.
    EXPECT_EQ(got.error().text().find('\n'), std::string::npos);
  }
  // Nothing listening.
  env_.set("VANTOR_TOVIK_API_BASE_URL", "http://127.0.0.1:1");
  // The same client is used with a new base URL; port 1 on loopback is expected to have no
  // listener, so the connection itself fails.
  auto refused = request({}, "/x", std::nullopt, *quick);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("Network error: "));
}

TEST_F(ApiClient, TheTokenGoesOnlyToTheBackendsOrigin) {
  // A second backend on the same host differs only in its port, which is enough to make it another
  // origin.
  MockBackend other;
  other.route_json("*", "/elsewhere", 200, "{}");
  backend_.route_json("GET", "/same", 200, "{}");
  backend_.route("GET", "/away", {MockBackend::Answer::text(302, "").header("Location", other.url() + "/elsewhere")});
  // The relative location stays on the backend, unlike the absolute one above, which names the
  // other host.
  backend_.route("GET", "/home", {MockBackend::Answer::text(302, "").header("Location", "/same")});

  // Another origin named directly: the default headers go, the token does not.
  ASSERT_TRUE(request({"POST", {}, "{}"}, other.url() + "/elsewhere", "secret-token"));
  // A redirect from the backend to another origin drops it too.
  ASSERT_TRUE(request({}, "/away", "secret-token"));
  auto there = other.requests();
  // One request came directly and one through the redirect. Without this count, the loop below
  // would pass on an empty list.
  ASSERT_EQ(there.size(), 2u);
  for (const auto& r : there) {
    EXPECT_THAT(r.header_values("Authorization"), IsEmpty());
    EXPECT_THAT(r.header_values("X-App-Version"), ElementsAre(std::string(core::kAppVersion)));
  }

  // The backend itself, also through a redirect of its own, gets it.
  ASSERT_TRUE(request({}, backend_.url() + "/same", "secret-token"));
  ASSERT_TRUE(request({}, "/home", "secret-token"));
  auto here = backend_.requests();
  std::vector<std::string> same;
  for (const auto& r : here) {
    if (r.path == "/same") same.push_back(r.header("Authorization").value_or("<none>"));
  }
  EXPECT_THAT(same, ElementsAre("secret-token", "secret-token"));
}

TEST_F(ApiClient, TheSharedClientServesConcurrentRequests) {
  // The delay keeps the requests open long enough to overlap.
  backend_.route("GET", "/c", {MockBackend::Answer::text(200, "ok").after_ms(50)});
  std::vector<std::future<AuthResult<ProxyFetchResult>>> all;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call a thread of its own; with the default policy they could be
    // deferred and run one after another in get().
    all.push_back(std::async(std::launch::async, [this] {
      // This form takes no client, so the requests go through the shared one and not through
      // client_.
      return test::block_on(runtime_.executor(), tovik_api_request(ProxyFetchInit{}, "/c", std::nullopt));
    }));
  }
  for (auto& f : all) {
    auto got = f.get();
    // If this returns early, the remaining futures wait for their threads on destruction, so the
    // captured fixture is still alive while they run.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text, "ok");
  }
  EXPECT_EQ(backend_.requests().size(), 8u);
}

TEST(BackendApi, DefaultHeadersFollowTheLanguage) {
  using state::TrayLanguage;
  const std::pair<TrayLanguage, const char*> rows[] = {{TrayLanguage::en, "en-US"},
                                                       {TrayLanguage::zh, "zh-CN"},
                                                       {TrayLanguage::fr, "fr-FR"},
                                                       {TrayLanguage::ar, "ar-SA"}};
  for (const auto& [language, tag] : rows) {
    // The caller's own language header is dropped whatever its case, the unrelated one stays, and
    // the two defaults follow it.
    EXPECT_EQ(default_api_headers({{"Accept-LANGUAGE", "x"}, {"b", "2"}}, language),
              (HeaderList{{"b", "2"}, {"Accept-Language", tag}, {"X-App-Version", std::string(core::kAppVersion)}}));
  }
  // Before anything sets the language: English.
  EXPECT_EQ(default_api_headers({}),
            (HeaderList{{"Accept-Language", "en-US"}, {"X-App-Version", std::string(core::kAppVersion)}}));
}

TEST(BackendApi, EnvelopeSuccessRule) {
  struct Row {
    const char* json;
    std::optional<EnvelopeOutcome> want;  // none: does not read as an envelope
  };
  // Success needs code "1" and state "success" exactly, with no trimming or case folding. Code
  // "401" decides before the state is looked at. A missing state reads as an envelope and fails,
  // but a null state, a numeric code or a missing code does not read at all.
  const Row rows[] = {
      {R"({"code":"1","state":"success","message":null,"info":{"a":1}})", EnvelopeOutcome::Success},
      {R"({"code":"1"})", EnvelopeOutcome::Failure},
      {R"({"code":"1","state":"Success"})", EnvelopeOutcome::Failure},
      {R"({"code":" 1","state":"success"})", EnvelopeOutcome::Failure},
      {R"({"code":"401","state":"success"})", EnvelopeOutcome::TokenExpired},
      {R"({"code":"0","state":"error","message":"no","extra":[1]})", EnvelopeOutcome::Failure},
      {R"({"state":"success"})", std::nullopt},
      {R"({"code":1,"state":"success"})", std::nullopt},
      {R"({"code":"1","state":null})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto env = json::read_json<core::TovikBackendResponse<nlohmann::json>>(r.json);
    if (!r.want) {
      EXPECT_FALSE(env);
      // There is no envelope to judge, and dereferencing it below would be invalid.
      continue;
    }
    ASSERT_TRUE(env) << env.error().text();
    EXPECT_EQ(envelope_outcome(env->code, env->state), *r.want);
  }
}

TEST(BackendApi, UrlOrigins) {
  // The host is lowered and the scheme's default port written out, so addresses that differ only
  // in those compare equal; path and query are dropped.
  EXPECT_EQ(url_origin("https://API.example.com/x?y"), "https://api.example.com:443");
  EXPECT_EQ(url_origin("http://api.example.com:8080"), "http://api.example.com:8080");
  EXPECT_EQ(url_origin("http://api.example.com:80/"), url_origin("http://api.example.com/z"));
  EXPECT_NE(url_origin("http://api.example.com"), url_origin("https://api.example.com"));
  // Only http and https addresses have an origin here; anything else gives no value, not an empty
  // string.
  EXPECT_EQ(url_origin("ftp://x"), std::nullopt);
  EXPECT_EQ(url_origin("not a url"), std::nullopt);
}

}  // namespace
}  // namespace tovik::auth

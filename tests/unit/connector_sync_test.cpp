// Deep-link callbacks and the backend credential sync: the handler fed payload texts (log lines, window, syncs and
// events), the sync against the stand-in backend (request, answers, failures), the sync task's log, and the three
// credential commands through the dispatcher.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "connectors/backend_sync.h"
#include "connectors/credential_files.h"
#include "connectors/deep_link_handler.h"
#include "core/json_record.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/forked.h"
#include "support/mock_backend.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::MockBackend;

// One started sync as text: "norqstore {"userId":42,"companyId":null,"shopId":77}" or "norquil none".
std::string sync_text(const std::string& connector, const std::optional<ManagedConnectorSyncContext>& context) {
  return connector + " " + (context ? sync_context_body(*context) : "none");
}

struct Handled {
  bool window_shown = false;
  std::vector<std::string> syncs;
  std::vector<std::string> events;  // "deep-link:received <payload>"
  std::string log;
};

// Runs the handler over each payload in a forked copy with its own logger, and tells what it did.
Handled handle(const std::vector<std::string>& payloads, const fs::path& log_dir) {
  tovik::testing::TempDir out;
  const fs::path answer = out.path() / "answer.json";
  std::string log = tovik::testing::run_forked(
      [&] {
        shell::HeadlessShell shell;
        shell.add_window("main", false);
        ordered_json got{{"syncs", ordered_json::array()}};
        for (const auto& payload : payloads) {
          handle_deep_link_urls(shell, payload, [&](std::string connector, auto context) {
            got["syncs"].push_back(sync_text(connector, context));
          });
        }
        got["shown"] = shell.window("main").visible && shell.window("main").focused;
        got["events"] = ordered_json::array();
        for (const auto& e : shell.events()) got["events"].push_back(e.event + " " + e.payload.dump());
        std::ofstream(answer) << got.dump();
      },
      log_dir);
  auto got = ordered_json::parse(tovik::testing::slurp(answer));
  Handled h{got["shown"], {}, {}, log};
  for (const auto& s : got["syncs"]) h.syncs.push_back(s);
  for (const auto& e : got["events"]) h.events.push_back(e);
  return h;
}

std::string list(std::initializer_list<std::string> urls) { return ordered_json(urls).dump(); }

TEST(DeepLinkHandler, CallbacksStartSyncsAndEveryLinkGoesToThePage) {
  const std::string store = "tovik://oauth/callback?connector=norqstore&userId=42&shopId=77";
  const std::string none = "norquil none";
  struct Row {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> syncs;
    std::vector<std::string> events;  // the URLs emitted, in order; "dropped": the payload was dropped whole
  };
  const std::string cb = "tovik://oauth/callback?connector=";
  const Row rows[] = {
      {"empty list", {"[]"}, {}, {}},
      {"not a list", {R"({"a":1})"}, {}, {"dropped"}},
      {"a number", {"[\"" + store + "\", 5]"}, {}, {"dropped"}},
      {"a relative reference", {list({store, "/oauth/callback"})}, {}, {"dropped"}},
      {"text after the list", {list({store}) + " x"}, {}, {"dropped"}},
      {"not JSON", {"tovik://oauth"}, {}, {"dropped"}},
      {"norqstore", {list({store})}, {R"(norqstore {"userId":42,"companyId":null,"shopId":77})"}, {store}},
      {"norquil with a padded company",
       {list({cb + "norquil&userId=7&companyId=%20Acme+Co%20&shopId=9"})},
       {R"(norquil {"userId":7,"companyId":" Acme Co ","shopId":null})"},
       {cb + "norquil&userId=7&companyId=%20Acme+Co%20&shopId=9"}},
      {"norquil, blank company",
       {list({cb + "norquil&userId=7&companyId=%20%09"})},
       {none},
       {cb + "norquil&userId=7&companyId=%20%09"}},
      {"norquil without company", {list({cb + "norquil&userId=7"})}, {none}, {cb + "norquil&userId=7"}},
      {"norqstore ignores a company",
       {list({cb + "norqstore&userId=7&companyId=c"})},
       {"norqstore none"},
       {cb + "norqstore&userId=7&companyId=c"}},
      {"userId variants",
       {list({cb + "norquil&userId=0&companyId=c"}), list({cb + "norquil&userId=-4&companyId=c"}),
        list({cb + "norquil&userId=4a&companyId=c"}), list({cb + "norquil&userId=%204&companyId=c"}),
        list({cb + "norquil&companyId=c"}), list({cb + "norquil&userId=x&userId=5&companyId=c"}),
        list({cb + "norquil&userId=%2B42&companyId=c"}),
        list({cb + "norquil&userId=99999999999999999999&companyId=c"})},
       {none, none, none, none, none, none, R"(norquil {"userId":42,"companyId":"c","shopId":null})", none},
       {}},
      {"connector twice", {list({cb + "norquil&connector=norqstore"})}, {none}, {cb + "norquil&connector=norqstore"}},
      {"other connectors",
       {list({cb + "NORQUIL", cb + "norquil+", cb + "norqweb", "tovik://oauth/callback"})},
       {},
       {cb + "NORQUIL", cb + "norquil+", cb + "norqweb", "tovik://oauth/callback"}},
      {"capitals in the scheme",
       {list({"TOVIK://oauth/callback?connector=norquil"})},
       {none},
       {"tovik://oauth/callback?connector=norquil"}},
      {"capitals in the host, trailing slash, further segment",
       {list({"tovik://OAuth/callback?connector=norquil", "tovik://oauth/callback/?connector=norquil",
              "tovik://oauth/callback/x?connector=norquil"})},
       {},
       {"tovik://OAuth/callback?connector=norquil", "tovik://oauth/callback/?connector=norquil",
        "tovik://oauth/callback/x?connector=norquil"}},
      {"port, user and fragment",
       {list({"tovik://me:secret@oauth:99/callback?connector=norqstore&userId=1&shopId=2#frag"})},
       {R"(norqstore {"userId":1,"companyId":null,"shopId":2})"},
       {"tovik://me:secret@oauth:99/callback?connector=norqstore&userId=1&shopId=2#frag"}},
      {"two callbacks in one list",
       {list({"https://x.example/a", cb + "norquil", store})},
       {none},
       {"https://x.example/a", cb + "norquil", store}},
      {"two callbacks in two events",
       {list({cb + "norquil"}), list({store})},
       {none, R"(norqstore {"userId":42,"companyId":null,"shopId":77})"},
       {cb + "norquil", store}},
  };
  tovik::testing::TempDir logs;
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = handle(r.payloads, logs.path() / std::to_string(++n));
    EXPECT_EQ(got.syncs, r.syncs);
    if (r.events == std::vector<std::string>{"dropped"}) {
      EXPECT_EQ(got.log, "");
      EXPECT_FALSE(got.window_shown);
      EXPECT_THAT(got.events, IsEmpty());
      continue;
    }
    EXPECT_TRUE(got.window_shown);
    EXPECT_THAT(got.log, HasSubstr("INFO vantor_tovik_lib: deep-link received "));
    if (std::string(r.name) != "userId variants") {
      std::vector<std::string> want;
      for (const auto& url : r.events) want.push_back("deep-link:received " + ordered_json(url).dump());
      EXPECT_EQ(got.events, want);
    }
    // Query values and passwords stay out of the log.
    for (const char* secret : {"userId=4", "shopId=7", "userId=7", "Acme", "secret", "connector=norq"})
      EXPECT_THAT(got.log, Not(HasSubstr(secret)));
    EXPECT_THAT(got.log, Not(HasSubstr("deep-link-sync")));
  }
  // The log lines of one callback, in order.
  auto got = handle({list({store, "tovik://other"})}, logs.path() / "last");
  const auto received = got.log.find(
      "deep-link received urls=[\"tovik://oauth/callback?connector=...&userId=...&shopId=...\", "
      "\"tovik://other\"] url_count=2");
  const auto detected = got.log.find(
      "managed connector callback detected from deep-link connector_type=\"norqstore\" has_sync_context=true "
      "sync_context_user_id=42 has_company_id=false sync_context_shop_id=77");
  const auto emitted = got.log.find("emitting deep-link event to frontend url=tovik://oauth/callback?connector=...");
  const auto other = got.log.find("emitting deep-link event to frontend url=tovik://other");
  ASSERT_NE(received, std::string::npos) << got.log;
  ASSERT_NE(detected, std::string::npos) << got.log;
  ASSERT_NE(emitted, std::string::npos) << got.log;
  ASSERT_NE(other, std::string::npos) << got.log;
  EXPECT_LT(received, detected);
  EXPECT_LT(detected, emitted);
  EXPECT_LT(emitted, other);
}

TEST(DeepLinkHandler, QueryPositiveId) {
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
      {"id=1", 1},
      {"id=%2B9", 9},
      {"id=9223372036854775807", INT64_MAX},
      {"id=9223372036854775808", std::nullopt},
      {"id=-1", std::nullopt},
      {"id=0", std::nullopt},
      {"id=1.0", std::nullopt},
      {"id=+", std::nullopt},
      {"id=1+", std::nullopt},
      {"x=1", std::nullopt},
      {"ID=1", std::nullopt},
      {"id=&id=2", std::nullopt},
  };
  for (const auto& [query, want] : rows) {
    SCOPED_TRACE(query);
    auto url = core::parse_url(std::string("tovik://h/p?") + query);
    ASSERT_TRUE(url);
    EXPECT_EQ(query_positive_id(*url, "id"), want);
  }
  EXPECT_EQ(query_positive_id(*core::parse_url("tovik://h/p"), "id"), std::nullopt);
}

// The backend sync against the stand-in backend.
class BackendSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovik::testing::use_sandbox_home(); }

  void SetUp() override {
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    env_.set("TOVIK_HOME", (dir_.path() / "home").string());
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path(), dir_.path(), dir_.path(), "key", std::nullopt);
  }

  void sign_in() {
    state::CurrentUser u;
    u.token = "session-token-9";
    u.user_id = 3;
    test::block_on(runtime_->executor(), state_->current_user.set(u));
  }

  Result<ConnectorCredentialSyncResult> sync(std::string connector,
                                             std::optional<ManagedConnectorSyncContext> context = std::nullopt) {
    return test::block_on(runtime_->executor(),
                          sync_managed_connector_from_backend(state_, std::move(connector), std::move(context)));
  }

  static std::string path(const char* type) {
    return std::string("/api/integration/connectors/") + type + "/credentials/sync";
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  std::shared_ptr<state::AppState> state_;
};

const std::string kPackage =
    R"({"connectorType":"norqstore","accountId":"acc","accountName":"Shop A","credentialsReady":true,)"
    R"("files":[{"path":"config.json","content":"{\"k\":1}"}]})";

TEST_F(BackendSync, SendsTheContextAsTheBodyWithTheToken) {
  sign_in();
  backend_.route_json("POST", path("norqstore"), 200, kPackage);
  backend_.route_json("POST", path("norquil"), 200, R"({"code":"1","state":"success","info":)" + kPackage + "}");
  struct Row {
    const char* connector;
    std::optional<ManagedConnectorSyncContext> context;
    const char* path;
    std::string body;
    std::vector<std::string> content_type;
  };
  const Row rows[] = {
      {" NorqStore",
       ManagedConnectorSyncContext{42, std::nullopt, 77},
       "norqstore",
       R"({"userId":42,"companyId":null,"shopId":77})",
       {"application/json"}},
      {"norquil",
       ManagedConnectorSyncContext{7, "c\"1 ", std::nullopt},
       "norquil",
       R"({"userId":7,"companyId":"c\"1 ","shopId":null})",
       {"application/json"}},
      {"norquil", std::nullopt, "norquil", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    backend_.reset();
    backend_.route_json("POST", path("norqstore"), 200, kPackage);
    backend_.route_json("POST", path("norquil"), 200, R"({"code":"1","state":"success","info":)" + kPackage + "}");
    auto got = sync(r.connector, r.context);
    ASSERT_TRUE(got) << got.error().text();
    // The package's own type picks the folder, whatever the link said.
    EXPECT_EQ(got->connector_type, "norqstore");
    EXPECT_EQ(got->account_name, "Shop A");
    auto sent = backend_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, path(r.path));
    EXPECT_EQ(sent[0].body, r.body);
    EXPECT_EQ(sent[0].header_values("Content-Type"), r.content_type);
    EXPECT_THAT(sent[0].header_values("Authorization"), ElementsAre("session-token-9"));
  }
  auto state = local_credential_state("norqstore");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->exists);
  EXPECT_EQ(state->account_name, "Shop A");
}

TEST_F(BackendSync, FailuresNameWhatWentWrong) {
  auto got = sync("norquil");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connector norquil sync requires an authenticated Tovik session");
  EXPECT_THAT(backend_.requests(), IsEmpty());
  got = sync("norq");
  EXPECT_EQ(got.error().text(), "unsupported connector type: norq");

  sign_in();
  struct Row {
    const char* name;
    MockBackend::Answer answer;
    std::string want;
  };
  const std::string type = "norqstore";
  const Row rows[] = {
      {"404", MockBackend::Answer::json(404, R"({"message":"secret body"})"),
       "fetch connector norqstore credentials sync payload failed with status 404"},
      {"a 401 code on a 200", MockBackend::Answer::json(200, R"({"code":"401"})"),
       "fetch connector norqstore credentials sync payload failed: Token expired or invalid"},
      {"a 401 code on a 500", MockBackend::Answer::json(500, R"({"code":"401","state":"fail"})"),
       "fetch connector norqstore credentials sync payload failed: Token expired or invalid"},
      {"connection closed", MockBackend::Answer::in_mode("close"),
       "fetch connector norqstore credentials sync payload failed: Network error: "},
      {"empty body", MockBackend::Answer::json(200, ""), "parse connector norqstore sync payload failed: "},
      {"numeric code", MockBackend::Answer::json(200, R"({"code":1})"),
       "parse connector norqstore sync payload failed: invalid type"},
      {"unsuccessful envelope", MockBackend::Answer::json(200, R"({"code":"0","message":"Not linked yet"})"),
       "Not linked yet"},
      {"envelope without info", MockBackend::Answer::json(200, R"({"code":"1","state":"success"})"),
       "connector norqstore credentials sync payload is empty"},
      {"not ready",
       MockBackend::Answer::json(200, R"({"connectorType":"norqstore","files":[{"path":"a","content":""}]})"),
       "connector norqstore credentials are not ready for local sync"},
      {"bad path",
       MockBackend::Answer::json(200, R"({"connectorType":"norqstore","credentialsReady":true,)"
                                      R"("files":[{"path":"../a","content":""}]})"),
       "connector norqstore credential file path is invalid: ../a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_.route("POST", path("norqstore"), {r.answer});
    got = sync("norqstore");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith(r.want));
    EXPECT_THAT(got.error().text(), Not(HasSubstr("secret body")));
  }
  // The session stays as it was.
  EXPECT_TRUE(test::block_on(runtime_->executor(), state_->current_user.get()).has_value());
}

// The task's outcome is its log, and, when nobody is signed in, a word to the windows that the link needs a sign-in.
// Everything with threads is made in the forked copy.
TEST(ManagedConnectorSyncTask, LogsItsOutcomeAndSaysWhenTheLinkNeedsASignIn) {
  tovik::testing::use_sandbox_home();
  tovik::testing::TempDir dir;
  tovik::testing::ScopedEnv env;
  MockBackend backend;
  env.set("VANTOR_TOVIK_API_BASE_URL", backend.url());
  env.set("TOVIK_HOME", (dir.path() / "home").string());
  backend.route_json("POST", "/api/integration/connectors/norquil/credentials/sync", 404, "{}");
  std::string log = tovik::testing::run_forked_logged(dir.path() / "logs", [&] {
    auto runtime = std::make_shared<rt::Runtime>();
    shell::HeadlessShell shell;
    const auto run = [&] {
      test::block_on(runtime->executor(), managed_connector_sync_task(shell, "NorQuil", std::nullopt));
    };
    const auto events = [&] {
      std::vector<std::string> out;
      for (const auto& e : shell.events()) out.push_back(e.event + " " + e.payload.dump());
      return out;
    };
    run();
    EXPECT_THAT(events(), IsEmpty());
    auto state = std::make_shared<state::AppState>(dir.path(), dir.path(), dir.path(), dir.path(), "k", std::nullopt);
    shell.managed().manage(state);
    // Nobody signed in: told once the main page listens for it (a first start's link comes before that), and
    // at once when it already does.
    run();
    EXPECT_THAT(events(), IsEmpty());
    shell.listeners().listen("main", "connector:sign-in-needed", 1);
    EXPECT_THAT(events(), ElementsAre("connector:sign-in-needed \"norquil\""));
    run();
    EXPECT_THAT(events(), ElementsAre("connector:sign-in-needed \"norquil\"", "connector:sign-in-needed \"norquil\""));
    state::CurrentUser u;
    u.token = "t";
    test::block_on(runtime->executor(), state->current_user.set(u));
    run();
    // A failure of the signed-in sync is only logged.
    EXPECT_EQ(events().size(), 2u);
  });
  EXPECT_THAT(log, HasSubstr(" WARN vantor_tovik_lib: managed connector deep-link sync skipped: app state unavailable "
                             "connector_type=\"NorQuil\""));
  EXPECT_THAT(log, HasSubstr(" WARN vantor_tovik_lib: managed connector deep-link local sync skipped "
                             "connector_type=\"NorQuil\" error=connector norquil sync requires an authenticated Tovik "
                             "session"));
  EXPECT_THAT(log, HasSubstr("INFO vantor_tovik_lib: managed connector deep-link backend sync starting"));
  EXPECT_THAT(log, HasSubstr("INFO vantor_tovik_lib::connector_credentials: backend connector credential sync fetch "
                             "completed connector_type=\"norquil\" status=404 ok=false body_len=2"));
  EXPECT_THAT(log, HasSubstr("error=fetch connector norquil credentials sync payload failed with status 404"));
  EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

// The three commands as the page calls them.
class ConnectorCommands : public BackendSync {
 protected:
  void SetUp() override {
    BackendSync::SetUp();
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }
  Result<ordered_json> call(const std::string& command, ordered_json args) {
    return tovik::testing::page_call(shell_, command, std::move(args));
  }
  shell::HeadlessShell shell_;
};

TEST_F(ConnectorCommands, SyncStateAndClearThroughTheDispatcher) {
  const fs::path managed = dir_.path() / "home" / ".norq";
  ordered_json payload{{"connectorType", " NORQUIL "},
                       {"accountName", "Shop B"},
                       {"credentialsReady", true},
                       {"files", {{{"path", "config.json"}, {"content", "{}"}, {"contentType", "application/json"}}}}};
  auto got = call("sync_connector_credentials", {{"payload", payload}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(
      json::dump_compact(*got),
      json::dump_compact({{"connectorType", "norquil"},
                          {"managedDir", managed.string()},
                          {"writtenFiles", {(managed / "config.json").string(), (managed / "metadata.json").string()}},
                          {"accountId", nullptr},
                          {"accountName", "Shop B"}}));
  got = call("get_connector_credentials_local_state", {{"connectorType", " NorQuil "}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::dump_compact(*got), json::dump_compact({{"connectorType", "norquil"},
                                                          {"managedDir", managed.string()},
                                                          {"exists", true},
                                                          {"accountName", "Shop B"}}));
  got = call("clear_connector_credentials", {{"payload", {{"connectorType", "norquil"}, {"other", 1}}}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::dump_compact(*got),
            json::dump_compact({{"connectorType", "norquil"}, {"managedDir", managed.string()}, {"removed", true}}));
  got = call("clear_connector_credentials", {{"payload", {{"connectorType", "norquil"}}}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["removed"], false);
  EXPECT_FALSE(fs::exists(managed));

  struct Row {
    const char* command;
    ordered_json args;
    std::string want;
  };
  const Row rows[] = {
      {"sync_connector_credentials", ordered_json::object(),
       "invalid args `payload` for command `sync_connector_credentials`: command sync_connector_credentials missing "
       "required key payload"},
      {"sync_connector_credentials",
       {{"payload", {{"connectorType", "norquil"}, {"files", nullptr}}}},
       "invalid args `payload` for command `sync_connector_credentials`: invalid type: null"},
      {"sync_connector_credentials",
       {{"payload", {{"connectorType", "norquil"}, {"credentialsReady", true}}}},
       "connector norquil credential package is empty"},
      {"sync_connector_credentials",
       {{"payload", {{"connectorType", "x"}, {"files", {{{"path", "a"}, {"content", ""}}}}}}},
       "unsupported connector type: x"},
      {"clear_connector_credentials",
       {{"payload", ordered_json::object()}},
       "invalid args `payload` for command `clear_connector_credentials`: missing field `connectorType`"},
      {"clear_connector_credentials", {{"payload", {{"connectorType", " Norq"}}}}, "unsupported connector type:  Norq"},
      {"get_connector_credentials_local_state", ordered_json::object(),
       "invalid args `connectorType` for command `get_connector_credentials_local_state`: command "
       "get_connector_credentials_local_state missing required key connectorType"},
      {"get_connector_credentials_local_state",
       {{"connectorType", 5}},
       "invalid args `connectorType` for command `get_connector_credentials_local_state`: invalid type"},
      {"get_connector_credentials_local_state", {{"connectorType", "Shop"}}, "unsupported connector type: Shop"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + std::string(" ") + r.args.dump());
    got = call(r.command, r.args);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_THAT(got.error().text(), StartsWith(r.want));
  }
  EXPECT_FALSE(fs::exists(managed));
}

}  // namespace
}  // namespace tovik::connectors

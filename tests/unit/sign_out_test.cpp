// Sign-out through the dispatcher, as the page calls it, against the stand-in backend and real session files:
// the backend told (or not), the user forgotten, the guarded clear of the file, the children stopped, and every
// failure on the way logged and passed over.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "auth/session_store.h"
#include "auth/sign_out.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "platform/process.h"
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

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::MockBackend;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// The exact bytes of a cleared session file, with two-space indent and no final newline. The file
// is kept with a null user, not deleted.
constexpr std::string_view kCleared = "{\n  \"currentUser\": null\n}";
// Compared as a whole vector, so a missing, extra or reordered event fails the test.
const std::vector<std::string> kStopEvents = {"acp:status", "gateway:status", "sales-agent:status"};

// The base user from which the other users are derived by changing single fields. The token starts
// with "token-of-a", the text that the log check later searches for.
state::CurrentUser user_a() {
  state::CurrentUser u;
  u.token = "token-of-a-0123456789";
  u.user_id = 7;
  u.email = "a@example.com";
  u.name = "A";
  u.avatar = "https://img.example/a.png";
  u.is_new = false;
  return u;
}

// The shape in which the page names the user it expects to be signed in, passed as
// `expected_user`.
ordered_json auth_user_json(const state::CurrentUser& u) { return json::to_json(state::to_auth_user(u)); }

// The state, the shell and the dispatcher of one run; made where it is used (a forked copy makes its own).
struct Rig {
  // Declared first and so destroyed last, after the shell and the state that work with it.
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>();
  shell::HeadlessShell shell;
  std::shared_ptr<state::AppState> state;

  // All the state's folders lie under the given home. State and runtime are registered with the
  // shell because the dispatcher looks them up there; a command whose state is not registered is
  // rejected.
  explicit Rig(const fs::path& home) {
    state = std::make_shared<state::AppState>(home, home, home / "sales", home / "db", "key", std::nullopt);
    shell.managed().manage(state);
    shell.managed().manage(runtime);
    shell.set_dispatcher(app::invoke_handler);
  }

  // Nullopt leaves the "args" key out altogether, while a JSON null sends the key with a null
  // value. The tables below use both, since the command has to treat them alike.
  Result<ordered_json> call(std::optional<ordered_json> args) {
    ordered_json all = ordered_json::object();
    if (args) all["args"] = *args;
    return tovik::testing::page_call(shell, "auth_logout", std::move(all));
  }

  // Blocks the calling thread until the task has finished on the runtime's executor, so a value
  // set this way is in place before the next line.
  template <typename T>
  T run(rt::Task<T> task) {
    return test::block_on(runtime->executor(), std::move(task));
  }

  // Keeps only the names, in the order of emission; the payloads are not compared.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e.event);
    return out;
  }
};

class SignOut : public ::testing::Test {
 protected:
  // Done once, before the first test of the suite. With SIGPIPE ignored, writing to a closed pipe
  // or socket returns an error instead of ending the whole test process.
  static void SetUpTestSuite() {
    tovik::testing::use_sandbox_home();
    platform::ignore_sigpipe();
  }

  // XDG_CONFIG_HOME moves the session file into the temporary folder, and the base URL sends the
  // logout request to the local backend. Both must be set before a command runs.
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("VANTOR_TOVIK_ENV", std::nullopt);
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    backend_.route_json("POST", "/api/user/logout", 200, R"({"code":"1","state":"success","message":"ok"})");
  }

  // Has to match the place that save_session(user) picks from XDG_CONFIG_HOME; the tests write
  // through that function and read through this path.
  fs::path file() const { return home_.path() / "config" / "com.norquil.vantor-tovik" / "auth.json"; }
  std::string saved_file_of(const state::CurrentUser& u) {
    const fs::path scratch = home_.path() / "scratch" / "auth.json";
    EXPECT_TRUE(save_session(scratch, u));
    return slurp(scratch);
  }

  TempDir home_;
  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
};

TEST_F(SignOut, SignedInTellsTheBackendForgetsTheUserClearsTheFileAndStopsTheChildren) {
  Rig rig(home_.path());
  ASSERT_TRUE(save_session(user_a()));
  rig.run(rig.state->current_user.set(user_a()));
  // A running gateway child.
  platform::Command sleeper(tovik::testing::python());
  // Sleeps for 600 seconds, far longer than the test, so it ends early only by being stopped.
  // kill_on_drop covers the case where the test leaves before the sign-out.
  sleeper.args({"-c", "import time; time.sleep(600)"}).kill_on_drop();
  auto child = platform::spawn(std::move(sleeper));
  ASSERT_TRUE(child);
  // Read before the child is moved into the state, because afterwards this object no longer holds
  // it.
  const auto pid = child->id();
  rig.run(rig.state->gateway_child.set(std::make_shared<platform::Child>(std::move(*child))));

  auto got = rig.call(std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->is_null());

  auto sent = backend_.requests();
  // One request exactly: the backend answered with success, and the sign-out must not send it
  // twice.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/user/logout");
  // The token goes out as it is, with no scheme such as "Bearer" before it.
  EXPECT_THAT(sent[0].header_values("Authorization"), ElementsAre("token-of-a-0123456789"));
  EXPECT_THAT(sent[0].header_values("Accept-Language"), ElementsAre("en-US"));
  // The POST has no body, so it must not announce a content type either.
  EXPECT_THAT(sent[0].header_values("Content-Type"), IsEmpty());
  EXPECT_EQ(sent[0].body, "");

  EXPECT_EQ(rig.run(rig.state->current_user.get()), std::nullopt);
  EXPECT_EQ(slurp(file()), kCleared);
  EXPECT_EQ(rig.run(rig.state->gateway_child.get()), nullptr);
  // Asked right after the answer, so the process has to be gone by the time the call returns, not
  // merely told to stop.
  EXPECT_FALSE(tovik::testing::process_alive(pid));
  // The children's status events and nothing else.
  EXPECT_EQ(rig.event_names(), kStopEvents);
}

TEST_F(SignOut, ArgumentsDecideWhetherTheBackendIsToldAndWhetherTheFileIsCleared) {
  // User B differs from A in id and email, `a_new` in a single flag; together they show how much
  // of the stored user the guard compares.
  state::CurrentUser b = user_a();
  b.user_id = 8;
  b.email = "b@example.com";
  state::CurrentUser a_new = user_a();
  a_new.is_new = true;
  struct Row {
    const char* name;
    bool in_memory;                             // user A signed in
    std::optional<state::CurrentUser> in_file;  // the stored user (none: no file)
    std::optional<ordered_json> args;           // the "args" key
    std::size_t requests;
    bool file_cleared;  // else unchanged (or still absent)
  };
  // Without `expected_user`, or with null, the file is cleared whoever is in it. With it, the
  // stored user must match in full, even in isNew. The backend is told only if a user is in memory
  // and `skip_backend` is not true; the camel-case skipBackend is ignored, so that row still sends
  // one request.
  const Row rows[] = {
      {"no args", true, user_a(), std::nullopt, 1, true},
      {"args null", true, user_a(), ordered_json(nullptr), 1, true},
      {"empty args, other keys ignored", true, user_a(), ordered_json{{"skipBackend", true}, {"x", 1}}, 1, true},
      {"skip_backend", true, user_a(), ordered_json{{"skip_backend", true}}, 0, true},
      {"nobody in memory: no request whatever skip_backend says", false, user_a(),
       ordered_json{{"skip_backend", false}}, 0, true},
      {"nobody anywhere: a file with no user is made", false, std::nullopt, std::nullopt, 0, true},
      {"expected user stored", true, user_a(), ordered_json{{"expected_user", auth_user_json(user_a())}}, 1, true},
      {"expected user null means absent", true, b, ordered_json{{"expected_user", nullptr}}, 1, true},
      {"another user stored", true, b, ordered_json{{"expected_user", auth_user_json(user_a())}}, 1, false},
      {"differs only in isNew", true, a_new, ordered_json{{"expected_user", auth_user_json(user_a())}}, 1, false},
      {"expected user, no file", true, std::nullopt,
       ordered_json{{"expected_user", auth_user_json(user_a())}, {"skip_backend", true}}, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The backend is shared by all rows. Resetting it makes requests().size() count this row
    // alone, and the route is then set up again.
    backend_.reset();
    backend_.route_json("POST", "/api/user/logout", 200, R"({"code":"1","state":"success"})");
    // Removes the folder as well as the file, so rows without a stored user also show whether the
    // sign-out creates the path or leaves it absent.
    fs::remove_all(file().parent_path());
    std::string before;
    if (r.in_file) {
      ASSERT_TRUE(save_session(*r.in_file));
      before = slurp(file());
    }
    // A new Rig for each row, so neither the user in memory nor the list of events carries over
    // from the row before.
    Rig rig(home_.path());
    if (r.in_memory) rig.run(rig.state->current_user.set(user_a()));

    auto got = rig.call(r.args);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(backend_.requests().size(), r.requests);
    // The user in memory is forgotten on every sign-out.
    EXPECT_EQ(rig.run(rig.state->current_user.get()), std::nullopt);
    // Three outcomes: cleared; kept byte for byte; or, with an expected user and no file to
    // compare, still no file.
    if (r.file_cleared) {
      EXPECT_EQ(slurp(file()), kCleared);
    } else if (r.in_file) {
      EXPECT_EQ(slurp(file()), before);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    // The stop events are sent even when nobody is signed in and no child is running.
    EXPECT_EQ(rig.event_names(), kStopEvents);
  }
}

TEST_F(SignOut, ArgumentsOfTheWrongShapeRejectTheCallBeforeAnyStep) {
  // Every field of the expected user is required, so leaving out one is enough to have the
  // arguments refused.
  ordered_json no_avatar = auth_user_json(user_a());
  no_avatar.erase("avatar");
  struct Row {
    const char* name;
    ordered_json args;
    std::string error;
  };
  // `skip_backend` may be left out but not be null, whereas a null `expected_user` is accepted as
  // absent.
  const Row rows[] = {
      {"expected_user without avatar", ordered_json{{"expected_user", no_avatar}},
       "invalid args `args` for command `auth_logout`: missing field `avatar`"},
      {"skip_backend null", ordered_json{{"skip_backend", nullptr}},
       "invalid args `args` for command `auth_logout`: invalid type: null, expected a boolean"},
      {"args not a record", ordered_json("yes"), "invalid args `args` for command `auth_logout`: invalid type"},
  };
  ASSERT_TRUE(save_session(user_a()));
  const std::string before = slurp(file());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(home_.path());
    rig.run(rig.state->current_user.set(user_a()));
    auto got = rig.call(r.args);
    ASSERT_FALSE(got);
    // Only the start is compared, as the message may go on with further detail.
    EXPECT_THAT(got.error().text(), StartsWith(r.error));
    // This and the next three checks cover each thing a sign-out touches: memory, file, backend
    // and children. None may change, so the arguments have to be parsed before the first step.
    EXPECT_EQ(rig.run(rig.state->current_user.get()), user_a());
    EXPECT_EQ(slurp(file()), before);
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_THAT(rig.shell.events(), IsEmpty());
  }

  // Without the state the dispatcher's state error answers, and nothing is sent.
  shell::HeadlessShell bare;
  // The runtime is registered but the state is left out, so the lookup of the state is what fails.
  bare.managed().manage(std::make_shared<rt::Runtime>());
  bare.set_dispatcher(app::invoke_handler);
  shell::Invocation inv;
  inv.command = "auth_logout";
  inv.args = ordered_json::object();
  // Turns the callback into something this thread can wait for. The callback holds a reference to
  // the promise, which therefore has to live until the answer has arrived.
  std::promise<Result<ordered_json>> answer;
  bare.invoke(std::move(inv), [&answer](Result<ordered_json> r) { answer.set_value(std::move(r)); });
  auto got = answer.get_future().get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("state not managed for field `state` on command `auth_logout`"));
  EXPECT_THAT(backend_.requests(), IsEmpty());
}

TEST_F(SignOut, FailuresAreLoggedAndTheSignOutGoesOn) {
  // `log_lines` are substrings, which lets a line end before text that varies, such as the
  // system's reason after "Network error: ". `args` decides whether the clear of the file is
  // guarded.
  struct Row {
    const char* name;
    std::function<void(MockBackend&)> backend;  // null: the backend is down
    bool damaged_file;
    std::optional<ordered_json> args;
    std::vector<std::string> log_lines;
    std::string file_after;  // "cleared", "unchanged"
  };
  // An HTTP status of 500 is logged at INFO, while an expired token or a failed connection is a
  // WARN; in all three the file is still cleared. The last two rows fail at the guarded clear
  // instead, and there the file stays as it was.
  const Row rows[] = {
      {"backend answers 500",
       [](MockBackend& b) { b.route("POST", "/api/user/logout", {MockBackend::Answer::text(500, "oops")}); },
       false,
       std::nullopt,
       {"INFO vantor_tovik_lib::commands: backend logout returned status=500"},
       "cleared"},
      {"backend says the token expired",
       [](MockBackend& b) { b.route_json("POST", "/api/user/logout", 200, R"({"code":"401"})"); },
       false,
       std::nullopt,
       {"WARN vantor_tovik_lib::commands: backend logout failed (continuing) error=Token expired or invalid"},
       "cleared"},
      {"backend down",
       nullptr,
       false,
       std::nullopt,
       {"WARN vantor_tovik_lib::commands: backend logout failed (continuing) error=Network error: "},
       "cleared"},
      {"another user stored",
       [](MockBackend& b) { b.route_json("POST", "/api/user/logout", 200, "{}"); },
       false,
       ordered_json{{"expected_user",
                     ordered_json{{"userId", 99}, {"email", "x"}, {"name", "x"}, {"avatar", ""}, {"isNew", false}}}},
       {"INFO vantor_tovik_lib::auth::store: skip clear: a different user is signed in"},
       "unchanged"},
      {"damaged file with expected user",
       [](MockBackend& b) { b.route_json("POST", "/api/user/logout", 200, "{}"); },
       true,
       ordered_json{{"expected_user", auth_user_json(user_a())}},
       {"WARN vantor_tovik_lib::commands: clear_session failed error=Auth store error: parse auth.json: "},
       "unchanged"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_.reset();
    if (r.backend) {
      r.backend(backend_);
      // Set again for each row because the "backend down" row points the variable elsewhere, and
      // the rows after it need the real address back.
      env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    } else {
      // Nothing listens on a free port, so the connection itself fails and no HTTP answer comes
      // back.
      env_.set("VANTOR_TOVIK_API_BASE_URL", "http://127.0.0.1:" + std::to_string(tovik::testing::free_port()));
    }
    fs::remove_all(file().parent_path());
    ASSERT_TRUE(save_session(user_a()));
    // The temporary stream closes at the end of the statement, so the damaged bytes are on disk
    // before `before` is read.
    if (r.damaged_file) std::ofstream(file(), std::ios::trunc) << "{ damaged";
    const std::string before = slurp(file());
    const fs::path logs = home_.path() / "logs" / r.name;

    // The Rig is made inside the forked copy because threads do not survive a fork. Memory and
    // events have to be checked in there too; the file is visible to both processes and is checked
    // afterwards.
    const std::string log = tovik::testing::run_forked_logged(logs, [&] {
      Rig rig(home_.path());
      rig.run(rig.state->current_user.set(user_a()));
      auto got = rig.call(r.args);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(got->is_null());
      EXPECT_EQ(rig.run(rig.state->current_user.get()), std::nullopt);
      EXPECT_EQ(rig.event_names(), kStopEvents);
    });
    for (const auto& line : r.log_lines) EXPECT_THAT(log, HasSubstr(line));
    // The token must not show up in the log on any of these paths, including those that log a
    // backend failure.
    EXPECT_THAT(log, Not(HasSubstr("token-of-a")));
    EXPECT_EQ(slurp(file()), r.file_after == "cleared" ? std::string(kCleared) : before);
  }
}

TEST_F(SignOut, ASignInThatCompletesDuringTheBackendCallKeepsItsFileButNotItsMemory) {
  // The "hold" mode keeps the answer back until release() is called, which leaves the sign-out
  // waiting in the middle of its work.
  backend_.route("POST", "/api/user/logout", {MockBackend::Answer::json(200, "{}").with_mode("hold")});
  ASSERT_TRUE(save_session(user_a()));
  Rig rig(home_.path());
  rig.run(rig.state->current_user.set(user_a()));

  // Runs on a second thread because the call blocks until the backend answers, and this thread has
  // to play the second sign-in meanwhile.
  auto answer = std::async(std::launch::async, [&] {
    return rig.call(ordered_json{{"expected_user", auth_user_json(user_a())}});
  });
  // Waiting for the request makes sure the sign-out has already begun with user A; otherwise B
  // could be stored before it starts, and the overlap would not be tested.
  ASSERT_TRUE(tovik::testing::eventually([&] { return backend_.requests().size() == 1; }));
  // Meanwhile user B signs in.
  state::CurrentUser b = user_a();
  b.user_id = 8;
  b.token = "token-of-b";
  ASSERT_TRUE(save_session(b));
  rig.run(rig.state->current_user.set(b));
  // Taken before the release, while the held sign-out cannot yet have touched B's file.
  const std::string stored_b = slurp(file());
  backend_.release();

  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  // Memory is cleared whoever is there; the file of the newer user survives the guarded clear.
  EXPECT_EQ(rig.run(rig.state->current_user.get()), std::nullopt);
  // The guard compares at the time of clearing: it expects id 7, finds id 8 and leaves the file
  // alone.
  EXPECT_EQ(slurp(file()), stored_b);
}

}  // namespace
}  // namespace tovik::auth

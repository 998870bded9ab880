// The session store against real files in a temporary home: the file's exact bytes and modes, the reading rules,
// damaged files, I/O errors, concurrent writers, and the page's auth_get_user.
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "auth/session_store.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "state/environment.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// Keeps only the permission bits, dropping the file type. A failed stat is reported but does not
// stop the test; the zeroed struct then gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Makes missing parent folders and replaces earlier content. The stream is a temporary, so it is
// closed before the caller's next statement reads the file.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Covers the values that are easy to store wrongly: non-ASCII bytes, quotes that need escaping, a
// negative id, an empty avatar, and a model entry with and without its last field. It must change
// together with kSampleFile.
state::CurrentUser sample_user() {
  state::CurrentUser u;
  u.token = "tok-\xC3\xA9-123456789";
  u.user_id = -5;
  u.email = "a@b.c";
  u.name = "Zo\xC3\xAB \"Z\"";
  u.avatar = "";
  u.is_new = true;
  u.gateway_model_list = {{"lumeral", "m1", "key-1", "https://g.example/v1", std::nullopt},
                          {"other", "m2", "key-2", "https://o.example", "chat"}};
  // These two fields have no key in kSampleFile, so the exact comparison fails as soon as the
  // store writes them.
  u.lumeral_api_key = "never stored";
  u.lumeral_api_base_url = "never stored";
  return u;
}

// The bytes the store must write for sample_user(): two-space indent, this key order, non-ASCII
// text left unescaped, an unset "api" written as null, and no newline at the end.
constexpr std::string_view kSampleFile = R"({
  "currentUser": {
    "token": "tok-é-123456789",
    "tokenEncrypted": false,
    "userId": -5,
    "email": "a@b.c",
    "name": "Zoë \"Z\"",
    "avatar": "",
    "isNew": true,
    "gatewayModelList": [
      {
        "providerId": "lumeral",
        "modelId": "m1",
        "apiKey": "key-1",
        "baseUrl": "https://g.example/v1",
        "api": null
      },
      {
        "providerId": "other",
        "modelId": "m2",
        "apiKey": "key-2",
        "baseUrl": "https://o.example",
        "api": "chat"
      }
    ]
  }
})";

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("HOME", home_.path().string());
    // A value inherited from the developer's shell would change the store's folder name, and
    // file() would then point to the wrong place.
    env_.set("VANTOR_TOVIK_ENV", std::nullopt);
  }
  // Spelled out here rather than asked from the store, so a changed folder or file name makes the
  // tests fail.
  fs::path file() const { return home_.path() / "config" / "com.norquil.vantor-tovik" / "auth.json"; }

  TempDir home_;
  tovik::testing::ScopedEnv env_;
};

TEST_F(SessionStore, SaveWritesTheExactLayoutOwnerOnlyAndLoadsItBack) {
  ASSERT_TRUE(save_session(sample_user()));
  EXPECT_EQ(slurp(file()), kSampleFile);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The folders the store made are the owner's only.
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  // The temporary home starts without a "config" folder, so the store had to make this level too.
  EXPECT_EQ(mode_of(file().parent_path().parent_path()), 0700u);
  // One entry means that no temporary or lock file stays beside auth.json after a save.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

  auto loaded = load_session();
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Two layers: the result says whether reading worked, the optional inside it whether a user is
  // stored.
  ASSERT_TRUE(loaded->has_value());
  state::CurrentUser want = sample_user();
  // The file does not carry these two, so a loaded user has them unset and the expected one must
  // match.
  want.lumeral_api_key.reset();
  want.lumeral_api_base_url.reset();
  EXPECT_EQ(**loaded, want);

  // A file another program left readable by everyone is replaced by an owner-only one.
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(clear_session());
  // Clearing keeps the file and writes a null user instead of deleting it.
  EXPECT_EQ(slurp(file()), "{\n  \"currentUser\": null\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SessionStore, FollowsTheRunningEnvironmentsFolder) {
  // The environment's name becomes a suffix of the folder, here ".uat"; file() still names the
  // folder without it, which must stay absent.
  env_.set("VANTOR_TOVIK_ENV", "uat");
  ASSERT_TRUE(save_session(sample_user()));
  const fs::path uat = home_.path() / "config" / "com.norquil.vantor-tovik.uat" / "auth.json";
  EXPECT_EQ(slurp(uat), kSampleFile);
  EXPECT_FALSE(fs::exists(file()));
  // The start-up read and the store agree on the file.
  auto startup = auth::load_auth_session_at_startup();
  ASSERT_TRUE(startup);
  EXPECT_EQ(startup->user_id, -5);
}

TEST_F(SessionStore, LoadReadsByTheRecordRules) {
  // The fields without their braces, so that rows can add keys around them. It leaves out
  // tokenEncrypted and gatewayModelList, and rows using it still load, so both are optional.
  constexpr const char* kUser = R"("token":"t","userId":7,"email":"e","name":"n","avatar":"a","isNew":false)";
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string answer;                  // "none", "user <id> <models>" or the error text's start
  };
  // Near pairs mark the borders of the rules: a missing file means no user but an empty file is an
  // error; a token of two spaces is a user but an empty one is not; a model list may be left out
  // but not be null; 42.0 is refused as an id although it is whole. The array form lists the
  // values in the key order of kSampleFile.
  const Row rows[] = {
      {"no file", std::nullopt, "none"},
      {"empty object", "{}", "none"},
      {"null user", "  {\"currentUser\": null}\n", "none"},
      {"user, no model list, extra keys", std::string("{\"x\":[{}],\"currentUser\":{") + kUser + ",\"more\":1}}",
       "user 7 0"},
      {"tokenEncrypted true", std::string("{\"currentUser\":{\"tokenEncrypted\":true,") + kUser + "}}", "user 7 0"},
      {"array form", R"({"currentUser":["t",false,7,"e","n","a",false,[]]})", "user 7 0"},
      {"blank token", R"({"currentUser":{"token":"  ","userId":-9,"email":"","name":"","avatar":"","isNew":true}})",
       "user -9 0"},
      {"empty token", R"({"currentUser":{"token":"","userId":1,"email":"","name":"","avatar":"","isNew":true}})",
       "none"},
      {"zero bytes", "", "Auth store error: parse auth.json: "},
      {"white space", " \n ", "Auth store error: parse auth.json: "},
      {"byte-order mark", "\xEF\xBB\xBF{}", "Auth store error: parse auth.json: "},
      {"trailing text", "{} {}", "Auth store error: parse auth.json: "},
      {"not UTF-8", "{\"currentUser\":\"\xFF\"}", "Auth store error: read auth.json: the file is not valid UTF-8"},
      {"tokenEncrypted not boolean", std::string("{\"currentUser\":{\"tokenEncrypted\":1,") + kUser + "}}",
       "Auth store error: parse auth.json: invalid type: integer `1`, expected a boolean at line 1"},
      {"quoted userId", R"({"currentUser":{"token":"t","userId":"42","email":"","name":"","avatar":"","isNew":true}})",
       "Auth store error: parse auth.json: invalid type: string \"42\", expected i64"},
      {"fractional userId", R"({"currentUser":{"token":"t","userId":42.0,"email":"","name":"","avatar":"","isNew":1}})",
       "Auth store error: parse auth.json: invalid type: floating point"},
      {"null avatar", R"({"currentUser":{"token":"t","userId":4,"email":"","name":"","avatar":null,"isNew":true}})",
       "Auth store error: parse auth.json: invalid type: null, expected a string"},
      {"null model list", std::string("{\"currentUser\":{\"gatewayModelList\":null,") + kUser + "}}",
       "Auth store error: parse auth.json: invalid type: null, expected a sequence"},
      {"missing field", R"({"currentUser":{"token":"t"}})",
       "Auth store error: parse auth.json: missing field `userId`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the folder as well, so no row sees the file of the row before and the "no file" row
    // starts from nothing.
    fs::remove_all(home_.path() / "config");
    // An empty string still writes a file of zero bytes; only nullopt leaves the file out.
    if (r.content) put(file(), *r.content);
    auto got = load_session();
    std::string answer;
    // Folds the three outcomes into one text to compare. The error has to be tested first, because
    // *got may only be read on success.
    if (!got) answer = got.error().text();
    else if (!*got) answer = "none";
    else answer = fmt::format("user {} {}", (*got)->user_id, (*got)->gateway_model_list.size());
    // A prefix match lets the error rows leave out the end of the parser's message, such as the
    // column.
    EXPECT_THAT(answer, StartsWith(r.answer));
    // Loading never changes the file.
    if (r.content) {
      EXPECT_EQ(slurp(file()), *r.content);
    }
  }
}

TEST_F(SessionStore, ClearWithoutAFileCreatesOneWithNoUser) {
  ASSERT_TRUE(clear_session());
  EXPECT_EQ(slurp(file()), "{\n  \"currentUser\": null\n}");
  auto loaded = load_session();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SessionStore, ADamagedFileIsMovedAsideBySaveAndClear) {
  // The name is fixed, not numbered, so a later damaged file goes to the same place.
  const fs::path aside = file().parent_path() / "auth.json.corrupt";
  struct Row {
    const char* name;
    std::string damaged;
  };
  // Three stages at which reading can fail: JSON that breaks off inside a string, a byte 0xC3
  // whose follower 0x28 cannot continue it in UTF-8, and valid JSON of the wrong shape.
  const Row rows[] = {{"not JSON", "{\"currentUser\": {\"tok"},
                      {"not UTF-8", "{\"currentUser\":\"\xC3\x28\"}"},
                      {"wrong layout", "[1,2,3]"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(home_.path() / "config");
    put(file(), r.damaged);
    // Loading reports the damage and changes nothing.
    EXPECT_FALSE(load_session());
    EXPECT_EQ(slurp(file()), r.damaged);
    EXPECT_FALSE(fs::exists(aside));

    auto saved = save_session(sample_user());
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(slurp(aside), r.damaged);
    EXPECT_EQ(slurp(file()), kSampleFile);

    // The copy moved aside by the save is still there, so clearing has to succeed with that name
    // already taken.
    put(file(), r.damaged);
    ASSERT_TRUE(clear_session());
    EXPECT_EQ(slurp(aside), r.damaged);
    EXPECT_EQ(slurp(file()), "{\n  \"currentUser\": null\n}");
  }
}

TEST_F(SessionStore, ReadAndWriteFailuresLeaveEverythingAsItWas) {
  // A file where the data folder should be.
  put(home_.path() / "config" / "com.norquil.vantor-tovik", "a file");
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one braced list.
  for (auto* op : {+[] { return save_session(sample_user()); }, +[] { return clear_session(); }}) {
    auto r = op();
    ASSERT_FALSE(r);
    // Both operations read the existing file before they write, so the read error is what they
    // report. Only a missing file counts as a fresh start; a path that runs through a plain file
    // does not.
    EXPECT_EQ(r.error().text(), "Auth store error: read auth.json: Not a directory");
  }
  EXPECT_EQ(load_session().error().text(), "Auth store error: read auth.json: Not a directory");
  EXPECT_EQ(slurp(home_.path() / "config" / "com.norquil.vantor-tovik"), "a file");

  // A folder where the file should be: a failed read, not a damaged file, so nothing is moved aside.
  fs::remove(home_.path() / "config" / "com.norquil.vantor-tovik");
  // Makes auth.json itself a folder, not just its parents.
  fs::create_directories(file());
  auto saved = save_session(sample_user());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Auth store error: read auth.json: Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(file().parent_path() / "auth.json.corrupt"));

  // A file where the file's folder would have to be made.
  put(home_.path() / "plain", "x");
  // Calls the writer directly: save_session would already stop at its read, and the error from
  // making the folder would never show.
  auto created = write_store_file(home_.path() / "plain" / "deeper" / "auth.json", StoreFile{});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "Auth store error: create dir " + (home_.path() / "plain" / "deeper").string() + ": Not a directory");
}

// Eight threads of 25 rounds give 200 operations on one file. Threads 3 and 7 clear, the other six
// save, so 50 clears mix with 150 saves.
TEST_F(SessionStore, ConcurrentSavesAndClearsLeaveOneWholeFile) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // The async policy forces real threads; the default one may put the work off until get() and
    // run it one after another. The thread number is copied because the loop goes on changing it.
    done.push_back(std::async(std::launch::async, [t] {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        state::CurrentUser u = sample_user();
        // Gives each save its own id, for example 2007 for thread 2 in round 7, so the competing
        // contents differ.
        u.user_id = t * 1000 + i;
        auto r = (t % 4 == 3) ? clear_session() : save_session(u);
        if (!r) ++failures;
      }
      return failures;
    }));
  }
  // get() waits for its thread, so all writers have finished before the file is checked.
  for (auto& f : done) EXPECT_EQ(f.get(), 0);
  // Which writer came last is not fixed, so the test asks only that the file reads as a whole
  // record, with or without a user.
  auto last = read_store_file(file());
  ASSERT_TRUE(last) << last.error().text();
  // Also rules out an auth.json.corrupt, which would appear if a writer had met another's
  // half-written file and taken it for damaged.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SessionStore, LogsTheStepsButNeverTheToken) {
  const fs::path logs = home_.path() / "logs";
  // The calls are chosen to reach the different log lines: a load without a file, a save, a load
  // that restores the user, and a clear that meets a damaged file.
  const std::string log = tovik::testing::run_forked_logged(logs, [&] {
    EXPECT_TRUE(load_session());
    EXPECT_TRUE(save_session(sample_user()));
    EXPECT_TRUE(load_session());
    put(file(), "garbage");
    EXPECT_TRUE(clear_session());
  });
  const std::string path = file().string();
  // Each line is searched for on its own, so their order is not checked. The expected size counts
  // bytes, not characters: é takes two.
  for (const std::string& line : {
           "INFO vantor_tovik_lib::auth::store: loading auth session path=" + path,
           "INFO vantor_tovik_lib::auth::store: auth.json not found \u2014 fresh start path=" + path,
           "INFO vantor_tovik_lib::auth::store: no currentUser in auth store path=" + path,
           "INFO vantor_tovik_lib::auth::store: saving auth session path=" + path + " user_id=-5 email=\"a@b.c\"",
           "INFO vantor_tovik_lib::auth::store: auth store written path=" + path +
               " bytes=" + std::to_string(kSampleFile.size()) + " has_user=true",
           "INFO vantor_tovik_lib::auth::store: auth session restored path=" + path + " user_id=-5 email=\"a@b.c\"",
           "WARN vantor_tovik_lib::auth::store: damaged auth.json moved aside (continuing) path=" + path,
           "INFO vantor_tovik_lib::auth::store: clearing auth session path=" + path,
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Looks for the token's first characters only, so a shortened token in the log would be caught
  // as well.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tok-")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("key-1")));
}

// auth_get_user through the dispatcher, as the page calls it.
class AuthGetUser : public SessionStore {
 protected:
  // The base runs first to point the store at the temporary home. AppState is left out on purpose,
  // since the test needs a call made before it exists.
  void SetUp() override {
    SessionStore::SetUp();
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  Result<ordered_json> call() { return tovik::testing::page_call(shell_, "auth_get_user"); }

  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  shell::HeadlessShell shell_;
};

TEST_F(AuthGetUser, AnswersFromTheFileBeforeTheStateExistsAndFromTheStateAfter) {
  auto got = call();
  ASSERT_TRUE(got) << got.error().text();
  // No stored user is a successful JSON null for the page, not an error.
  EXPECT_TRUE(got->is_null());

  ASSERT_TRUE(save_session(sample_user()));
  got = call();
  ASSERT_TRUE(got) << got.error().text();
  // The page gets neither the token nor the model list with its keys.
  EXPECT_EQ(json::dump_compact(*got), R"({"userId":-5,"email":"a@b.c","name":"Zoë \"Z\"","avatar":"","isNew":true})");

  // Once the state exists, its slot answers and the file is no longer read.
  auto state =
      std::make_shared<state::AppState>(home_.path(), home_.path(), home_.path(), home_.path(), "key", std::nullopt);
  shell_.managed().manage(state);
  got = call();
  ASSERT_TRUE(got);
  // The file still holds the saved user, so null can only come from the new state's empty slot.
  EXPECT_TRUE(got->is_null());

  state::CurrentUser other = sample_user();
  other.user_id = 42;
  other.name = "Other";
  // Setting the slot is a task; it must run to its end here, or the next call could still find the
  // slot empty.
  test::block_on(runtime_->executor(), state->current_user.set(other));
  got = call();
  ASSERT_TRUE(got);
  // The file still says -5, so 42 proves that the state answered.
  EXPECT_EQ(json::dump_compact(*got), R"({"userId":42,"email":"a@b.c","name":"Other","avatar":"","isNew":true})");
}

}  // namespace
}  // namespace tovik::auth

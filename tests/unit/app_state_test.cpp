/*
 * Checks how the API server key is found or generated and written back to the ".env" file, and
 * what a newly built application state holds before anything has started. The tests that touch
 * files or variables do so inside a Sandbox, which points the home and data folders at a temporary
 * directory. It changes the environment of the whole process, so it has to be set up before the
 * tested code reads a variable and must outlive that code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/state_setup.h"
#include "auth/api_server_key.h"
#include "state/app_state.h"
#include "support/async_test.h"

namespace tovik::state {
namespace {

namespace fs = std::filesystem;

// A temporary directory plus the environment that leads to it, both undone on destruction.
struct Sandbox {
  fs::path root;
  // Earlier values in the order of the changes; no value means that the variable was not set. A
  // name changed twice appears twice.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  Sandbox() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tovik-state-XXXXXX";
    root = ::mkdtemp(tmpl);
    set("HOME", (root / "home").string());
    set("XDG_CONFIG_HOME", (root / "config").string());
    set("XDG_DATA_HOME", (root / "data").string());
    set("TOVIK_HOME", (root / "tovik-home").string());
    // Removes settings of the surrounding shell that could otherwise decide the result.
    unset("VANTOR_HOME");
    unset("API_SERVER_KEY");
    unset("VANTOR_TOVIK_ENV");
  }
  ~Sandbox() {
    // Backwards, so the oldest value is put back last. When a test sets API_SERVER_KEY, the list
    // holds the shell's value and then "unset" from the constructor; going forwards would end with
    // the variable unset.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    fs::remove_all(root);
  }
  // Must run before the change. It copies the text, since the pointer from getenv may no longer be
  // valid after setenv.
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  fs::path home() const { return root / "tovik-home"; }
  fs::path dotenv() const { return home() / ".env"; }
  // Creates the home folder first, because the constructor only names it. Binary mode keeps the
  // line endings as given.
  void write_dotenv(const std::string& text) {
    fs::create_directories(home());
    std::ofstream(dotenv(), std::ios::binary) << text;
  }
  // A file that does not exist reads as an empty string.
  std::string read_dotenv() const {
    std::ifstream in(dotenv(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The form of a version 4 UUID without hyphens: 12 digits, the version "4", 3 digits, one of 8, 9,
// a or b for the variant, then 15 digits, 32 in all and in lower case.
bool is_generated(const std::string& key) {
  return std::regex_match(key, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
}

TEST(ApiServerKey, ResolutionAndWriteBack) {
  struct Row {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> dotenv;
    std::string key;  // empty: generated
    std::string source;
    std::string after;  // .env afterwards; "{key}" stands for the key
  };
  // A non-blank variable wins, then the first non-empty value in the file, then a new key. Writing
  // back replaces the first line that sets the key and leaves later ones: "empty then value" reads
  // k2 from the third line and stores it in the first, so it stands there twice. A line with
  // spaces around "=" is read but not replaced, so a new line is added.
  const Row rows[] = {
      {"env with spaces", "  abc  ", std::nullopt, "abc", "process_env", "API_SERVER_KEY=abc\n"},
      {"env blank, no .env", "   ", std::nullopt, "", "generated", "API_SERVER_KEY={key}\n"},
      {"export and quotes", std::nullopt, "export API_SERVER_KEY=\"k1\"\n", "k1", "user_dotenv", "API_SERVER_KEY=k1\n"},
      {"empty then value", std::nullopt, "API_SERVER_KEY=\nA=1\nAPI_SERVER_KEY=k2\n", "k2", "user_dotenv",
       "API_SERVER_KEY=k2\nA=1\nAPI_SERVER_KEY=k2\n"},
      {"spaces around =", std::nullopt, "API_SERVER_KEY = k3\n", "k3", "user_dotenv",
       "API_SERVER_KEY = k3\nAPI_SERVER_KEY=k3\n"},
      {"only a comment", std::nullopt, "# API_SERVER_KEY=old\n", "", "generated",
       "# API_SERVER_KEY=old\nAPI_SERVER_KEY={key}\n"},
      {"crlf key line", std::nullopt, "X=1\r\nAPI_SERVER_KEY=k4\r\nY=2\r\n", "k4", "user_dotenv",
       "X=1\r\nAPI_SERVER_KEY=k4\nY=2\r\n"},
      {"no final line break", std::nullopt, "X=1", "", "generated", "X=1\nAPI_SERVER_KEY={key}\n"},
      {"single quotes", std::nullopt, "API_SERVER_KEY='k5'", "k5", "user_dotenv", "API_SERVER_KEY=k5\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new sandbox for each row, so no file or variable carries over.
    Sandbox box;
    if (r.env) box.set("API_SERVER_KEY", *r.env);
    if (r.dotenv) box.write_dotenv(*r.dotenv);
    auto resolved = auth::resolve_api_server_key(box.home());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->source, r.source);
    if (r.key.empty()) EXPECT_TRUE(is_generated(resolved->key)) << resolved->key;
    else EXPECT_EQ(resolved->key, r.key);
    ASSERT_TRUE(auth::write_api_server_key_env(box.home(), resolved->key));
    std::string after = r.after;
    // Fills in the key that was generated in this run; 5 is the length of "{key}".
    if (auto at = after.find("{key}"); at != std::string::npos) after.replace(at, 5, resolved->key);
    EXPECT_EQ(box.read_dotenv(), after);
    struct stat st {};
    ASSERT_EQ(::stat(box.dotenv().c_str(), &st), 0);
    // The file holds a secret, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ApiServerKey, GeneratedKeysAreVersionFourHex) {
  // Several draws, since the variant digit can take four values and one key would show only one of
  // them.
  for (int i = 0; i < 20; ++i) {
    auto key = auth::generate_api_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(is_generated(*key)) << *key;
  }
}

TEST(ApiServerKey, AFailedWriteBackIsAnErrorWithItsContext) {
  Sandbox box;
  fs::create_directories(box.root);
  // A regular file where a folder is needed makes the creation fail for every user, even root,
  // whom a permission bit would not stop.
  std::ofstream(box.root / "blocker") << "x";
  auto r = auth::write_api_server_key_env(box.root / "blocker" / "home", "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("create Tovik home"), std::string::npos) << r.error().text();
}

TEST(AppState, FirstStartWithoutSessionIsSignedOutAndIdle) {
  Sandbox box;
  auto state = app::new_app_state("/p", "/core", "/sales", "/sales/db.sqlite3");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->project_root, "/p");
  EXPECT_TRUE(is_generated((*state)->api_server_key));
  // The generated key must also be on disk, or the next start would make a different one.
  EXPECT_NE(box.read_dotenv().find((*state)->api_server_key), std::string::npos);
  rt::Runtime runtime(rt::RuntimeOptions{2, 2});
  // The state is passed as an argument and not captured: a coroutine copies its parameters into
  // its frame, while captures stay in the lambda object, which may be gone when it resumes.
  test::block_on(runtime.executor(), [](std::shared_ptr<AppState> s) -> rt::Task<void> {
    // The checks here have to be EXPECT, because ASSERT contains a plain return, which a coroutine
    // does not allow.
    EXPECT_FALSE((co_await s->current_user.get()).has_value());
    EXPECT_TRUE(std::holds_alternative<core::acp_status::Idle>(co_await s->acp_status.get()));
    EXPECT_TRUE(std::holds_alternative<core::gateway_status::Idle>(co_await s->gateway_status.get()));
    EXPECT_TRUE(std::holds_alternative<core::sales_agent_status::Idle>(co_await s->sales_agent_status.get()));
    EXPECT_EQ(co_await s->gateway_child.get(), nullptr);
    EXPECT_TRUE((co_await s->agent_hosts.get()).empty());
  }(*state));
}

}  // namespace
}  // namespace tovik::state

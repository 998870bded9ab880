#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sales_agent/vantor_config.h"
#include "support/yaml_read_back.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;

class VantorConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("vantor-config-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    path_ = root_ / "home" / "config.yaml";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Files in the folder other than the ones named.
  static std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string_view> known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }
  static yaml::Value one_key(std::string_view key, yaml::Value v) {
    yaml::Mapping m;
    m.insert(key, std::move(v));
    return yaml::Value::mapping(std::move(m));
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(VantorConfig, ReadGivesAnEmptyMappingForMissingOrBlankFiles) {
  EXPECT_EQ(read_agent_config(path_), yaml::Value::mapping());
  // Below a file that is not a folder: the path cannot exist.
  put(root_ / "plain", "x");
  EXPECT_EQ(read_agent_config(root_ / "plain" / "config.yaml"), yaml::Value::mapping());
  for (std::string_view blank : {"", "\n\n", " \t\r\n", "\u00a0\u3000\u2028\n"}) {
    put(path_, blank);
    EXPECT_EQ(read_agent_config(path_), yaml::Value::mapping()) << "blank: " << blank.size() << " bytes";
  }
  put(path_, "# only comments\n");
  EXPECT_EQ(read_agent_config(path_), yaml::Value());  // a document of nothing: null, not a mapping
  put(path_, "terminal:\n  cwd: /opt/x\n");
  auto doc = read_agent_config(path_);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->as_mapping()->find("terminal")->as_mapping()->find("cwd")->as_string(), "/opt/x");
}

TEST_F(VantorConfig, ReadErrorsNameTheFile) {
  struct Case {
    std::string_view name;
    std::string content;  // empty: a folder at the path
    std::string_view outer;
    std::string_view root;
  };
  const Case cases[] = {
      {"not UTF-8", "a: \xff\n", "read ", "stream did not contain valid UTF-8"},
      {"a folder", "", "read ", "Is a directory"},
      {"bad syntax", "a: [1, 2\nb: 3\n", "parse YAML at ", "line"},
      {"two documents", "a: 1\n---\nb: 2\n", "parse YAML at ", "more than one YAML document"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path_);
    if (c.content.empty()) fs::create_directories(path_);
    else put(path_, c.content);
    auto r = read_agent_config(path_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), std::string(c.outer) + path_.string()) << c.name;
    EXPECT_NE(r.error().root().find(c.root), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST_F(VantorConfig, WriteCreatesFoldersAndReplacesTheFileWhole) {
  fs::path deep = root_ / "a" / "b" / "config.yaml";
  ASSERT_TRUE(write_agent_config(deep, one_key("model", yaml::Value::string("x"))).has_value());
  EXPECT_EQ(slurp(deep), "model: x\n");
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new file holds secrets: owner only

  // A file readable by others is replaced by one that is not; no temporary file stays behind.
  ::chmod(deep.c_str(), 0644);
  ASSERT_TRUE(write_agent_config(deep, one_key("model", yaml::Value::string("z"))).has_value());
  EXPECT_EQ(slurp(deep), "model: z\n");
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(others(deep.parent_path(), {"config.yaml"}).empty());
}

TEST_F(VantorConfig, WriteThroughALinkKeepsTheLink) {
  fs::path real = root_ / "dotfiles" / "agent.yaml";
  put(real, "old: 1\n");
  fs::create_directories(path_.parent_path());
  fs::create_symlink(real, path_);
  ASSERT_TRUE(write_agent_config(path_, one_key("new", yaml::Value::integer(2))).has_value());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(slurp(real), "new: 2\n");
}

TEST_F(VantorConfig, WriteErrorsLeaveTheOldFile) {
  // The parent folder cannot be made: a file stands where it should be.
  put(root_ / "blocked", "x");
  auto r = write_agent_config(root_ / "blocked" / "sub" / "config.yaml", yaml::Value::mapping());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create vantor config parent dir at " + (root_ / "blocked" / "sub").string());

  // The document cannot be written as YAML.
  put(path_, "keep: me\n");
  r = write_agent_config(path_, one_key("bad", yaml::Value::string("\xff")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "serialize vantor config");
  EXPECT_EQ(slurp(path_), "keep: me\n");

  // A document its reader would refuse: nested deeper than it reads.
  yaml::Value deep = yaml::Value::string("bottom");
  for (int i = 0; i < 600; ++i) deep = yaml::Value::sequence({std::move(deep)});
  r = write_agent_config(path_, one_key("deep", std::move(deep)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "serialize vantor config");
  EXPECT_NE(r.error().text().find("nests deeper than 512 levels"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(path_), "keep: me\n");

  // The rename cannot replace a folder: the error names the file and the temporary file is removed.
  fs::path dir_target = root_ / "home" / "folder.yaml";
  fs::create_directories(dir_target / "inside");
  r = write_agent_config(dir_target, yaml::Value::mapping());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write " + dir_target.string());
  EXPECT_NE(r.error().text().find("rename"), std::string::npos) << r.error().text();
  EXPECT_TRUE(others(path_.parent_path(), {"config.yaml", "folder.yaml"}).empty());
}

// Values under tags mean the same to the agent after any number of rewrites: an empty tagged scalar is written back
// empty (not as "null", which a tag's reader takes as text), and a quoted one keeps its quotes where the text alone
// would read as something else.
TEST_F(VantorConfig, TaggedScalarsSurviveRewrites) {
  struct Row {
    const char* line;     // as the user wrote it
    const char* written;  // as every rewrite writes it
  };
  const Row rows[] = {
      {"a: !!binary \"\"", "a: !!binary \"\""},
      {"b: !local \"\"", "b: !local \"\""},
      {"c: !local ''", "c: !local \"\""},
      {"d: !!binary", "d: !!binary"},
      {"e: !local", "e: !local"},
      {"f: !local \"yes\"", "f: !local \"yes\""},
      {"g: !local '0777'", "g: !local \"0777\""},
      {"h: !!binary aGVsbG8=", "h: !!binary aGVsbG8="},
      {"i: !env API_KEY", "i: !env API_KEY"},
      {"j: !local \"plain text\"", "j: !local plain text"},
  };
  std::string text;
  for (const auto& r : rows) text += std::string(r.line) + "\n";
  put(path_, text);
  const auto before = tovik::testing::yaml_read_back(path_);

  auto& store = AgentConfigStore::of(path_);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto written = store.update([&](yaml::Value& doc) -> Result<bool> {
      doc.as_mapping()->insert("round", yaml::Value::integer(round));
      return true;
    });
    ASSERT_TRUE(written.has_value()) << written.error().text();
    const std::string now = slurp(path_);
    for (const auto& r : rows)
      EXPECT_NE(now.find(std::string(r.written) + "\n"), std::string::npos) << r.line << "\n" << now;
    auto after = tovik::testing::yaml_read_back(path_);
    after.erase("round");
    EXPECT_EQ(after, before) << now;
  }
  EXPECT_EQ(before["a"], (nlohmann::ordered_json{{"!!binary", ""}}));
  EXPECT_EQ(before["e"], (nlohmann::ordered_json{{"!local", ""}}));
}

TEST_F(VantorConfig, UpdateNeverOverwritesWhatItCannotRead) {
  auto& store = AgentConfigStore::of(path_);
  put(path_, "a: [1, 2\n");
  bool called = false;
  auto r = store.update([&](yaml::Value&) -> Result<bool> {
    called = true;
    return true;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse YAML at " + path_.string());
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(path_), "a: [1, 2\n");

  // An edit that fails, or that changes nothing, writes nothing.
  put(path_, "a: 1   # comment kept while nothing is written\n");
  r = store.update([](yaml::Value&) -> Result<bool> { return fail("edit refused"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "edit refused");
  auto unchanged = store.update([](yaml::Value& doc) -> Result<bool> { return !doc.is_mapping(); });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(slurp(path_), "a: 1   # comment kept while nothing is written\n");

  // A missing file is an empty mapping to edit; it is created by the write.
  fs::remove(path_);
  auto created = store.update([](yaml::Value& doc) -> Result<bool> {
    doc.as_mapping()->insert("terminal", yaml::Value::mapping());
    return true;
  });
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(*created);
  EXPECT_EQ(slurp(path_), "terminal: {}\n");
}

TEST_F(VantorConfig, ConcurrentWritersLoseNothing) {
  put(path_, "base: keep\n");
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // The agent's side: a reader that must always find a whole file.
  std::thread reader([&] {
    while (!done) {
      auto doc = read_agent_config(path_);
      if (!doc || !doc->is_mapping() || !doc->as_mapping()->find("base")) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer reaches the file by its own spelling of the path: they still share one lock.
      fs::path spelled = w % 2 ? path_ : root_ / "home" / "." / "config.yaml";
      std::string key = fmt::format("writer_{}", w);
      for (int i = 0; i < kRounds; ++i) {
        auto r = AgentConfigStore::of(spelled).update([&](yaml::Value& doc) -> Result<bool> {
          yaml::Mapping& m = *doc.as_mapping();
          const yaml::Value* old = m.find(key);
          m.insert(key, yaml::Value::integer(old ? *old->as_int() + 1 : 1));
          return true;
        });
        ASSERT_TRUE(r.has_value()) << r.error().text();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto doc = read_agent_config(path_);
  ASSERT_TRUE(doc.has_value());
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(doc->as_mapping()->find(fmt::format("writer_{}", w))->as_int(), kRounds) << w;
  EXPECT_TRUE(others(path_.parent_path(), {"config.yaml"}).empty());
}

// The id of a process that has ended (and been reaped), as a writer killed before its rename leaves it.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(VantorConfig, WriteRemovesTemporariesLeftByDeadWriters) {
  put(path_, "old: 1\n");
  const fs::path dir = path_.parent_path();
  const pid_t dead = dead_pid();
  const std::string stale[] = {
      fmt::format(".config.yaml.{}-0.tmp", dead),
      fmt::format(".config.yaml.{}-17.tmp", dead),
  };
  const std::string kept[] = {
      fmt::format(".config.yaml.{}-3.tmp", ::getppid()),   // its writer still runs
      fmt::format(".config.yaml.{}-999.tmp", ::getpid()),  // this process's own
      fmt::format(".config.yaml.bak.{}-0.tmp", dead),      // another file's temporary
      fmt::format(".auth.json.{}-0.tmp", dead),
      fmt::format(".config.yaml.{}-x.tmp", dead),  // not a name the writer makes
      fmt::format(".config.yaml.{}.tmp", dead),
      fmt::format("config.yaml.{}-0.tmp", dead),
      "config.yaml.tmp",
      "notes.txt",
  };
  for (const auto& name : stale) put(dir / name, "half a fi");
  for (const auto& name : kept) put(dir / name, "mine");
  // A folder of a stale name is not a temporary file.
  const std::string folder = fmt::format(".config.yaml.{}-5.tmp", dead);
  fs::create_directories(dir / folder / "inside");

  ASSERT_TRUE(write_agent_config(path_, one_key("new", yaml::Value::integer(2))).has_value());
  EXPECT_EQ(slurp(path_), "new: 2\n");
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(slurp(dir / name), "mine") << name;
  EXPECT_TRUE(fs::exists(dir / folder / "inside"));

  // A text edit is a write too.
  put(dir / stale[0], "half a fi");
  ASSERT_TRUE(AgentConfigStore::of(path_)
                  .update_text([](std::string& text) -> Result<bool> {
                    text += "more: 3\n";
                    return true;
                  })
                  .has_value());
  EXPECT_FALSE(fs::exists(dir / stale[0]));
  EXPECT_EQ(slurp(path_), "new: 2\nmore: 3\n");
}

TEST_F(VantorConfig, TextEditsShareTheLock) {
  auto& store = AgentConfigStore::of(path_);
  auto r = store.update_text([](std::string& text) -> Result<bool> {
    EXPECT_EQ(text, "");
    text = "model:\n  default: \"a/b\"\n";
    return true;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(slurp(path_), "model:\n  default: \"a/b\"\n");
  put(path_, "a: \xff\n");
  r = store.update_text([](std::string&) -> Result<bool> { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read " + path_.string());

  // A text its reader would refuse is not written.
  put(path_, "a: 1\n");
  r = store.update_text([](std::string& text) -> Result<bool> {
    text += "b: [1\n";
    return true;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "refusing to write " + path_.string() + ": the new text does not parse");
  EXPECT_EQ(slurp(path_), "a: 1\n");
  EXPECT_TRUE(others(path_.parent_path(), {"config.yaml"}).empty());
}

}  // namespace
}  // namespace tovik::sales_agent

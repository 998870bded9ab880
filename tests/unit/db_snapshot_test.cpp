// Agent database snapshots: which files are saved under which names and put back by which tag, and a database a
// running agent keeps in write-ahead-log mode saved with every committed row and restored without its stale log.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "component/snapshots.h"
#include "support/child_io.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

void write_text(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Name -> bytes of the files directly in dir; nullopt when there is no such folder.
std::optional<std::map<std::string, std::string>> files_in(const fs::path& dir) {
  if (!fs::is_directory(dir)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_regular_file() ? slurp(e.path()) : "dir";
  return out;
}

using Files = std::map<std::string, std::string>;

// The number of databases copied; 99 when the whole snapshot or restore failed or one database failed.
std::size_t snapshot_copies_made(const Result<DatabaseCopies>& r) {
  if (!r || !r->failed.empty()) return 99;
  return r->copied.size();
}

struct SnapshotCase {
  const char* name;
  std::optional<Files> data;  // nullopt: no "data" folder
  const char* tag;
  std::size_t count;
  std::optional<Files> backups;  // nullopt: no ".backups" folder
};

class DbSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("tovik-snap-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DbSnapshot, SavesTheDatabaseFilesUnderStemAndTag) {
  const std::vector<SnapshotCase> cases = {
      {"no data folder", std::nullopt, "1.0.0", 0, std::nullopt},
      {"no database file", Files{{"notes.txt", "n"}}, "1.0.0", 0, std::nullopt},
      {"companions are not databases",
       Files{{"agent.sqlite3", "A"}, {"agent.sqlite3-wal", "W"}, {"agent.sqlite3-shm", "S"}}, "1.0.0", 1,
       Files{{"agent-1.0.0.sqlite3", "A"}}},
      {"no stem, capitals", Files{{".sqlite3", "x"}, {"x.SQLITE3", "y"}}, "1.0.0", 0, std::nullopt},
      {"last extension only", Files{{"a.b.sqlite3", "AB"}, {"c.sqlite3.old", "C"}}, "1.2.0", 1,
       Files{{"a.b-1.2.0.sqlite3", "AB"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    if (c.data)
      for (const auto& [name, bytes] : *c.data) write_text(dir / "data" / name, bytes);
    fs::create_directories(dir);
    if (c.data) fs::create_directories(dir / "data" / "folder.sqlite3");
    auto n = snapshot_agent_databases(dir, c.tag);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(snapshot_copies_made(n), c.count);
    EXPECT_EQ(files_in(dir / ".backups"), c.backups);
  }
}

TEST_F(DbSnapshot, TheSameTagTwiceReplacesTheSnapshot) {
  write_text(root_ / "data" / "agent.sqlite3", "first");
  ASSERT_EQ(snapshot_copies_made(snapshot_agent_databases(root_, "1.0.0")), 1u);
  write_text(root_ / "data" / "agent.sqlite3", "second");
  ASSERT_EQ(snapshot_copies_made(snapshot_agent_databases(root_, "1.0.0")), 1u);
  EXPECT_EQ(files_in(root_ / ".backups"), (Files{{"agent-1.0.0.sqlite3", "second"}}));
}

struct RestoreCase {
  const char* name;
  std::optional<Files> backups;
  const char* tag;
  std::size_t count;
  Files data_after;  // the data folder starts as {"a.b.sqlite3": "old", "a.b.sqlite3-wal": "W", "a.b.sqlite3-shm": "S"}
};

TEST_F(DbSnapshot, PutsBackTheSnapshotsOfTheTag) {
  const Files before{{"a.b.sqlite3", "old"}, {"a.b.sqlite3-wal", "W"}, {"a.b.sqlite3-shm", "S"}};
  const std::vector<RestoreCase> cases = {
      {"no backup folder", std::nullopt, "1.2.0", 0, before},
      {"tag without snapshots", Files{{"a.b-1.1.0.sqlite3", "B"}}, "1.2.0", 0, before},
      {"dash is part of the suffix", Files{{"db-12.0.sqlite3", "B"}}, "2.0", 0, before},
      {"stem and tag", Files{{"a.b-1.2.0.sqlite3", "new"}, {"a.b-1.1.0.sqlite3", "B"}}, "1.2.0", 1,
       Files{{"a.b.sqlite3", "new"}}},
      {"database gone since", Files{{"gone-1.2.0.sqlite3", "G"}}, "1.2.0", 1,
       Files{{"a.b.sqlite3", "old"}, {"a.b.sqlite3-wal", "W"}, {"a.b.sqlite3-shm", "S"}, {"gone.sqlite3", "G"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    for (const auto& [name, bytes] : before) write_text(dir / "data" / name, bytes);
    if (c.backups)
      for (const auto& [name, bytes] : *c.backups) write_text(dir / ".backups" / name, bytes);
    auto n = restore_agent_databases(dir, c.tag);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(snapshot_copies_made(n), c.count);
    EXPECT_EQ(files_in(dir / "data"), c.data_after);
    EXPECT_EQ(files_in(dir / ".backups"), c.backups);
  }
}

TEST_F(DbSnapshot, RestoreWithoutDatabaseFolderFailsNamingBothFiles) {
  write_text(root_ / ".backups" / "agent-1.0.0.sqlite3", "B");
  auto n = restore_agent_databases(root_, "1.0.0");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(n->copied.empty());
  ASSERT_EQ(n->failed.size(), 1u);
  EXPECT_EQ(n->failed[0].database, "agent.sqlite3");
  EXPECT_EQ(n->failed[0].error.message(),
            fmt::format("restore {} -> {}", (root_ / ".backups" / "agent-1.0.0.sqlite3").string(),
                        (root_ / "data" / "agent.sqlite3").string()));
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

// A database that cannot be saved or put back (a folder holds its place) is answered with its reason, and the
// databases listed after it are saved and put back all the same.
TEST_F(DbSnapshot, OneDatabaseThatFailsDoesNotStopTheOthers) {
  const std::vector<std::string> names = {"a.sqlite3", "b.sqlite3", "c.sqlite3", "d.sqlite3", "e.sqlite3"};
  for (const auto& name : names) write_text(root_ / "data" / name, "old " + name);
  fs::create_directories(root_ / ".backups" / "c-1.0.0.sqlite3" / "in-the-way");
  auto saved = snapshot_agent_databases(root_, "1.0.0");
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->failed.size(), 1u);
  EXPECT_EQ(saved->failed[0].database, "c.sqlite3");
  EXPECT_EQ(saved->failed[0].error.text(),
            fmt::format("snapshot {} -> {}: Is a directory (os error 21)", (root_ / "data" / "c.sqlite3").string(),
                        (root_ / ".backups" / "c-1.0.0.sqlite3").string()));
  EXPECT_EQ(saved->copied.size(), 4u);

  for (const auto& name : names) write_text(root_ / "data" / name, "new " + name);
  fs::remove(root_ / "data" / "b.sqlite3");
  fs::create_directories(root_ / "data" / "b.sqlite3" / "in-the-way");
  auto restored = restore_agent_databases(root_, "1.0.0", {"e.sqlite3"});
  ASSERT_TRUE(restored) << restored.error().text();
  // c's place in the backups holds the folder, which cannot be put back either.
  std::vector<std::string> failed;
  for (const auto& f : restored->failed) failed.push_back(f.database);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"b.sqlite3", "c.sqlite3"}));
  std::sort(restored->copied.begin(), restored->copied.end());
  EXPECT_EQ(restored->copied, (std::vector<std::string>{"a.sqlite3", "d.sqlite3"}));
  EXPECT_EQ(slurp(root_ / "data" / "a.sqlite3"), "old a.sqlite3");
  EXPECT_EQ(slurp(root_ / "data" / "c.sqlite3"), "new c.sqlite3");
  EXPECT_EQ(slurp(root_ / "data" / "d.sqlite3"), "old d.sqlite3");
  EXPECT_EQ(slurp(root_ / "data" / "e.sqlite3"), "new e.sqlite3") << "left as it is";
}

// A database whose snapshot name would not fit 255 bytes with the tag is saved under a shortened name and put back
// to its own; a short name that merely looks shortened is put back as it is.
TEST_F(DbSnapshot, ALongNameWithALongTagIsSavedShortenedAndPutBackToItsDatabase) {
  const std::string tag = "1.0.0-rc.1+build.202612170001";
  const std::string long_name = std::string(225, 'd') + ".sqlite3";  // 233 bytes
  const std::string look_alike = "x~0123456789abcdef.sqlite3";
  write_text(root_ / "data" / long_name, "old long");
  write_text(root_ / "data" / look_alike, "old look-alike");
  auto saved = snapshot_agent_databases(root_, tag);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->failed.empty()) << saved->failed[0].error.text();
  EXPECT_EQ(saved->copied.size(), 2u);
  const auto backups = files_in(root_ / ".backups").value_or(Files{});
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& [name, bytes] : backups) EXPECT_LE(name.size(), 255u) << name;

  write_text(root_ / "data" / long_name, "new long");
  write_text(root_ / "data" / look_alike, "new look-alike");
  EXPECT_EQ(snapshot_copies_made(restore_agent_databases(root_, tag)), 2u);
  EXPECT_EQ(files_in(root_ / "data"), (Files{{long_name, "old long"}, {look_alike, "old look-alike"}}));
}

// The permission bits of a file.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); }

TEST_F(DbSnapshot, CopiesKeepTheModeOfTheirDatabase) {
  // A real database (saved by SQLite's backup) and a file SQLite does not take (copied byte for byte).
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open((data / "agent.sqlite3").c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  write_text(data / "raw.sqlite3", "not a database");
  fs::permissions(data / "agent.sqlite3", fs::perms(0600));
  fs::permissions(data / "raw.sqlite3", fs::perms(0640));

  ASSERT_EQ(snapshot_copies_made(snapshot_agent_databases(root_, "1.0.0")), 2u);
  EXPECT_EQ(mode_of(root_ / ".backups" / "agent-1.0.0.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(root_ / ".backups" / "raw-1.0.0.sqlite3"), 0640u);

  // A restore keeps the mode of the database it replaces, even over a snapshot an earlier version left 0644; a
  // database that is gone comes back with its snapshot's mode.
  fs::permissions(root_ / ".backups" / "agent-1.0.0.sqlite3", fs::perms(0644));
  fs::remove(data / "raw.sqlite3");
  ASSERT_EQ(snapshot_copies_made(restore_agent_databases(root_, "1.0.0")), 2u);
  EXPECT_EQ(mode_of(data / "agent.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(data / "raw.sqlite3"), 0640u);
  EXPECT_EQ(slurp(data / "raw.sqlite3"), "not a database");
}

// The fixture agent: a child that keeps the database open and answers "ok" per command.
class WalWriter {
 public:
  explicit WalWriter(const fs::path& db) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const std::string py = testing::python();
    const std::string script = (testing::fixtures_dir() / "wal_writer.py").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(py.c_str(), py.c_str(), script.c_str(), db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    EXPECT_EQ(testing::read_line(from_), "ok");
  }
  ~WalWriter() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    ASSERT_EQ(testing::read_line(from_), "ok") << line;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::vector<std::string> rows_of(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT v FROM rows ORDER BY rowid", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

TEST_F(DbSnapshot, WriteAheadLogDatabaseOfARunningAgent) {
  const fs::path db = root_ / "data" / "agent.sqlite3";
  fs::create_directories(db.parent_path());
  {
    WalWriter agent(db);
    agent.send("add a b c");
    agent.send("add d");
    // The committed rows are in the log alone: a copy of the database file would not have them.
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);

    auto n = snapshot_agent_databases(root_, "1.0.0");
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(snapshot_copies_made(n), 1u);
    EXPECT_EQ(files_in(root_ / ".backups").value_or(Files{}).size(), 1u) << "nothing beside the snapshot";
    EXPECT_EQ(rows_of(root_ / ".backups" / "agent-1.0.0.sqlite3"), (std::vector<std::string>{"a", "b", "c", "d"}));

    // More writes, then the agent dies with them in its log.
    agent.send("add e f");
    agent.send("crash");
  }
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));

  auto n = restore_agent_databases(root_, "1.0.0");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(snapshot_copies_made(n), 1u);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_EQ(files_in(root_ / "data").value_or(Files{}).size(), 1u) << "no temporary file left";
  EXPECT_EQ(rows_of(db), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace tovik::component

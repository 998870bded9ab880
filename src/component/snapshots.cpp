#include "component/snapshots.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "core/atomic_write.h"
#include "core/text.h"
#include "platform/file_copy.h"
#include "platform/process.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseExtension = "sqlite3";
// Ends the name of the temporary beside the file it becomes: never a database file nor a snapshot of any tag.
constexpr std::string_view kPartialSuffix = ".partial";

// 64-bit FNV-1a.
std::uint64_t name_hash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

// The temporary `target` is written to, in its folder: a short name whatever the length of the target's (SQLite puts
// its "-journal" beside it), the same for every copy to that target, so that one a crash left is replaced.
fs::path partial_for(const fs::path& target) {
  const std::string name = target.filename().string();
  return target.parent_path() / core::temp_sibling_name(name, fmt::format("{:016x}", name_hash(name)), kPartialSuffix);
}

Error os_error(int err) { return Error(platform::os_error_text(err)); }
Error os_error(const std::error_code& ec) { return Error(fmt::format("{} (os error {})", ec.message(), ec.value())); }

std::string file_name(const fs::path& p) {
  std::string name = p.filename().string();
  return core::valid_utf8(name) ? name : std::string();
}

// "a.b.sqlite3" -> "a.b"; nullopt for ".sqlite3", "x.SQLITE3", "x.sqlite3-wal", "x".
std::optional<std::string> database_stem(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != kDatabaseExtension) return std::nullopt;
  std::string stem = name.substr(0, dot);
  return core::valid_utf8(stem) ? stem : std::string("db");
}

struct SnapshotFd {
  int fd = -1;
  ~SnapshotFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Every byte of `from` into a new `to`, flushed to disk.
Result<void> copy_bytes(const fs::path& from, const fs::path& to) {
  SnapshotFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(os_error(errno));
  SnapshotFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return fail(os_error(errno));
  if (auto copied = platform::copy_file_contents(in.fd, out.fd); !copied)
    return fail(os_error(copied.error().os_error));
  if (::fsync(out.fd) != 0) return fail(os_error(errno));
  return {};
}

enum class Backup { Done, NotADatabase };

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close_v2(db); }
};

// Whether the file begins as every SQLite database does. SQLite itself takes a file shorter than one page as an
// empty database, which would turn a small file of some other kind into an empty snapshot.
Result<bool> looks_like_database(const fs::path& p) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  SnapshotFd in{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(os_error(errno));
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(in.fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, got) == kMagic;
}

// SQLite's online backup of `from` into a new `to`: one read transaction over the whole source, so the copy is
// the database as of one commit, whatever the journal mode and whoever else has it open.
Result<Backup> backup_database(const fs::path& from, const fs::path& to) {
  const auto is_database = looks_like_database(from);
  if (!is_database) return fail(is_database.error());
  if (!*is_database) return Backup::NotADatabase;
  Db src;
  int rc = sqlite3_open_v2(from.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_NOTADB) return Backup::NotADatabase;
    return fail(src.db ? sqlite3_errmsg(src.db) : sqlite3_errstr(rc));
  }
  // The agent may hold a write lock for a moment.
  sqlite3_busy_timeout(src.db, 5000);
  Db dst;
  rc = sqlite3_open_v2(to.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return fail(dst.db ? sqlite3_errmsg(dst.db) : sqlite3_errstr(rc));
  sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (backup == nullptr) return fail(sqlite3_errmsg(dst.db));
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_NOTADB) return Backup::NotADatabase;
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  const int closed = sqlite3_close(dst.db);
  dst.db = nullptr;
  if (closed != SQLITE_OK) return fail(sqlite3_errstr(closed));
  return Backup::Done;
}

void remove_partial_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Whatever SQLite may have left beside a temporary copy.
void remove_partial(const fs::path& partial) {
  for (std::string_view extra : {"", "-journal", "-wal", "-shm"})
    remove_partial_quietly(partial.string() + std::string(extra));
}

// The permission bits of a file (links followed); none when it cannot be read or is not a regular file.
std::optional<mode_t> file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// Renames partial over target, with `mode` first: a copy is as private as the database it copies.
Result<void> rename_into_place(const fs::path& partial, const fs::path& target, std::optional<mode_t> mode) {
  if (mode && ::chmod(partial.c_str(), *mode) != 0) return fail(os_error(errno));
  if (::rename(partial.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> snapshot_one(const fs::path& database, const fs::path& snapshot) {
  const fs::path partial = partial_for(snapshot);
  remove_partial(partial);
  // Made by us, private until it gets the database's mode: SQLite would make it 0644 (its journal takes the
  // mode of the file it belongs to).
  if (SnapshotFd made{::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)}; made.fd < 0)
    return fail(os_error(errno));
  auto done = backup_database(database, partial);
  if (done && *done == Backup::NotADatabase) {
    remove_partial(partial);
    auto copied = copy_bytes(database, partial);
    if (!copied) done = fail(copied.error());
  }
  if (!done) {
    remove_partial(partial);
    return fail(done.error());
  }
  if (auto moved = rename_into_place(partial, snapshot, file_mode(database)); !moved) {
    remove_partial(partial);
    return moved;
  }
  return {};
}

Result<void> restore_one(const fs::path& snapshot, const fs::path& database) {
  const fs::path partial = partial_for(database);
  // The restored database keeps the mode of the one it replaces, else that of its snapshot.
  std::optional<mode_t> mode = file_mode(database);
  if (!mode) mode = file_mode(snapshot);
  auto copied = copy_bytes(snapshot, partial);
  if (copied) copied = rename_into_place(partial, database, mode);
  if (!copied) {
    remove_partial_quietly(partial);
    return copied;
  }
  for (std::string_view companion : {"-wal", "-shm"}) {
    const fs::path stale = database.string() + std::string(companion);
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  }
  return {};
}

// The longest file name the file systems we run on take.
constexpr std::size_t kNameMaxBytes = 255;

std::string snapshot_name(const std::string& stem, std::string_view tag) {
  std::string name = fmt::format("{}-{}.sqlite3", stem, tag);
  if (name.size() <= kNameMaxBytes) return name;
  std::size_t end = std::min(stem.size(), kSnapshotStemBytes);
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && end < stem.size() && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}~{:016x}-{}.sqlite3", std::string_view(stem).substr(0, end), name_hash(stem), tag);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::vector<std::string> agent_database_names(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "data", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !type_ec && database_stem(it->path()))
      out.push_back(it->path().filename().string());
  }
  return out;
}

Result<DatabaseCopies> snapshot_agent_databases(const fs::path& data_dir, std::string_view tag) {
  const fs::path db_dir = data_dir / "data";
  const fs::path backup_dir = data_dir / ".backups";
  DatabaseCopies out;
  if (!is_folder(db_dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(db_dir, ec);
  if (ec) return fail(os_error(ec).context("read " + db_dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error(ec));
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    const auto stem = database_stem(it->path());
    if (!stem) continue;
    if (fs::create_directories(backup_dir, ec); ec) return fail(os_error(ec).context("create " + backup_dir.string()));
    const fs::path snapshot = backup_dir / snapshot_name(*stem, tag);
    const std::string name = it->path().filename().string();
    if (auto saved = snapshot_one(it->path(), snapshot); !saved)
      out.failed.push_back(
          {name,
           std::move(saved.error()).context(fmt::format("snapshot {} -> {}", it->path().string(), snapshot.string()))});
    else out.copied.push_back(name);
  }
  if (ec) return fail(os_error(ec));
  return out;
}

Result<DatabaseCopies> restore_agent_databases(const fs::path& data_dir, std::string_view tag,
                                               const std::set<std::string>& leave) {
  const fs::path db_dir = data_dir / "data";
  const fs::path backup_dir = data_dir / ".backups";
  DatabaseCopies out;
  if (!is_folder(backup_dir)) return out;
  const std::string suffix = fmt::format("-{}.sqlite3", tag);
  // The snapshot name of each database there, for those whose name had to be shortened.
  std::map<std::string, std::string> shortened;
  for (const std::string& name : agent_database_names(data_dir)) {
    const std::string stem = *database_stem(db_dir / name);
    if (std::string full = fmt::format("{}-{}.sqlite3", stem, tag); full.size() > kNameMaxBytes)
      shortened.emplace(snapshot_name(stem, tag), name);
  }
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  if (ec) return fail(os_error(ec).context("read " + backup_dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error(ec));
    const std::string name = file_name(it->path());
    if (!name.ends_with(suffix)) continue;
    const auto found = shortened.find(name);
    const std::string db_name = found != shortened.end()
                                    ? found->second
                                    : fmt::format("{}.sqlite3", name.substr(0, name.size() - suffix.size()));
    if (leave.contains(db_name)) continue;
    const fs::path database = db_dir / db_name;
    if (auto restored = restore_one(it->path(), database); !restored)
      out.failed.push_back(
          {db_name, std::move(restored.error())
                        .context(fmt::format("restore {} -> {}", it->path().string(), database.string()))});
    else out.copied.push_back(db_name);
  }
  if (ec) return fail(os_error(ec));
  return out;
}

}  // namespace tovik::component

// Snapshots of an agent's databases: the ".sqlite3" files directly in "{data}/data" are saved as
// "{data}/.backups/{stem}-{tag}.sqlite3" before a version switch, and put back by a rollback to that tag.
//
// A snapshot is taken with SQLite's online backup, so a database the running agent keeps in write-ahead-log mode
// is saved with every committed row (those still in its "-wal" file included) and never torn; a file SQLite does
// not take as a database is copied byte for byte. Each file is written to a temporary sibling and renamed into
// place, so a reader never sees half a snapshot or half a restored database; the temporary's name is short whatever
// the database's (core::temp_sibling_name). A snapshot name longer than the file system takes (a long database
// name with a long tag) is shortened as SnapshotNames::Bounded says; a restore puts such a snapshot back to the
// database of the folder whose shortened name it bears. A snapshot gets the mode of its database; a restored database the mode of the one it replaces (that of its snapshot when there is none). A restore then removes the "-wal" and
// "-shm" files beside the database it replaced: they belong to the old database and would be replayed into the new
// one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::component {

// Snapshot files are named "{stem}-{tag}.sqlite3" while that fits the file system's 255 bytes, else the stem is
// cut to its first kSnapshotStemBytes bytes (at a character boundary) followed by "~" and 16 hexadecimal digits of
// a hash of the whole stem, so that the copy of a database with a long name can be made, and two such databases do
// not share one copy.
inline constexpr std::size_t kSnapshotStemBytes = 64;

// A database that was not saved or not put back, and why.
struct DatabaseFailure {
  std::string database;  // its file name in the database folder
  Error error;           // "snapshot {} -> {}" (database file, snapshot file) or "restore {} -> {}" (snapshot file,
                         // database file) over the system's or SQLite's text
};

// What a snapshot or a restore did, database by database: one that fails does not stop the others.
struct DatabaseCopies {
  std::vector<std::string> copied;  // file names in the database folder, in listing order
  std::vector<DatabaseFailure> failed;
};

// The database files saved, and those that could not be; none, with no backup folder made, when there is no
// database folder. Errors, which end it (over the system's text): "read {}" (database folder), "create {}" (backup
// folder); an unreadable listing entry: the system's text alone. What was saved by then stays.
Result<DatabaseCopies> snapshot_agent_databases(const std::filesystem::path& data_dir, std::string_view tag);

// The snapshots of the tag put back, and those that could not be (a missing database folder included); none when
// there is no backup folder. The databases named in `leave` are left as they are. Errors, which end it: "read {}"
// (backup folder); an unreadable listing entry: the system's text alone. What was restored by then stays.
Result<DatabaseCopies> restore_agent_databases(const std::filesystem::path& data_dir, std::string_view tag,
                                               const std::set<std::string>& leave = {});

// The file names of the database files in the database folder; none when it cannot be listed.
std::vector<std::string> agent_database_names(const std::filesystem::path& data_dir);

}  // namespace tovik::component

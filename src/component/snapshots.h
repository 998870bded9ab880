// Snapshots of an agent's databases: the ".sqlite3" files directly in "{data}/data" are saved as
// "{data}/.backups/{stem}-{tag}.sqlite3" before a version switch, and put back by a rollback to that tag.
//
// A snapshot is taken with SQLite's online backup, so a database the running agent keeps in write-ahead-log mode
// is saved with every committed row (those still in its "-wal" file included) and never torn; a file SQLite does
// not take as a database is copied byte for byte. Each file is written to a temporary sibling and renamed into
// place, so a reader never sees half a snapshot or half a restored database; the temporary's name is short whatever
// the database's (core::temp_sibling_name), so it and SQLite's journal beside it can be made for any database whose
// snapshot name fits. A snapshot name longer than the file system takes (a database name of about 250 bytes) is
// not shortened, since a restore finds its database by it: that snapshot fails, "File name too long". A snapshot gets the mode of its
// database; a restored database the mode of the one it replaces (that of its snapshot when there is none). A restore then removes the "-wal" and
// "-shm" files beside the database it replaced: they belong to the old database and would be replayed into the new
// one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tovik::component {

// How the snapshot files are named. Full: "{stem}-{tag}.sqlite3", the name a restore of the tag looks for. Bounded,
// for copies that are kept rather than restored by their tag: the same while it fits the file system's 255 bytes,
// else the stem is cut to its first kSnapshotStemBytes bytes (at a character boundary) followed by "~" and 16
// hexadecimal digits of a hash of the whole stem, so that the copy of a database with a long name can be made,
// and two such databases do not share one copy.
enum class SnapshotNames { Full, Bounded };
inline constexpr std::size_t kSnapshotStemBytes = 64;

// The number of database files saved; 0, with no backup folder made, when there is no database folder.
// Errors (over the system's or SQLite's text): "read {}" (database folder), "create {}" (backup folder),
// "snapshot {} -> {}" (database file, snapshot file); an unreadable listing entry: the system's text alone.
// Stops at the first failure; what was saved by then stays.
Result<std::size_t> snapshot_agent_databases(const std::filesystem::path& data_dir, std::string_view tag,
                                             SnapshotNames names = SnapshotNames::Full);

// The number of snapshot files of the tag put back; 0 when there is no backup folder. Errors: "read {}" (backup
// folder), "restore {} -> {}" (snapshot file, database file; a missing database folder included); an unreadable
// listing entry: the system's text alone. Stops at the first failure; what was restored by then stays.
Result<std::size_t> restore_agent_databases(const std::filesystem::path& data_dir, std::string_view tag);

}  // namespace tovik::component

// The page's small file commands: a local file as a data URL, what each dropped path is, and a text export written
// to the path the page chose.
//
// Reads take regular files only: a folder, FIFO, socket or device is refused at once, before any read could wait
// for a writer. An export replaces its target atomically: a failed write leaves the old file whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::desktop {

// One dropped path, as the page gets it (all five keys always written).
struct DroppedPathEntry {
  std::string path;                      // the input, unchanged
  std::string kind;                      // "file", "directory", "other" (FIFO, socket, device) or "missing"
  std::optional<std::string> file_name;  // last component when the path exists and the name is UTF-8
  std::optional<std::string> mime_type;  // for "file": mime_for_extension of the path
  std::optional<std::uint64_t> file_size;
  friend bool operator==(const DroppedPathEntry&, const DroppedPathEntry&) = default;
};
constexpr auto json_record(json::Tag<DroppedPathEntry>) {
  using R = DroppedPathEntry;
  return json::record<R>("DroppedPathEntry", json::field<&R::path>("path"), json::field<&R::kind>("kind"),
                         json::field<&R::file_name>("fileName"), json::field<&R::mime_type>("mimeType"),
                         json::field<&R::file_size>("fileSize"));
}

// Every byte of a regular file (links followed). A folder fails with EISDIR's text, anything else that is not a
// regular file with EINVAL's, at once and without opening it for a blocking read. The text is the system's
// error text alone; callers put their step in front.
Result<std::string> read_regular_file(const std::string& path);

// "data:" + mime_type + ";base64," + the file's content; "read file: {system error}".
Result<std::string> read_file_as_data_url(const std::string& path, std::string_view mime_type);

// One entry per path, in order; never fails. Links are followed: a dangling link is "missing".
std::vector<DroppedPathEntry> inspect_dropped_paths(const std::vector<std::string>& paths);

// Writes a whole file through a fresh temporary sibling (core::temp_sibling_name with a UUID and ".tmp") and a
// rename; on failure the system's error number, with what was at target left whole and no temporary behind.
std::expected<void, int> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Where a write that replaces the file at path puts its bytes: path itself, or, when path is a symbolic link, the
// link's final target (for a dangling link, the path it names), so that the link stays a link.
std::filesystem::path replaced_file_target(const std::string& path);

// Replaces the file at path with content through a temporary sibling and a rename. An existing file keeps its
// mode; a link keeps pointing where it did (its target is replaced). Missing folders are not created. Fails with
// "write file: {system error}", leaving what was at path whole and no temporary behind.
Result<void> write_export_file(const std::string& path, std::string_view content);

}  // namespace tovik::desktop

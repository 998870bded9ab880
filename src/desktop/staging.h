// Staging of chat attachments: each file the page attaches is copied into the outbound folder under a fresh
// UUID name, and the page gets a StagedFile that describes the copy (and, for an image, a data URL preview).
//
// The outbound folder is "media/outbound" directly in the user's roaming data folder, beside (not inside) the
// application's own data folder. Nothing here ever changes, moves or deletes a staged file once it has been
// handed out; staged files stay until the user removes them. They are the user's own: each is made 0600, every
// folder made on the way (the roaming data folder included) 0700, and an outbound folder left open by an earlier
// version is narrowed to 0700.
//
// Everything here runs to its end on the calling thread, and may take long (the copy of a large file): the page's
// commands run it on the runtime's blocking pool. A path is copied as a stream, never held in memory whole, and
// the holes of a sparse file stay holes in its copy. A path is staged only when it names a regular file: anything
// else (a folder, a FIFO, a device) is refused at once, without waiting for a writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/unique_fd.h"

namespace tovik::desktop {

// The argument `input` of stage_file_buffer: the content as standard base64, with the name and MIME type the
// page gives it. Every key is required; other keys are ignored.
struct StageFileBufferInput {
  std::string file_name;
  std::string mime_type;
  std::string base64;
};
constexpr auto json_record(json::Tag<StageFileBufferInput>) {
  using R = StageFileBufferInput;
  return json::record<R>("StageFileBufferInput", json::field<&R::file_name>("fileName"),
                         json::field<&R::mime_type>("mimeType"), json::field<&R::base64>("base64"));
}

// The argument `input` of stage_file_path: the local file to copy.
struct StageFilePathInput {
  std::string path;
};
constexpr auto json_record(json::Tag<StageFilePathInput>) {
  using R = StageFilePathInput;
  return json::record<R>("StageFilePathInput", json::field<&R::path>("path"));
}

// One staged copy, as the page gets it (all six keys always written, `preview` null when there is none). The
// chat prompt takes `fileName`, `mimeType` and `stagedPath` of it as one attachment.
struct StagedFile {
  std::string id;         // UUID version 4, lower-case hyphenated; also the staged file's base name
  std::string file_name;  // the page's name unchanged, or the last component of the staged path's source
  std::string mime_type;  // the page's MIME type unchanged, or mime_for_extension of the source path
  std::uint64_t file_size = 0;
  std::string staged_path;             // absolute; bytes that are not UTF-8 replaced by U+FFFD
  std::optional<std::string> preview;  // for an "image/..." MIME type up to kPreviewLimit: a data URL of it all
  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};
constexpr auto json_record(json::Tag<StagedFile>) {
  using R = StagedFile;
  return json::record<R>("StagedFile", json::field<&R::id>("id"), json::field<&R::file_name>("fileName"),
                         json::field<&R::mime_type>("mimeType"), json::field<&R::file_size>("fileSize"),
                         json::field<&R::staged_path>("stagedPath"), json::field<&R::preview>("preview"));
}

// The last component of a path that names something ("/" separates; empty and "." components are skipped); none
// for a path that ends in ".." or names only its root.
std::optional<std::string_view> last_path_component(std::string_view path);

// The extension of a path: the text after the last dot of its last component ("\" and "/" both separate; "."
// and ".." components name nothing), case kept. None when the last component has no dot, or only one as its
// first character (".env"); "" for a name ending in a dot.
std::optional<std::string_view> path_extension(std::string_view path);

// The MIME type of a path by its extension, letter case ignored (twenty extensions: documents, images, text,
// office formats); "application/octet-stream" for anything else. Never fails.
std::string_view mime_for_extension(std::string_view path);

// The extension a staged copy gets: from the file name when it has one (a dot and that extension, case kept),
// else from the MIME type by exact comparison with ten common types, else none ("").
std::string staged_extension(std::string_view file_name, std::string_view mime_type);

// The outbound folder: "media/outbound" in the roaming data folder, made absolute. Neither created nor checked.
Result<std::filesystem::path> outbound_dir();

// The largest content that gets a preview: a larger image is staged with `preview` null.
inline constexpr std::uint64_t kPreviewLimit = std::uint64_t{32} << 20;

// Where staged_media_path puts one copy; tests choose the folder and the id.
struct StagingTarget {
  std::optional<std::filesystem::path> roaming_dir;  // none: the roaming data folder could not be found
  std::string id;
};

// Writes content as the file `id` + staged_extension in roaming_dir/media/outbound (creating the folders) and
// answers its record. Fails with "resolve app data dir: unknown path", "create media dir: {system error}" or
// "write staged file: {system error}"; a failed write leaves no file behind.
Result<StagedFile> stage_bytes(const StagingTarget& target, std::string file_name, std::string mime_type,
                               std::string_view content);

// As stage_bytes, with the content streamed from the open file `source` (from its start to its end, holes kept
// as holes); the preview, when there is one, is read back from the copy. A failed read of the source gives
// "read file: {system error}"; either failure leaves no file behind.
Result<StagedFile> stage_stream(const StagingTarget& target, std::string file_name, std::string mime_type, int source);

// stage_bytes with a fresh id in the user's roaming data folder.
Result<StagedFile> staged_media_path(std::string file_name, std::string mime_type, std::string_view content);

// Opens a regular file for reading. The open never waits (a FIFO that took a regular file's place after a check
// has no writer to wait for) and the file is checked again once open: "not a file: {path}" for anything but a
// regular file, "read file: {system error}" when it cannot be opened.
Result<platform::UniqueFd> open_regular_file(const std::string& path);

// Stages the page's base64 content: "decode file: {decoder message}", then the failures of staged_media_path.
Result<StagedFile> stage_file_buffer(const StageFileBufferInput& input);

// Stages a copy of a local file (links followed), streamed: "inspect file path: {system error}", "not a file:
// {path}", "file name is not UTF-8: {path}", "read file: {system error}", then the failures of
// staged_media_path. The source is only read.
Result<StagedFile> stage_file_path(const StageFilePathInput& input);

}  // namespace tovik::desktop

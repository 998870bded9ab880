// Reading a folder of import material for the sales agent (a products workbook with texts and pictures): every
// file of an accepted type under it, with its path relative to the folder and its content in base64, within
// fixed limits on the number of files and their sizes.
//
// Links are skipped whatever they point to, and so are entries that are neither regular files nor folders
// (pipes, sockets, devices), so a walk never blocks on one. A file's size is taken from its open descriptor
// before it is read: an oversized file is refused unread. Paths in error texts are joined with "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::desktop {

struct ImportFolderFile {
  std::string relative_path;  // "/"-joined, letter case as on disk, invalid UTF-8 as U+FFFD
  std::string base64;
  std::uint64_t size = 0;
};

struct ImportLimits {
  std::size_t max_files = 200;
  std::uint64_t max_file_bytes = 10485760;   // a file of exactly this size is accepted
  std::uint64_t max_total_bytes = 83886080;  // so is exactly this total
};

// Whether a file name's extension (after its last ".", ASCII case ignored; none when the only "." leads) is one
// of txt, jpg, jpeg, png, gif, webp, xlsx.
bool is_import_file_name(std::string_view name);

// Walks dir (root: the folder the relative paths start from) depth first in the order the system lists it,
// appending to files and adding to total. Stops at the first failure with one of: "read import folder {dir}:
// {reason}", "read import folder entry: {reason}", "import_folder_file_limit_exceeded", "read import file {path}:
// {reason}", "import_folder_file_too_large:{path}", "import_folder_total_size_exceeded". A {reason} is the system's
// text with its number: "Permission denied (os error 13)".
Result<void> read_import_folder_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                                      std::vector<ImportFolderFile>& files, std::uint64_t& total,
                                      const ImportLimits& limits = {});

// The whole import: "import_folder_not_found" unless path (links followed) is a folder; the walk's failures; then
// "missing_products_workbook" unless some relative path ends with ".xlsx" (lower case). Answers the files in
// walk order.
Result<std::vector<ImportFolderFile>> read_sales_agent_import_folder(const std::filesystem::path& path,
                                                                     const ImportLimits& limits = {});

// read_sales_agent_import_folder ("path"): the JSON array of {"relativePath", "base64", "size"}. Runs on the
// runtime; the walk, the reads, the encoding and the answer's records are made on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> read_sales_agent_import_folder_command(command::CommandCall& call);

}  // namespace tovik::desktop

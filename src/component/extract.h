// Unpacking a verified agent package into a new version folder: the archive is read in process into a staging
// folder ".staging-{version}" beside the installed versions, its virtual environment is pointed at the runtime of
// the agent core folder, an optional check runs on the staging folder, and the staging folder then replaces the
// version folder.
//
// Entries that are absolute, climb out with "..", are links, or are neither file nor folder are refused by name;
// "\" in a name is a separator; no set-id or sticky bits and no owners are kept; the entry count and the unpacked
// size are capped. Folders are made 0755 and files keep at most 0755 of their archive's bits (always readable and
// writable by the owner); below a private install root (no access for others) they are 0700 and at most 0700.
// The staging folder goes on every failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::component {

// A pyvenv.cfg is a few lines; one larger than this is refused unread.
inline constexpr std::uint64_t kMaxPyvenvCfgBytes = std::uint64_t{1} << 20;

struct ExtractLimits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_unpacked_bytes = std::uint64_t{8} << 30;
  std::uint64_t max_pyvenv_cfg_bytes = kMaxPyvenvCfgBytes;
};

struct ExtractOptions {
  ExtractLimits limits;
  // Run on the staging folder after the fix-up and before promotion; a failure removes the staging folder, is
  // answered with its message and leaves the version folder untouched.
  std::function<Result<void>(const std::filesystem::path& staging)> check;
  // The rename used by the promotion (a test seam); rename(2) when empty. Answers 0 or an errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// The path of the version folder install_root/version. Errors: "invalid version '{}'" (names.h, nothing touched);
// "clean stale staging {}", "create extract dest {}"
// (staging path); "tar extract failed for {} ({})" (package path, the archive library's text or the reason an entry
// was refused); "pyvenv.cfg missing: {}"; "read {}" (pyvenv.cfg, also when it is larger than
// limits.max_pyvenv_cfg_bytes, or the runtime folder); "write {}"; "create {}" (.venv/bin); "link {}" (a link in
// .venv/bin); the check's own message; "promote staging -> {}" (version folder).
//
// A version folder that is there already is set aside as set_aside_name(version) while the new one moves in, and
// removed after; a crash between the two renames leaves it set aside (see restore_set_aside_version).
Result<std::filesystem::path> extract_agent_package(const std::filesystem::path& package,
                                                    const std::filesystem::path& install_root, std::string_view version,
                                                    const std::filesystem::path& python_runtime,
                                                    const ExtractOptions& options = {});

// The virtual-environment fix-up alone, on an unpacked package folder: ".venv/pyvenv.cfg" gets the home line
// "home = {runtime}/bin" (every line whose key starts with "home" and that holds "=", else one appended), and
// ".venv/bin/python" and "python3" become links to "{runtime}/bin/python" when the runtime has one. A folder
// without ".venv" is left as it is.
// With interpreter_version (the runtime's Python, "3.12.1"), its "version" and "version_info" lines are set to it.
// A pyvenv.cfg larger than max_cfg_bytes fails with "read {}" over "larger than {} bytes", unread.
Result<void> fix_up_venv(const std::filesystem::path& folder, const std::filesystem::path& python_runtime,
                         std::uint64_t max_cfg_bytes = kMaxPyvenvCfgBytes, std::string_view interpreter_version = {});

// The Python version the virtual environment of an unpacked package folder was made for ("3.11.2", its "version"
// or "version_info" line of ".venv/pyvenv.cfg") when that names another major and minor version than
// interpreter_version ("3.12.1"): its packages then lie where the running interpreter never looks. None for a
// folder without ".venv", a configuration without a version line or that cannot be read, and a version text that
// does not begin with two numbers.
std::optional<std::string> venv_made_for_another_python(const std::filesystem::path& folder,
                                                        std::string_view interpreter_version,
                                                        std::uint64_t max_cfg_bytes = kMaxPyvenvCfgBytes);

// Whether the virtual environment of an unpacked package folder runs on an interpreter that is no longer there: the
// folder named by the home line of ".venv/pyvenv.cfg", or the target of the link ".venv/bin/python", is gone (an
// update of the application removed the agent core it was fixed up for). False for a folder without ".venv", and
// when its configuration cannot be read (the start of the agent reports that).
bool venv_runtime_missing(const std::filesystem::path& folder, std::uint64_t max_cfg_bytes = kMaxPyvenvCfgBytes);

// The name, inside the install root, of a version folder set aside while its replacement moves in. It begins with
// ".staging-", as every leftover the pruning clears does.
std::string set_aside_name(std::string_view version);

// Puts the set-aside folder of version back as the version folder when the version folder is missing (an
// extraction cut off between its two renames). Answers false when a set-aside folder is left where it is because
// it could not be put back (or the version folder could not be examined), true otherwise. Logged at WARN: "restored
// version folder set aside by an interrupted update" (`path`); "restore set-aside version folder failed" (`path`,
// `error`). A version that is no safe folder name touches nothing.
bool restore_set_aside_version(const std::filesystem::path& install_root, std::string_view version);

}  // namespace tovik::component

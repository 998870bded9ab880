// The application's own update, driven by the page in four steps: the build configuration (where updates are
// published), the update manifest, the installer's download with its signature check, and the hand-over to the
// installer; and the restart of the application.
//
// Every installer is signed: after its body, "<url>.minisig" is fetched and checked against the updater's public
// key (shell::UpdaterConfig in the shell's managed state). Only a checked file gets its final name, and only the
// file checked last may be started, after a second check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"
#include "net/http_download.h"
#include "platform/unique_fd.h"
#include "shell/shell.h"
#include "state/environment.h"

namespace tovik::update {

// What the commands run with. The application uses the defaults; a test hands its own to the shell's managed
// state.
struct UpdateSettings {
  net::DownloadLimits limits;
  // The folder "vantor-tovik-update" goes into; none: the private cache folder (on disk: an installer does not
  // belong in a temporary folder that may live in memory).
  std::optional<std::filesystem::path> download_dir;
  // How long the hand-over to the installer waits for the log to be written.
  std::chrono::milliseconds log_flush_limit{2000};
  // How long the installer's check of its target may take before the update is refused.
  std::chrono::milliseconds installer_check_limit{std::chrono::minutes(5)};
  // The largest manifest and signature file read.
  std::size_t manifest_limit = 16u << 20;
  std::size_t signature_limit = 16u << 10;
};

// The installer checked last, kept for the hand-over (one per application).
struct VerifiedInstaller {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::string signature;
};

// The update base URL: "VANTOR_TOVIK_UPDATE_URL" (valid UTF-8, trimmed of blanks and trailing "/", not empty), else
// `build_setting` trimmed the same way, else the production or uat location by `env` (uat for dev); with exactly
// one "/" at the end.
std::string update_base_url(std::string_view build_setting, state::AppEnv env);
// The same with the build's setting (CMake: TOVIK_UPDATE_URL) and the running environment.
std::string update_base_url();
// The build's update URL setting.
std::string_view build_update_url();

// The installer's file name in the update folder: the URL text after its last "/", cut at its first "?"; empty,
// ".", ".." or holding a NUL: "vantor-tovik-update".
std::string installer_file_name(std::string_view url);
// "<url>.minisig": the suffix goes at the end of the URL's path, before any query or fragment.
std::string signature_url(std::string_view url);

// {"env", "apiBaseUrl", "websiteUrl", "updateBaseUrl", "versionChannel", "logDir"}.
nlohmann::ordered_json app_build_config();

// The manifest's body as text. Fails with "fetch update manifest: {}", "fetch update manifest: HTTP {}" or "read
// update manifest: {}".
Result<std::string> fetch_update_manifest(const std::string& url, const UpdateSettings& settings = {});

// Downloads, checks and names the installer; answers its path. Emits "update:download-progress" per chunk. The
// body goes to a uniquely named ".part" file, removed when the download fails; the ".part" files no download of
// this process is writing (what a crashed run left) are removed first.
Result<std::filesystem::path> download_update_file(shell::Shell& shell, const std::string& url,
                                                   const UpdateSettings& settings, VerifiedInstaller& verified,
                                                   std::string_view public_key);

// At start-up, before any download: removes what earlier runs left in the update folder (".part" files of downloads
// that never ended, installers no later run can hand over, since only an installer checked in this run is started)
// and the update folder earlier versions made in the private temporary folder. An update folder that is not a real
// folder of ours (a link, a file, another user's) is left alone, and so is what it leads to: answered as a
// sentence that names it. Logs nothing.
Result<void> remove_update_download_leftovers(const UpdateSettings& settings = {});

// The file in the log folder the installer writes to (its standard output and error), and so does the version it
// starts when done; beside it, "update-installer.log.old" holds the file once it grew past 1 MiB.
inline constexpr std::string_view kInstallerLogName = "update-installer.log";

// The temporary folder the installer unpacks itself into: TMPDIR when set and not empty, else /tmp.
std::filesystem::path installer_temp_folder();

// Before the application quits for the installer: checks `path` as launch_update_installer does; that the temporary
// folder allows programs to run and has the room the installer's archive says it needs to unpack itself ("Uncompressed
// size: N KB" in its first 64 KiB; not checked when it does not say); then runs the installer with "/CHECK" (it
// checks its target: a writable data folder with space for the new version, no other installer at work) up to
// `limit`, with TMPDIR set to a folder of the check's own made in the temporary folder (refused: the folder cannot
// be written to), which is removed afterwards with whatever the run left in it. Errors: launch_update_installer's;
// "the update cannot be installed: {}" with the temporary folder's problem, or with the installer's own sentence
// (the text after "Tovik installer: " on the last line holding it), else with its exit status. An installer made
// before the check existed refuses "/CHECK" as an unknown argument (exit code 2, its sentence beginning `unknown
// argument "/CHECK"`): it is taken as one without a check, and passes.
Result<void> check_update_installer(const std::string& path, VerifiedInstaller& verified, std::string_view public_key,
                                    std::chrono::milliseconds limit);

// Opens kInstallerLogName in the log folder (made when missing) for appending, 0600, a link refused. When it cannot
// be opened, logs WARN "the update's installer writes to /dev/null" (`error`) and answers no file: the installer's
// output then goes to /dev/null and the update goes on.
platform::UniqueFd open_installer_log();

// Checks `path` (exists, is the installer checked last, its signature still holds), makes it executable for us
// alone and starts it with "/UPDATE" "/P" "/R" in a process group of its own that outlives the application, its
// standard input /dev/null and its standard output and error `output` (none: /dev/null), never the application's
// own streams, which nobody may read once it has gone.
Result<void> launch_update_installer(const std::string& path, VerifiedInstaller& verified, std::string_view public_key,
                                     platform::UniqueFd output);

// The settings the shell's managed state holds, else the defaults.
UpdateSettings update_settings(shell::Shell& shell);
// The application's record of the installer checked last (made on first use).
std::shared_ptr<VerifiedInstaller> verified_installer(shell::Shell& shell);

// Commands.
Result<nlohmann::ordered_json> get_app_build_config_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> fetch_update_manifest_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> download_update_file_command(command::CommandCall& call);
// On success the process ends with exit code 0 and no answer goes out.
rt::Task<Result<nlohmann::ordered_json>> quit_and_install_update_command(command::CommandCall& call);
// Never answers: the application starts again.
rt::Task<Result<nlohmann::ordered_json>> restart_app_command(command::CommandCall& call);

}  // namespace tovik::update

// The application's job: its long-running children and everything they start, which end when the application
// ends, however it ends (a quit, a signal, the display lost, SIGKILL, a crash, in the middle of a start).
//
// At the very start of main the process forks. The parent, a child subreaper, replaces itself with the small keeper
// program beside the executable (tovik-keeper); the child goes on as the application. The keeper passes the signals
// sent to it on to the application, waits for the application's end, then kills every process of the job, those in
// other process groups and sessions included (an orphan comes to the keeper, as the nearest subreaper), and exits as
// the application did. A child joins the job by its environment (job_member_variable, set at its spawn), which
// whatever it starts inherits; the keeper leaves every other process alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovik::platform {

// Names the keeper of the job its holder belongs to.
inline constexpr char kJobVariable[] = "VANTOR_TOVIK_JOB";
// Tells the application, across a restart in place, the keeper it already runs under.
inline constexpr char kKeeperVariable[] = "VANTOR_TOVIK_KEEPER";

// Standard descriptors 0-2 that are closed are opened on /dev/null, so that no file opened later takes their
// place (and no line meant for the console is written into it). First thing in main.
void open_missing_standard_streams();

// The keeper program beside the running executable.
std::string keeper_beside_executable();

// Places the process under a keeper: forks, the parent runs `keeper`, this process returns as its child. Does
// nothing when the process already runs under its keeper (restarted in place), or when the keeper cannot be run
// (the application then runs without one). Before any thread starts and before anything opens a file.
void start_under_keeper(const std::string& keeper);

// The keeper's process id when the application runs under one.
std::optional<std::uint32_t> job_keeper();

// The environment entry that makes a child a member of the job; none without a keeper.
std::optional<std::pair<std::string, std::string>> job_member_variable();

}  // namespace tovik::platform

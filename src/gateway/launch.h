// The launch of the agent's gateway child: its command line, working folder, environment and log.
//
// The gateway is the agent's local HTTP API, a Python program run from the agent core folder. Launching it
// neither waits for it to listen nor watches it; the supervisor does that and keeps the handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "children/child_env.h"
#include "core/result.h"
#include "platform/child_log.h"
#include "platform/process.h"

namespace tovik::gateway {

struct GatewayLaunch {
  children::PythonLocation location;  // the interpreter, and the core folder the gateway runs in
  std::uint16_t port = 0;
  std::string api_key;   // the bearer key clients of the gateway must present; reaches the child's environment only
  std::string language;  // "en", "zh", "fr" or "ar"
  std::filesystem::path language_file;  // the shared language file
};

// The arguments after the interpreter.
inline const std::vector<std::string> kGatewayArguments = {"-X",      "utf8", "-u",       "-m", "vantor_cli.main",
                                                           "gateway", "run",  "--replace"};

// Where Node.js may be found for the gateway.
struct NodePathInputs {
  std::filesystem::path vantor_core_dir;
  std::optional<std::filesystem::path> home;  // none when the home folder cannot be resolved
  std::optional<std::string> app_path;        // the application's own PATH
  std::vector<std::filesystem::path> fixed_folders = {"/opt/homebrew/bin", "/usr/local/bin"};
};

// The child's PATH: the existing ones of "<core>/node" (when it holds a file "node"), "<core>/node/bin", "bin"
// under the last entry (plain path order) of "~/.nvm/versions/node" and of "~/.local/share/nvm", and the fixed
// folders, then the application's PATH when set and not empty; joined with ":". Empty when nothing is left.
std::string gateway_path_env(const NodePathInputs& inputs);

// The gateway's command, without its streams: the interpreter with kGatewayArguments, in the core folder, with
// the Python child environment, the API settings, the proxy variables, PATH, and the language, backend and
// session-file variables.
platform::Command gateway_command(const GatewayLaunch& launch);

// Starts the gateway: empty standard input, both output streams into the "gateway" child log, its own process
// group prepared for the job, killed when the handle is dropped. Returns once the process exists. Fails with
// "failed to spawn <interpreter>", the system's error behind it.
// log_part, when given, is set to where this gateway's part of its log begins.
Result<platform::Child> spawn_gateway(const GatewayLaunch& launch,
                                      std::optional<log::ChildLogPart>* log_part = nullptr);

}  // namespace tovik::gateway

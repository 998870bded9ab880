// The updater's settings, read from its plugin value. Only the members the updater knows are read; every other
// member (such as "dialog") is passed over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tovik::shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::optional<std::string> install_mode;  // "windows" > "installMode"
  std::vector<std::string> installer_args;  // "windows" > "installerArgs"
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;

  static Result<UpdaterConfig> read(const nlohmann::ordered_json& value);
};

}  // namespace tovik::shell

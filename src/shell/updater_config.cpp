/*
 * Turns the updater's JSON value into an UpdaterConfig, checking types before taking values. A
 * wrong type in the endpoints, the key or a flag fails the whole read, while unsuitable "windows"
 * members are passed over.
 */
#include "shell/updater_config.h"

namespace tovik::shell {
namespace {

// Missing and null both mean false. Anything else that is not a boolean is an error, so the text
// "true" is not taken for true.
Result<bool> read_flag(const nlohmann::ordered_json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail("updater setting {} must be a boolean", key);
  return it->get<bool>();
}

}  // namespace

Result<UpdaterConfig> UpdaterConfig::read(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return fail("updater settings must be an object");
  UpdaterConfig c;
  auto endpoints = value.find("endpoints");
  if (endpoints != value.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return fail("updater endpoints must be a list of URLs");
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return fail("updater endpoints must be a list of URLs");
      c.endpoints.push_back(e.get<std::string>());
    }
  }
  auto pubkey = value.find("pubkey");
  // The one required member: without it there is no configuration at all, whereas missing
  // endpoints give an empty list.
  if (pubkey == value.end() || !pubkey->is_string()) return fail("updater pubkey is missing");
  c.pubkey = pubkey->get<std::string>();
  auto windows = value.find("windows");
  // Lenient throughout: with installerArgs of ["/S", 5], "/S" is kept and 5 is skipped without an
  // error.
  if (windows != value.end() && windows->is_object()) {
    auto mode = windows->find("installMode");
    if (mode != windows->end() && mode->is_string()) c.install_mode = mode->get<std::string>();
    auto args = windows->find("installerArgs");
    if (args != windows->end() && args->is_array())
      for (const auto& a : *args)
        if (a.is_string()) c.installer_args.push_back(a.get<std::string>());
  }
  c.dangerous_insecure_transport_protocol = TRY(read_flag(value, "dangerousInsecureTransportProtocol"));
  c.dangerous_accept_invalid_certs = TRY(read_flag(value, "dangerousAcceptInvalidCerts"));
  c.dangerous_accept_invalid_hostnames = TRY(read_flag(value, "dangerousAcceptInvalidHostnames"));
  return c;
}

}  // namespace tovik::shell

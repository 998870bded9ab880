// The two manifests of an agent package: "manifest.json" at the root of the package (PackageManifest, read from a
// version folder) and the release manifest the page hands in (ReleaseManifest, read from a command's argument).
//
// Records read with the strict record reader (core/json_record.h): keys matched exactly, unknown keys skipped, a key
// given twice refused, texts "missing field `{}`", "invalid type: ..." and "invalid value: ..." with line and column
// when read from text. A package manifest's records also read as arrays of their values in table order; a release
// manifest and its artifact are objects only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::component {

// A requirement on the application's version (requires.app), shared by both manifests.
struct Requires {
  std::optional<std::string> app;
};
constexpr auto json_record(json::Tag<Requires>) {
  using R = Requires;
  return json::record<R>("Requires", json::field<&R::app>("app"));
}

struct Launch {
  std::optional<std::string> type;
  std::optional<std::string> module;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool fixed_port = false;
  std::optional<std::string> python;
  std::optional<std::string> venv_relative;
  std::optional<std::uint64_t> graceful_shutdown_seconds;
};
constexpr auto json_record(json::Tag<Launch>) {
  using R = Launch;
  return json::record<R>("Launch", json::field<&R::type>("type"), json::field<&R::module>("module"),
                         json::field<&R::host>("host"), json::field<&R::port>("port"),
                         json::defaulted<&R::fixed_port>("fixedPort"), json::field<&R::python>("python"),
                         json::field<&R::venv_relative>("venvRelative"),
                         json::field<&R::graceful_shutdown_seconds>("gracefulShutdownSeconds"));
}

struct DataSpec {
  std::optional<std::string> root_env;
  std::optional<std::string> db_file_name;
};
constexpr auto json_record(json::Tag<DataSpec>) {
  using R = DataSpec;
  return json::record<R>("DataSpec", json::field<&R::root_env>("rootEnv"), json::field<&R::db_file_name>("dbFileName"));
}

struct PluginSync {
  std::string source;
  std::string target;
  // The agent whose package lists the entry (its manifest's agentId; not a key of the entry): the plug-in sync
  // records it as the target's owner and refuses the target to any other agent.
  std::string owner{};
};
constexpr auto json_record(json::Tag<PluginSync>) {
  using R = PluginSync;
  return json::record<R>("PluginSync", json::field<&R::source>("source"), json::field<&R::target>("target"));
}

struct VantorIntegration {
  std::vector<PluginSync> plugins_to_sync;
};
constexpr auto json_record(json::Tag<VantorIntegration>) {
  using R = VantorIntegration;
  return json::record<R>("VantorIntegration", json::defaulted<&R::plugins_to_sync>("pluginsToSync"));
}

struct PackageManifest {
  std::optional<std::uint32_t> manifest_version;
  std::string agent_id;
  std::string version;
  std::optional<std::string> publisher;
  std::map<std::string, std::string> display_name;
  std::map<std::string, std::string> description;
  Requires requires_;
  Launch launch;
  DataSpec data;
  VantorIntegration vantor_integration;
};
constexpr auto json_record(json::Tag<PackageManifest>) {
  using R = PackageManifest;
  return json::record<R>("PackageManifest", json::field<&R::manifest_version>("manifestVersion"),
                         json::field<&R::agent_id>("agentId"), json::field<&R::version>("version"),
                         json::field<&R::publisher>("publisher"), json::defaulted<&R::display_name>("displayName"),
                         json::defaulted<&R::description>("description"), json::defaulted<&R::requires_>("requires"),
                         json::defaulted<&R::launch>("launch"), json::defaulted<&R::data>("data"),
                         json::defaulted<&R::vantor_integration>("vantorIntegration"));
}

// The port a package declares as fixed: launch.port when launch.fixedPort is true and the port is given and not 0.
std::optional<std::uint16_t> declared_fixed_port(const Launch& launch);

// Manifests are a few kilobytes; one larger than this is refused unread.
inline constexpr std::uint64_t kMaxPackageManifestBytes = std::uint64_t{1} << 20;

// Reads "manifest.json" in folder. Fails with "read package manifest {path}" over the read error (missing file,
// no access, not a regular file, larger than max_bytes, not UTF-8), or "parse package manifest {path}" over the
// reader's error. Each plug-in entry's owner is the manifest's agentId.
Result<PackageManifest> read_package_manifest(const std::filesystem::path& folder,
                                              std::uint64_t max_bytes = kMaxPackageManifestBytes);
// The same from text already read (the path only names it in the error).
Result<PackageManifest> parse_package_manifest(std::string_view text, const std::filesystem::path& manifest_path);

// The bytes of the regular file at path, when it holds at most max_bytes; never more than max_bytes + 1 of them are
// read, and none when its size already says it is larger. Errors (no context): the system's text for a failed open
// or read, "not a regular file", "larger than {max_bytes} bytes".
Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes);

struct Artifact {
  std::string url;
  std::string sha512;
  std::optional<std::uint64_t> size;
  std::optional<std::string> file_name;
};
constexpr auto json_record(json::Tag<Artifact>) {
  using R = Artifact;
  return json::object_record<R>("Artifact", json::field<&R::url>("url"), json::field<&R::sha512>("sha512"),
                                json::field<&R::size>("size"), json::field<&R::file_name>("fileName"));
}

struct ReleaseManifest {
  std::string component_id;
  std::string version;
  std::optional<std::string> channel;
  std::optional<std::string> platform;
  std::optional<std::string> release_notes;
  std::optional<std::string> min_supported_version;
  Artifact artifact;
  Requires requires_;
};
constexpr auto json_record(json::Tag<ReleaseManifest>) {
  using R = ReleaseManifest;
  return json::object_record<R>("ReleaseManifest", json::field<&R::component_id>("componentId"),
                                json::field<&R::version>("version"), json::field<&R::channel>("channel"),
                                json::field<&R::platform>("platform"), json::field<&R::release_notes>("releaseNotes"),
                                json::field<&R::min_supported_version>("minSupportedVersion"),
                                json::field<&R::artifact>("artifact"), json::defaulted<&R::requires_>("requires"));
}

}  // namespace tovik::component

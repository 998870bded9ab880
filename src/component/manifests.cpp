#include "component/manifests.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file_read.h"
#include "platform/process.h"

namespace tovik::component {
namespace {

std::string read_failure_text(const platform::FileReadFailure& failure) {
  switch (failure.fault) {
    case platform::FileReadFailure::Fault::NotRegularFile:
      return "not a regular file";
    case platform::FileReadFailure::Fault::OutOfMemory:
      return "out of memory";
    case platform::FileReadFailure::Fault::Os:
      break;
  }
  return platform::os_error_text(failure.os_error);
}

}  // namespace

std::optional<std::uint16_t> declared_fixed_port(const Launch& launch) {
  if (launch.fixed_port && launch.port && *launch.port != 0) return launch.port;
  return std::nullopt;
}

Result<PackageManifest> parse_package_manifest(std::string_view text, const std::filesystem::path& manifest_path) {
  auto manifest = json::read_json<PackageManifest>(text);
  if (!manifest)
    return fail(std::move(manifest.error()).context(fmt::format("parse package manifest {}", manifest_path.string())));
  return std::move(*manifest);
}

Result<PackageManifest> read_package_manifest(const std::filesystem::path& folder) {
  const auto path = folder / "manifest.json";
  auto text = platform::read_file(path);
  std::optional<Error> failure;
  if (!text) {
    failure = Error(read_failure_text(text.error()));
  } else if (!core::valid_utf8(*text)) {
    failure = Error("stream did not contain valid UTF-8");
  }
  if (failure) return fail(std::move(*failure).context(fmt::format("read package manifest {}", path.string())));
  return parse_package_manifest(*text, path);
}

}  // namespace tovik::component

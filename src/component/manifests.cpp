/*
 * Turns a package folder into a PackageManifest in three steps: a bounded read of the file, a
 * UTF-8 check, then the strict JSON reader, after which each plug-in entry is stamped with the
 * agent's id. read_small_file returns bare reasons, and its callers add which file was meant.
 */
#include "component/manifests.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/text.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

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

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto opened = platform::open_for_read(path, {.regular_file_only = true});
  if (!opened) return fail(read_failure_text(opened.error()));
  const platform::UniqueFd fd = std::move(*opened);
  const auto too_large = [&] { return fail("larger than {} bytes", max_bytes); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(platform::os_error_text(errno));
  // The size comes from the open descriptor, not the path, so the file measured is the file read
  // even if the path is replaced meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size is only what the file said when it was opened: the reading itself stops one byte past the limit.
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    // Room for one byte past the limit tells a full file from a larger one. With max_bytes 20000
    // the first read asks for 16384 and the next for 3617; a total of 20001 is refused. The size
    // is at most max_bytes here, so room is at least 1 and a read of 0 can only mean the end.
    const std::uint64_t room = max_bytes + 1 - out.size();
    const ssize_t n =
        ::read(fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size())));
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

std::optional<std::uint16_t> declared_fixed_port(const Launch& launch) {
  if (launch.fixed_port && launch.port && *launch.port != 0) return launch.port;
  return std::nullopt;
}

Result<PackageManifest> parse_package_manifest(std::string_view text, const std::filesystem::path& manifest_path) {
  auto manifest = json::read_json<PackageManifest>(text);
  if (!manifest)
    return fail(std::move(manifest.error()).context(fmt::format("parse package manifest {}", manifest_path.string())));
  // The JSON record has no key for owner, so without this step the entries would reach the
  // ownership checks with an empty name.
  for (auto& entry : manifest->vantor_integration.plugins_to_sync) entry.owner = manifest->agent_id;
  return std::move(*manifest);
}

Result<PackageManifest> read_package_manifest(const std::filesystem::path& folder, std::uint64_t max_bytes) {
  const auto path = folder / "manifest.json";
  auto text = read_small_file(path, max_bytes);
  // Bad UTF-8 is folded into the read failure, so it gets the "read package manifest" context and
  // never reaches the parser.
  if (text && !core::valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context(fmt::format("read package manifest {}", path.string())));
  return parse_package_manifest(*text, path);
}

}  // namespace tovik::component

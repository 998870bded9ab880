/*
 * Finds the user's folders from environment variables, with the passwd entry as the last resort
 * for the home folder. The settings, data and state folders are only computed, through
 * xdg_or_home. The temporary and cache folders are also created, and both must then pass
 * check_private before their path is handed out. Failures travel back as error results with the
 * folder and the system's text in them.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_dirs.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// The value of an environment variable that is set and not empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// An XDG base-directory variable counts only when it holds an absolute path.
const char* xdg_value(const char* name) {
  const char* v = env_value(name);
  return (v != nullptr && v[0] == '/') ? v : nullptr;
}

Result<fs::path> passwd_home() {
  // sysconf answers -1 when the system names no size, hence the fallback of 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer can double six times, to 1
    // MiB; ERANGE at that size is reported as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail("look up the home folder of uid {}: {}", ::getuid(), std::strerror(rc));
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return fail("no home folder: $HOME is not set and uid {} has no passwd entry with one", ::getuid());
    // pw_dir points into buf, so the path must be built before buf goes away.
    return fs::path(found->pw_dir);
  }
}

Result<fs::path> xdg_or_home(const char* variable, const char* below_home) {
  // A relative value is treated as if the variable were unset.
  if (const char* v = xdg_value(variable)) return fs::path(v);
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()));
  return *home / below_home;
}

// Checks that `dir` is a real directory owned by us with mode 0700; `what` names it in the error.
Result<> check_private(const fs::path& dir, std::string_view what = "private temporary folder") {
  struct stat st {};
  // lstat rather than stat: stat would follow a symbolic link and the next test could never see
  // one.
  if (::lstat(dir.c_str(), &st) != 0) return fail("{} {}: {}", what, dir.string(), std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("{} {} is a symbolic link", what, dir.string());
  if (!S_ISDIR(st.st_mode)) return fail("{} {} is not a directory", what, dir.string());
  if (st.st_uid != ::geteuid())
    return fail("{} {} is owned by uid {}, not by us (uid {})", what, dir.string(), st.st_uid, ::geteuid());
  // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 2700 is refused
  // too.
  if ((st.st_mode & 07777) != 0700)
    return fail("{} {} has mode {:04o}, not 0700", what, dir.string(), st.st_mode & 07777);
  return {};
}

}  // namespace

Result<fs::path> home_dir() {
  if (const char* v = env_value("HOME")) return fs::path(v);
  return passwd_home();
}

Result<fs::path> roaming_data_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> local_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> local_state_dir() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }

Result<fs::path> private_temp_dir() {
  fs::path dir;
  if (const char* runtime = xdg_value("XDG_RUNTIME_DIR")) {
    dir = fs::path(runtime) / "vantor-tovik";
  } else {
    // /tmp is shared, so the uid in the name keeps the folders of different users apart.
    dir = fs::path("/tmp") / ("vantor-tovik-" + std::to_string(::geteuid()));
  }
  // Success means that this call made the folder, so only then is its mode changed. One that
  // exists already goes unaltered to check_private, which refuses it at 0755, for example.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder is ours, so set the mode we want outright.
    if (::chmod(dir.c_str(), 0700) != 0)
      return fail("private temporary folder {}: set mode 0700: {}", dir.string(), std::strerror(errno));
  } else if (errno != EEXIST) {
    return fail("create private temporary folder {}: {}", dir.string(), std::strerror(errno));
  }
  if (auto ok = check_private(dir); !ok) return fail(std::move(ok.error()));
  return dir;
}

Result<fs::path> private_cache_dir() {
  constexpr std::string_view kWhat = "private cache folder";
  auto base = xdg_or_home("XDG_CACHE_HOME", ".cache");
  if (!base) return fail(std::move(base.error()));
  const fs::path dir = *base / "vantor-tovik";
  if (auto made = create_private_dirs(dir); !made)
    return fail("create {} {}: {}", kWhat, dir.string(), std::strerror(made.error()));
  // Checked even after a successful creation, since the path returned must be a real directory of
  // ours with mode 0700.
  if (auto ok = check_private(dir, kWhat); !ok) return fail(std::move(ok.error()));
  return dir;
}

}  // namespace tovik::platform

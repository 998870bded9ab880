/*
 * Unpacks an agent package into a version folder and keeps the virtual environment inside it tied
 * to a Python runtime. extract_agent_package is the main path: unpack streams the archive into a
 * fresh staging folder, fix_up_venv repoints the environment, an optional check runs, and renames
 * then put the folder in place. Progress is recorded only in folder names below the install root,
 * which is what lets restore_set_aside_version undo a swap that was cut off. The two venv queries
 * change nothing on disk and share the pyvenv.cfg line helpers with the rewriting.
 */
#include "component/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "component/manifests.h"
#include "component/names.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/process.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandsTarget = "vantor_tovik_lib::component::commands";

Error os_error(int err, std::string context) { return Error(platform::os_error_text(err)).context(std::move(context)); }
Error os_error(const std::error_code& ec, std::string context) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value())).context(std::move(context));
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Closes the output file on every way out of its scope, including the early failures in the middle
// of a write.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The entry's name as a relative path with "/" separators, or the reason it is refused. "\" counts as a
// separator; "." and empty components are dropped; nothing left means the top folder itself.
Result<std::string> safe_relative_name(std::string_view raw) {
  std::string name(raw);
  for (char& c : name)
    if (c == '\\') c = '/';
  // Tested after the backslashes are turned, so "\srv" and "C:\x" are refused like "/etc". A colon
  // as second character is enough, so "a:b" is refused too.
  if (name.starts_with('/') || (name.size() >= 2 && name[1] == ':'))
    return fail("entry {} has an absolute name", core::debug_quote(raw));
  std::string out;
  std::size_t start = 0;
  // "./a//b\c" comes out as "a/b/c", and "a/" as "a". A ".." is refused wherever it stands, even
  // in "a/../b", which would stay inside.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part = std::string_view(name).substr(start, end - start);
    if (part == "..") return fail("entry {} climbs out of the folder", core::debug_quote(raw));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// The modes of what a package brings: at most 0755 for folders and 0755/0644 for files, and nothing for others
// when the folder the package goes into is private. An archive's own bits only narrow them.
struct UnpackModes {
  mode_t folder = 0755;
  mode_t files_mask = 0755;
};

UnpackModes modes_below(const fs::path& install_root) {
  struct stat st {};
  // The mask covers group and others together: a root of 0700 gives the private modes, while 0750
  // already gives the default ones. A root that cannot be examined gets the default too.
  if (::stat(install_root.c_str(), &st) == 0 && (st.st_mode & 077) == 0) return {0700, 0700};
  return {};
}

// Makes the folders of relative one level at a time and accepts those already there, whose modes
// stay as they are. An empty relative does nothing, which is how an entry for the top folder
// itself passes.
Result<void> make_dirs(const fs::path& root, std::string_view relative, mode_t mode) {
  fs::path at = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    at /= std::string(relative.substr(start, end - start));
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error(errno, "create " + at.string()));
    struct stat st {};
    // EEXIST does not say what exists. lstat does not follow links, so a link standing where a
    // folder is needed is refused like a file.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("entry {} lies below a file", core::debug_quote(relative));
    start = end + 1;
  }
  return {};
}

// While alive, the calling thread converts text as UTF-8 ("C.UTF-8"), whatever the process's locale: libarchive
// converts entry names through the thread's locale, and the POSIX one has no characters beyond ASCII, so a
// multibyte name would be unreadable. Without that locale nothing changes.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != static_cast<locale_t>(nullptr)) before_ = ::uselocale(utf8_);
  }
  // A copy would switch back and free the same locale a second time.
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;
  ~Utf8ThreadLocale() {
    // The earlier locale must be back in use before this one is freed, since a locale still in use
    // by a thread may not be freed. For the same reason the object has to end on the thread that
    // made it.
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(before_);
    ::freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t before_ = static_cast<locale_t>(nullptr);
};

// Unpacks every entry into dest; the message is the reason alone (the caller adds the package).
Result<void> unpack(const fs::path& package, const fs::path& dest, const ExtractLimits& limits,
                    const UnpackModes& modes) {
  // Before the archive is made, and for as long as it lives: it settles its conversions from the thread's locale.
  const Utf8ThreadLocale utf8_names;
  // Declared after utf8_names, so it is destroyed first and the locale outlasts it.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail("out of memory");
  archive_read_support_format_all(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The library's codes fall with severity: a warning still delivers a usable entry and goes on,
    // anything below it ends the unpacking. The end of the archive is a positive code and is
    // tested before.
    if (r < ARCHIVE_WARN) return fail("{}", archive_error_string(a.get()));
    // Counts every header, folders included, before the entry is looked at: with a limit of 2 the
    // third header fails.
    if (++entries > limits.max_entries) return fail("more than {} entries", limits.max_entries);
    // The text belongs to entry and lasts only until the next header is read. The second call is
    // the fallback for a name that does not convert to UTF-8.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    if (!raw) return fail("entry {} has no readable name", entries);
    std::string name = TRY(safe_relative_name(raw));
    // A hard link can carry the type of a regular file, so its link target is asked for
    // separately. Links are refused because a later entry could be written through one to a place
    // outside dest.
    if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
      return fail("entry {} is a link", core::debug_quote(raw));
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      TRY(make_dirs(dest, name, modes.folder));
      continue;
    }
    if (type != AE_IFREG) return fail("entry {} is neither a file nor a folder", core::debug_quote(raw));
    if (name.empty()) return fail("entry {} is a file without a name", core::debug_quote(raw));
    // An archive may list a file without its folders, or before them, so the parents are made here
    // as well.
    if (auto slash = name.rfind('/'); slash != std::string::npos)
      TRY(make_dirs(dest, name.substr(0, slash), modes.folder));
    const fs::path target = dest / name;
    // Owner and set-id or sticky bits are never kept; the owner may always read and write; nobody else may write.
    const mode_t mode = ((archive_entry_perm(entry) & 0777) | 0600) & modes.files_mask;
    // A name that comes twice overwrites the earlier file, and a link in the last place is not
    // followed. The umask can narrow the mode given to open, and an existing file keeps its old
    // one, so fchmod sets it again.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) return fail(os_error(errno, "create " + target.string()));
    ::fchmod(out.fd, mode);
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("{}", archive_error_string(a.get()));
      if (n == 0) break;
      // Counts the bytes that really come out, over all entries together, and not the sizes the
      // headers claim. The test stands before the write, so the limit is never exceeded on disk.
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > limits.max_unpacked_bytes) return fail("more than {} bytes unpacked", limits.max_unpacked_bytes);
      // write may take only part of the buffer, so the rest is offered again from done; an
      // interrupted call is simply repeated.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(os_error(errno, "write " + target.string()));
        }
        done += w;
      }
    }
  }
  return {};
}

// A file that is too large, unreadable or not UTF-8 fails under the same "read" context, so
// callers need a single test.
Result<std::string> read_utf8(const fs::path& p, std::uint64_t max_bytes) {
  auto text = read_small_file(p, max_bytes);
  if (text && !core::valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context("read " + p.string()));
  return text;
}

// Only the start of the key is compared, with ASCII letter case ignored: "HOME = /x" and "home-dir
// = /x" both count, a bare "home" without "=" does not.
bool is_home_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto cp = core::decode_utf8_at(line, i);
    if (!cp || !core::is_white_space(cp->first)) break;
    i += cp->second;
  }
  std::string_view rest = line.substr(i);
  if (rest.size() < 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = rest[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "home"[k]) return false;
  }
  return line.find('=') != std::string_view::npos;
}

// Calls f with each line of text, without its line end ("\n" or "\r\n"); the last line may have none.
template <typename F>
void each_line(std::string_view text, F&& f) {
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no call at all.
  // The lines are views into text.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// A "version" or "version_info" line of pyvenv.cfg (any letter case, blanks around the key): its key as written.
std::optional<std::string_view> version_key(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = core::trim_white_space(line.substr(0, eq));
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The whole key has to match, unlike for the home line, so "version_major" is left alone.
  if (lower != "version" && lower != "version_info") return std::nullopt;
  return key;
}

// "3.11.4" -> "3.11"; none when the text does not begin with two numbers joined by a dot.
std::optional<std::string> major_minor(std::string_view version) {
  const auto digits = [&](std::size_t from) {
    std::size_t i = from;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    return i;
  };
  // For "3.11.4" major_end is 1 and minor_end is 4, which leaves "3.11". "3" ends at the missing
  // dot and "3." at the missing second number.
  const std::size_t major_end = digits(0);
  if (major_end == 0 || major_end >= version.size() || version[major_end] != '.') return std::nullopt;
  const std::size_t minor_end = digits(major_end + 1);
  if (minor_end == major_end + 1) return std::nullopt;
  return std::string(version.substr(0, minor_end));
}

// With interpreter_version, the version lines are set to it as well.
std::string rewrite_pyvenv(std::string_view text, const std::string& home_line, std::string_view interpreter_version) {
  // Every home line is replaced, so two of them become two equal ones; with none, one is added at
  // the end. Other lines keep their text, but "\r\n" becomes "\n" and the last line gains a line
  // end.
  std::string out;
  bool replaced = false;
  each_line(text, [&](std::string_view line) {
    const auto key = interpreter_version.empty() ? std::nullopt : version_key(line);
    if (is_home_line(line)) {
      out += home_line;
      replaced = true;
    } else if (key) {
      out += fmt::format("{} = {}", *key, interpreter_version);
    } else {
      out += line;
    }
    out += '\n';
  });
  if (!replaced) out += home_line + "\n";
  return out;
}

// The error is dropped because the callers either have a failure to report already or go on to a
// rename, which fails by itself if a filled folder is left in the way.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Version 1.2.0 is set aside as ".staging-.replaced-1.2.0", while its staging folder is
// ".staging-1.2.0".
std::string set_aside_name(std::string_view version) {
  // Versions never begin with ".", so this name is no other version's staging folder.
  return fmt::format(".staging-.replaced-{}", version);
}

bool restore_set_aside_version(const fs::path& install_root, std::string_view version) {
  if (!check_version(version)) return true;
  const fs::path aside = install_root / set_aside_name(version);
  const fs::path target = install_root / std::string(version);
  std::error_code ec;
  // The status of the name itself is taken, so a link under the set-aside name is not mistaken for
  // the folder.
  if (fs::symlink_status(aside, ec).type() != fs::file_type::directory) return true;
  // Whatever already stands at the version's name wins, and the set-aside folder stays where it
  // is. ec is set here only when the target could not be examined, which makes the answer false.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return !ec;
  if (::rename(aside.c_str(), target.c_str()) != 0) {
    log::warn(kCommandsTarget, "restore set-aside version folder failed",
              {{"path", target}, {"error", platform::os_error_text(errno)}});
    return false;
  }
  log::warn(kCommandsTarget, "restored version folder set aside by an interrupted update", {{"path", target}});
  return true;
}

bool venv_runtime_missing(const fs::path& folder, std::uint64_t max_cfg_bytes) {
  const fs::path venv = folder / ".venv";
  std::error_code ec;
  if (!fs::is_directory(venv, ec)) return false;
  const fs::path python = venv / "bin" / "python";
  // symlink_status sees the link and exists follows it, so this is a link whose target is gone. A
  // target that cannot be examined sets ec and does not count as missing.
  if (fs::is_symlink(fs::symlink_status(python, ec)) && !fs::exists(python, ec) && !ec) return true;
  auto text = read_utf8(venv / "pyvenv.cfg", max_cfg_bytes);
  if (!text) return false;
  bool missing = false;
  each_line(*text, [&](std::string_view line) {
    // One home folder that is gone settles the answer, even if a later home line names one that
    // exists.
    if (missing || !is_home_line(line)) return;
    const std::string_view value = core::trim_white_space(line.substr(line.find('=') + 1));
    if (value.empty()) return;
    const fs::path home{std::string(value)};
    // A relative home would be looked up from this process's working folder, so it is never
    // reported as missing.
    missing = home.is_absolute() && !fs::exists(home, ec) && !ec;
  });
  return missing;
}

std::optional<std::string> venv_made_for_another_python(const fs::path& folder, std::string_view interpreter_version,
                                                        std::uint64_t max_cfg_bytes) {
  const auto wanted = major_minor(interpreter_version);
  if (!wanted) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(folder / ".venv", ec)) return std::nullopt;
  auto text = read_utf8(folder / ".venv" / "pyvenv.cfg", max_cfg_bytes);
  if (!text) return std::nullopt;
  std::optional<std::string> other;
  each_line(*text, [&](std::string_view line) {
    // A version line that agrees does not end the search; the first that differs does.
    if (other || !version_key(line)) return;
    const std::string_view value = core::trim_white_space(line.substr(line.find('=') + 1));
    const auto made_for = major_minor(value);
    // Compared as text by major and minor only: against 3.12.1, "3.12.9" agrees and "3.11.2" is
    // answered in full.
    if (made_for && *made_for != *wanted) other = std::string(value);
  });
  return other;
}

// The configuration is written first and the links after it, with nothing rolled back on failure.
// Each step replaces what it finds, so a repeated call completes an earlier one that stopped
// midway.
Result<void> fix_up_venv(const fs::path& folder, const fs::path& python_runtime, std::uint64_t max_cfg_bytes,
                         std::string_view interpreter_version) {
  const fs::path venv = folder / ".venv";
  std::error_code ec;
  if (!fs::is_directory(venv, ec)) return {};
  const fs::path cfg = venv / "pyvenv.cfg";
  // A dangling link counts as present here and then fails in the read, not as missing.
  if (!fs::exists(fs::symlink_status(cfg, ec))) return fail("pyvenv.cfg missing: {}", cfg.string());
  std::string text = TRY(read_utf8(cfg, max_cfg_bytes));
  const fs::path runtime_bin = python_runtime / "bin";
  std::string rewritten = rewrite_pyvenv(text, "home = " + runtime_bin.string(), interpreter_version);
  // The interpreter reads this file at every start: it is replaced whole, never left half written.
  core::AtomicWriteOptions options;
  if (auto written = core::atomic_write(cfg, rewritten, options); !written)
    return fail(written.error().to_error().context("write " + cfg.string()));
  // The runtime folder must be there even when it holds no interpreter to link to.
  fs::directory_iterator listing(python_runtime, ec);
  if (ec) return fail(os_error(ec, "read " + python_runtime.string()));
  const fs::path bin = venv / "bin";
  fs::create_directories(bin, ec);
  if (ec || !fs::is_directory(fs::symlink_status(bin))) return fail(os_error(ec, "create " + bin.string()));
  const fs::path interpreter = runtime_bin / "python";
  // When the runtime has no interpreter, the links the package brought stay as they are.
  if (!fs::exists(fs::symlink_status(interpreter, ec))) return {};
  for (const char* name : {"python", "python3"}) {
    const fs::path link = bin / name;
    // symlink does not replace an existing name, so the old one goes first; that it was not there
    // is fine.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno, "link " + link.string()));
    if (::symlink(interpreter.c_str(), link.c_str()) != 0) return fail(os_error(errno, "link " + link.string()));
  }
  return {};
}

Result<fs::path> extract_agent_package(const fs::path& package, const fs::path& install_root, std::string_view version,
                                       const fs::path& python_runtime, const ExtractOptions& options) {
  // Comes before any path is built, because version becomes part of folder names that are removed
  // and renamed below.
  TRY(check_version(version));
  const fs::path staging = install_root / fmt::format(".staging-{}", version);
  const fs::path target = install_root / std::string(version);
  std::error_code ec;
  // An interrupted run may have left this folder. It has to be gone because the mkdir below fails
  // on an existing name; a folder that was never there is no error.
  fs::remove_all(staging, ec);
  if (ec) return fail(os_error(ec, "clean stale staging " + staging.string()));
  // From here on the staging folder goes whatever happens.
  auto failed = [&](Error e) {
    remove_quietly(staging);
    return fail(std::move(e));
  };
  fs::create_directories(install_root, ec);
  // Asked only once the install root exists, since its permissions decide the modes.
  const UnpackModes modes = modes_below(install_root);
  if (!ec && ::mkdir(staging.c_str(), modes.folder) != 0) ec.assign(errno, std::generic_category());
  if (ec) return failed(os_error(ec, "create extract dest " + staging.string()));
  if (auto r = unpack(package, staging, options.limits, modes); !r)
    return failed(Error(fmt::format("tar extract failed for {} ({})", package.string(), r.error().text())));
  // No interpreter version is given, so the version lines stay as the package brought them and
  // venv_made_for_another_python can still compare them.
  if (auto r = fix_up_venv(staging, python_runtime, options.limits.max_pyvenv_cfg_bytes); !r)
    return failed(std::move(r.error()));
  if (options.check) {
    if (auto r = options.check(staging); !r) return failed(std::move(r.error()));
  }

  // Both ways answer an errno value, 0 for success, so the callers need not look at errno.
  auto rename = [&](const fs::path& from, const fs::path& to) {
    if (options.rename) return options.rename(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  // A version folder that is there already is set aside, not removed, until the new one is in place.
  const fs::path aside = install_root / set_aside_name(version);
  // Looks at the name itself, so even a dangling link there counts as an old version and is set
  // aside.
  bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    // A filled folder left under this name would make the rename fail. It is cleared only when a
    // version folder exists, so a set-aside copy that is the last one left is not deleted here.
    remove_quietly(aside);
    if (int err = rename(target, aside); err != 0)
      return failed(os_error(err, fmt::format("promote staging -> {}", target.string())));
  }
  // Staging and target lie side by side in the install root, so the finished folder appears under
  // its name in one step.
  if (int err = rename(staging, target); err != 0) {
    // Puts the old version back with rename(2) itself and not through options.rename, so a
    // replacement that fails on purpose does not block the way back. If this fails too, the old
    // version stays under the set-aside name that is logged.
    if (had_old && ::rename(aside.c_str(), target.c_str()) != 0)
      log::error(kCommandsTarget, "restore replaced version folder failed", {{"path", target}, {"kept", aside}});
    return failed(os_error(err, fmt::format("promote staging -> {}", target.string())));
  }
  if (had_old) {
    // The new version is already in place, so a failed removal is logged and the extraction still
    // succeeds.
    fs::remove_all(aside, ec);
    if (ec)
      log::warn(kCommandsTarget, "remove replaced version folder failed (continuing)",
                {{"path", aside}, {"error", ec.message()}});
  }
  return target;
}

}  // namespace tovik::component

#include "update/commands.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "context/event_names.h"
#include "core/log.h"
#include "core/text.h"
#include "gateway/stop_all.h"
#include "net/http_status.h"
#include "platform/known_folders.h"
#include "platform/log_setup.h"
#include "platform/private_dirs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "shell/updater_config.h"
#include "state/app_state.h"
#include "state/operations.h"
#include "update/signature.h"

#ifndef TOVIK_UPDATE_URL
#define TOVIK_UPDATE_URL "https://dl.norquil.com/tovik/vantor/production/latest/"
#endif

namespace tovik::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Stage = net::DownloadFailure::Stage;

constexpr std::string_view kProductionLocation = "https://dl.norquil.com/tovik/vantor/production/latest";
constexpr std::string_view kUatLocation = "https://dl.norquil.com/tovik/vantor/uat/latest";
constexpr std::string_view kUpdateFolder = "vantor-tovik-update";

// The text of a failed transfer: a callback's own message as it stands, libcurl's behind the stage's prefix.
std::string failure_text(const net::DownloadFailure& f, std::string_view request_prefix, std::string_view read_prefix) {
  switch (f.stage) {
    case Stage::Head:
    case Stage::Chunk:
      return f.error.text();
    case Stage::Request:
      return fmt::format("{}: {}", request_prefix, f.error.text());
    case Stage::Read:
      return fmt::format("{}: {}", read_prefix, f.error.text());
  }
  return f.error.text();
}

// A whole small body in memory, refused past `limit` bytes.
std::expected<std::string, net::DownloadFailure> fetch_text(const std::string& url, std::string_view http_prefix,
                                                            std::size_t limit, const net::DownloadLimits& limits) {
  std::string body;
  auto head = [&](const net::ResponseHead& h) -> Result<void> {
    if (h.status < 200 || h.status > 299) return fail("{}: HTTP {}", http_prefix, net::http_status_text(h.status));
    return {};
  };
  auto chunk = [&](std::string_view data) -> Result<void> {
    if (body.size() + data.size() > limit) return fail("{}: larger than {} bytes", http_prefix, limit);
    body.append(data);
    return {};
  };
  auto done = net::http_download(url, head, chunk, limits);
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write update chunk: {}", platform::os_error_text(errno));
    if (n == 0) return fail("write update chunk: failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The ".part" files the downloads of this process are writing: a clean-up leaves them alone. A part is entered
// under the lock in the same step as it is created, so a clean-up never sees it unlisted.
struct ActiveParts {
  std::mutex mutex;
  std::set<fs::path> paths;
};
ActiveParts& active_parts() {
  static ActiveParts parts;
  return parts;
}

// Takes a part off the list when the download ends, however it ends.
struct PartListing {
  fs::path path;
  PartListing() = default;
  PartListing(const PartListing&) = delete;
  PartListing& operator=(const PartListing&) = delete;
  ~PartListing() {
    if (path.empty()) return;
    auto& parts = active_parts();
    std::lock_guard lock(parts.mutex);
    parts.paths.erase(path);
  }
};

// The name of a download's part: "{name}.{16 hex digits}.part" (an installer's own name may end in ".part").
bool is_part_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.size() < 17 || name[name.size() - 17] != '.') return false;
  return name.substr(name.size() - 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the files of `folder` that no download of this process is writing: its parts, or with `all` every file.
// Folders are left, and a link is removed as a link.
// Answers the sentence of a folder that is not a real folder of ours, which is left alone with what it leads to;
// `dir`, when given, is the folder already opened.
Result<void> remove_leftovers(const fs::path& folder, bool all, int dir = -1) {
  auto& parts = active_parts();
  std::lock_guard lock(parts.mutex);
  const auto keep = [&](std::string_view name) {
    return parts.paths.contains(folder / name) || (!all && !is_part_name(name));
  };
  if (dir >= 0) {
    platform::remove_files_at(dir, keep);
    return {};
  }
  return platform::remove_files_in(folder, keep);
}

Json progress_payload(std::uint64_t transferred, std::uint64_t total, std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds < 0.001) seconds = 0.001;
  Json p;
  p["transferred"] = transferred;
  p["total"] = total;
  p["percent"] = total == 0 ? 0.0 : static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
  p["bytesPerSecond"] = static_cast<std::uint64_t>(static_cast<double>(transferred) / seconds);
  return p;
}

Result<MinisignKey> updater_key(std::string_view public_key) {
  auto key = read_public_key(public_key);
  if (!key) return fail("verify update signature: {}", key.error().text());
  return key;
}

std::string updater_pubkey(shell::Shell& shell) {
  auto config = shell.managed().get<shell::UpdaterConfig>();
  return config ? config->pubkey : std::string();
}

// Ends the process for the installer: the log written (within `flush_limit`); the job's keeper ends what is left of
// the job.
[[noreturn]] void exit_for_installer(std::chrono::milliseconds flush_limit) {
  auto flushed = std::make_shared<std::promise<void>>();
  auto done = flushed->get_future();
  std::thread([flushed] {
    log::flush();
    flushed->set_value();
  }).detach();
  done.wait_for(flush_limit);
  ::_exit(0);
}

}  // namespace

std::string_view build_update_url() { return TOVIK_UPDATE_URL; }

std::string update_base_url(std::string_view build_setting, state::AppEnv env) {
  std::string base;
  if (const char* value = std::getenv("VANTOR_TOVIK_UPDATE_URL"); value && core::valid_utf8(value))
    base = state::trim_trailing_slashes(value);
  if (base.empty()) base = state::trim_trailing_slashes(build_setting);
  if (base.empty()) base = std::string(env == state::AppEnv::Production ? kProductionLocation : kUatLocation);
  if (!base.ends_with('/')) base += '/';
  return base;
}

std::string update_base_url() { return update_base_url(build_update_url(), state::app_env()); }

std::string installer_file_name(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::string(kUpdateFolder);
  return std::string(name);
}

std::string signature_url(std::string_view url) {
  auto end = url.find_first_of("?#");
  if (end == std::string_view::npos) end = url.size();
  return fmt::format("{}.minisig{}", url.substr(0, end), url.substr(end));
}

Json app_build_config() {
  const auto env = state::app_env();
  std::string log_dir;
  if (auto dir = log::cached_log_dir()) log_dir = core::utf8_lossy(dir->string());
  else log_dir = core::utf8_lossy((fs::temp_directory_path() / "vantor-tovik" / "logs").string());
  Json c;
  c["env"] = state::app_env_name(env);
  c["apiBaseUrl"] = state::api_base_url();
  c["websiteUrl"] = state::website_url();
  c["updateBaseUrl"] = update_base_url(build_update_url(), env);
  c["versionChannel"] = state::version_channel();
  c["logDir"] = log_dir;
  return c;
}

Result<std::string> fetch_update_manifest(const std::string& url, const UpdateSettings& settings) {
  auto body = fetch_text(url, "fetch update manifest", settings.manifest_limit, settings.limits);
  if (!body) {
    auto text = failure_text(body.error(), "fetch update manifest", "read update manifest");
    if (body.error().stage == Stage::Chunk) text = "read update manifest: body too large";
    return fail(std::move(text));
  }
  return core::utf8_lossy(*body);
}

Result<fs::path> download_update_file(shell::Shell& shell, const std::string& url, const UpdateSettings& settings,
                                      VerifiedInstaller& verified, std::string_view public_key) {
  const std::string name = installer_file_name(url);
  fs::path folder;
  platform::UniqueFd dir;
  fs::path part;
  PartListing listed;
  platform::UniqueFd file;
  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::chrono::steady_clock::time_point start;

  // Status first; only then the folder and the file, so a refused download leaves nothing behind.
  auto head = [&](const net::ResponseHead& h) -> Result<void> {
    if (h.status < 200 || h.status > 299) return fail("download update: HTTP {}", net::http_status_text(h.status));
    total = h.length.value_or(0);
    auto base = settings.download_dir ? Result<fs::path>(*settings.download_dir) : platform::private_cache_dir();
    if (!base) return fail("create update temp dir: {}", base.error().text());
    folder = *base / kUpdateFolder;
    std::error_code ec;
    fs::create_directories(*base, ec);
    if (ec) return fail("create update temp dir: {}", ec.message());
    // Emptied and written through a descriptor of the real folder: a link put in its place is refused, and
    // nothing it leads to is touched.
    auto opened = platform::open_own_folder(folder, true);
    if (!opened) return fail("create update temp dir: {}", opened.error().text());
    dir = std::move(*opened);
    // What downloads of a crashed run left goes before this one adds its own.
    TRY(remove_leftovers(folder, false, dir.get()));
    auto& parts = active_parts();
    std::lock_guard lock(parts.mutex);
    const std::string part_name = fmt::format("{}.{}.part", name, random_suffix());
    const fs::path path = folder / part_name;
    int fd = ::openat(dir.get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("create update file: {}", platform::os_error_text(errno));
    file = platform::UniqueFd(fd);
    part = path;
    parts.paths.insert(part);
    listed.path = part;
    start = std::chrono::steady_clock::now();
    return {};
  };
  // The digest is taken from the bytes as they are written, so the file is not read again here; the hand-over
  // checks the file itself.
  Blake2b512 digest;
  auto chunk = [&](std::string_view data) -> Result<void> {
    TRY(write_all(file.get(), data));
    digest.update(data);
    transferred += data.size();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) elapsed = {};
    auto payload = progress_payload(transferred, total, elapsed);
    state::operations(shell)->progress(state::kUpdateDownloadOperation, url, payload);
    shell.emit(context::kUpdateDownloadProgressEvent, std::move(payload));
    return {};
  };

  auto outcome = [&]() -> Result<std::string> {
    auto key = TRY(updater_key(public_key));
    if (auto done = net::http_download(url, head, chunk, settings.limits); !done)
      return fail(failure_text(done.error(), "download update", "read update chunk"));
    // No fsync: the check is in memory and lost with a crash, and the hand-over checks the file again anyway.
    file = platform::UniqueFd();

    auto signature =
        fetch_text(signature_url(url), "download update signature", settings.signature_limit, settings.limits);
    if (!signature)
      return fail(failure_text(signature.error(), "download update signature", "download update signature"));
    auto checked = MinisignSignature::read(*signature, key);
    if (!checked) return fail("verify update signature: {}", checked.error().text());
    auto sum = digest.finish();
    if (!sum) return fail("verify update signature: {}", sum.error().text());
    if (auto ok = checked->verify_digest(*sum); !ok) return fail("verify update signature: {}", ok.error().text());
    return std::move(*signature);
  }();

  file = platform::UniqueFd();
  if (!outcome) {
    if (!part.empty()) ::unlinkat(dir.get(), part.filename().c_str(), 0);
    return std::unexpected(std::move(outcome.error()));
  }
  const fs::path final_path = folder / name;
  std::lock_guard lock(verified.mutex);
  if (::renameat(dir.get(), part.filename().c_str(), dir.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), part.filename().c_str(), 0);
    return fail("create update file: {}", platform::os_error_text(err));
  }
  verified.path = final_path;
  verified.signature = std::move(*outcome);
  return final_path;
}

Result<void> remove_update_download_leftovers(const UpdateSettings& settings) {
  if (settings.download_dir) return remove_leftovers(*settings.download_dir / kUpdateFolder, true);
  Result<void> removed;
  if (auto cache = platform::private_cache_dir()) removed = remove_leftovers(*cache / kUpdateFolder, true);
  // Earlier versions downloaded into the private temporary folder, which may live in memory. A link there is
  // removed as a link.
  if (auto temp = platform::private_temp_dir()) {
    std::error_code ec;
    fs::remove_all(*temp / kUpdateFolder, ec);
  }
  return removed;
}

namespace {

// The installer may be started: it is the one checked last, its signature still holds, and it is executable for us
// alone.
Result<void> ready_to_start(const std::string& path, VerifiedInstaller& verified, std::string_view public_key) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("update installer not found: {}", path);
  std::string signature;
  {
    std::lock_guard lock(verified.mutex);
    if (!verified.path || verified.path->string() != path) return fail("update installer not verified: {}", path);
    signature = verified.signature;
  }
  auto key = TRY(updater_key(public_key));
  if (auto ok = verify_minisign(path, signature, key); !ok)
    return fail("verify update signature: {}", ok.error().text());
  if (::chmod(path.c_str(), 0700) != 0) return fail("spawn update installer: {}", platform::os_error_text(errno));
  return {};
}

// The installer's own sentence in what it wrote to standard error: the text after "Tovik installer: " on the last
// line that holds it. What the archive around it wrote (its progress, with backspaces, on the same line; its own
// complaints, which name its options) is not the installer's and is never shown.
std::optional<std::string> installer_sentence(std::string_view output) {
  constexpr std::string_view kPrefix = "Tovik installer: ";
  std::optional<std::string> own;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    const std::size_t at = line.rfind(kPrefix);
    if (at == std::string_view::npos) continue;
    const std::string_view text = core::trim_white_space(line.substr(at + kPrefix.size()));
    if (!text.empty()) own = std::string(text);
  }
  return own;
}

// An installer made before the check existed refuses it as an unknown argument, having changed nothing.
bool refuses_the_check_as_unknown(const std::optional<std::string>& sentence, const platform::ExitStatus& status) {
  return status.code() == 2 && sentence && sentence->starts_with("unknown argument \"/CHECK\"");
}

// The room the installer needs to unpack itself, in KiB, as its archive's header states it ("Uncompressed size: N
// KB" in the first part of the file); none when the file does not say.
std::optional<std::uint64_t> unpacked_size_kb(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string head(64u << 10, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  constexpr std::string_view kLabel = "Uncompressed size: ";
  const std::size_t at = head.find(kLabel);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t kb = 0;
  std::size_t i = at + kLabel.size(), digits = 0;
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 15; ++i, ++digits)
    kb = kb * 10 + static_cast<std::uint64_t>(head[i] - '0');
  if (digits == 0 || head.compare(i, 3, " KB") != 0) return std::nullopt;
  return kb;
}

std::uint64_t whole_mb(std::uint64_t kb) { return (kb + 1023) / 1024; }

// Removes the check's own temporary folder, with whatever the installer left in it, however the check ends.
struct CheckFolder {
  fs::path path;
  CheckFolder() = default;
  CheckFolder(const CheckFolder&) = delete;
  CheckFolder& operator=(const CheckFolder&) = delete;
  ~CheckFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      log::warn("vantor_tovik_lib::update::commands", "the installer check's temporary folder was not removed",
                {{"folder", path}, {"error", ec.message()}});
  }
};

// Reads the descriptor to its end, or until the deadline; false when the deadline came first.
bool read_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() < (64u << 10)) out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the process behind pidfd has exited by the deadline.
bool exits_by(int pidfd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || left.count() <= 0) return false;
  }
}

}  // namespace

fs::path installer_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

Result<void> check_update_installer(const std::string& path, VerifiedInstaller& verified, std::string_view public_key,
                                    std::chrono::milliseconds limit) {
  TRY(ready_to_start(path, verified, public_key));
  // The installer unpacks itself into the temporary folder before any of its own checks run: what the archive
  // would refuse there is found here, in our words.
  const fs::path temp = installer_temp_folder();
  struct statvfs vfs {};
  const bool known = ::statvfs(temp.c_str(), &vfs) == 0;
  if (known && (vfs.f_flag & ST_NOEXEC) != 0)
    return fail(
        "the update cannot be installed: the temporary folder {} does not allow programs to run (set TMPDIR "
        "to a folder that does)",
        temp.string());
  if (auto need = unpacked_size_kb(path); need && known) {
    const std::uint64_t free_kb = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize / 1024;
    if (free_kb < *need)
      return fail(
          "the update cannot be installed: the installer needs {} MB in the temporary folder {} to unpack itself "
          "and {} MB are free (set TMPDIR to a folder with more room)",
          whole_mb(*need), temp.string(), free_kb / 1024);
  }
  // The check unpacks into a folder of its own there, removed afterwards with whatever the archive left in it.
  CheckFolder folder;
  {
    std::string pattern = (temp / "tovik-update-check.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(
          "the update cannot be installed: the temporary folder {} cannot be written to: {} (set TMPDIR to a "
          "folder that can)",
          temp.string(), platform::os_error_text(errno));
    folder.path = pattern;
  }

  platform::Command cmd(path);
  // In a group of its own, so that its end at the time limit takes what it started (its unpacking) with it.
  cmd.arg("/CHECK")
      .env("TMPDIR", folder.path.string())
      .stdin_stream(platform::Stdio::null())
      .stdout_stream(platform::Stdio::null())
      .stderr_stream(platform::Stdio::piped())
      .own_process_group()
      .kill_on_drop();
  auto child = platform::spawn(std::move(cmd));
  if (!child) return fail("spawn update installer: {}", child.error().text());
  auto err = child->take_stderr();
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Its output may end before it does: the wait for its exit has the same bound.
  if (!read_until(err.get(), output, deadline) || !exits_by(child->pidfd(), deadline)) {
    (void)child->kill();
    (void)child->wait();
    return fail("the update cannot be installed: its installer did not finish checking within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  auto status = child->wait();
  if (!status) return fail("the update cannot be installed: {}", status.error().text());
  if (status->success()) return {};
  output = core::utf8_lossy(output);
  // The text the installer writes is ours to show: a sentence, checked for UTF-8 above.
  const auto sentence = installer_sentence(output);
  if (refuses_the_check_as_unknown(sentence, *status)) {
    log::info("vantor_tovik_lib::update::commands", "the update's installer has no check; it is started without one",
              {{"installer", path}});
    return {};
  }
  if (sentence) return fail("the update cannot be installed: {}", *sentence);
  log::warn("vantor_tovik_lib::update::commands", "the update's installer check failed without a sentence",
            {{"installer", path}, {"status", status->text()}, {"output", output}});
  return fail("the update cannot be installed: its installer's check ended with {}", status->text());
}

namespace {

Result<platform::UniqueFd> open_installer_log_file() {
  auto dir = log::cached_log_dir();
  if (!dir) return fail("no log folder ({})", dir.error().text());
  if (auto made = log::create_log_dir(*dir); !made)
    return fail("the log folder {} cannot be made ({})", dir->string(), platform::os_error_text(made.error()));
  const fs::path file = *dir / kInstallerLogName;
  // One earlier run's output is kept beside it; the file does not grow past that.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
    const fs::path old = *dir / (std::string(kInstallerLogName) + ".old");
    (void)::rename(file.c_str(), old.c_str());
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("its log file {} cannot be written ({})", file.string(), platform::os_error_text(errno));
  return platform::UniqueFd(fd);
}

}  // namespace

platform::UniqueFd open_installer_log() {
  auto opened = open_installer_log_file();
  if (opened) return std::move(*opened);
  log::warn("vantor_tovik_lib::update::commands", "the update's installer writes to /dev/null",
            {{"error", opened.error().text()}});
  return {};
}

Result<void> launch_update_installer(const std::string& path, VerifiedInstaller& verified, std::string_view public_key,
                                     platform::UniqueFd output) {
  TRY(ready_to_start(path, verified, public_key));

  platform::Command cmd(path);
  cmd.args({"/UPDATE", "/P", "/R"}).own_process_group().stdin_stream(platform::Stdio::null());
  // Not our standard streams: nobody may read them any more (a pipe whose reader ended, a terminal that closed),
  // and a write there would end the installer after we have gone.
  if (output) {
    auto second = platform::duplicate_fd(output.get());
    if (!second) return fail("spawn update installer: {}", second.error().text());
    cmd.stdout_stream(platform::Stdio::file(std::move(*second)))
        .stderr_stream(platform::Stdio::file(std::move(output)));
  } else {
    cmd.stdout_stream(platform::Stdio::null()).stderr_stream(platform::Stdio::null());
  }
  auto child = platform::spawn(std::move(cmd));
  if (!child) return fail("spawn update installer: {}", child.error().text());
  // Not waited for: the spawner thread reaps it should it end while the application still runs.
  return {};
}

UpdateSettings update_settings(shell::Shell& shell) {
  if (auto s = shell.managed().get<UpdateSettings>()) return *s;
  return {};
}

std::shared_ptr<VerifiedInstaller> verified_installer(shell::Shell& shell) {
  if (auto v = shell.managed().get<VerifiedInstaller>()) return v;
  shell.managed().manage(std::make_shared<VerifiedInstaller>());
  return shell.managed().get<VerifiedInstaller>();
}

Result<Json> get_app_build_config_command(command::CommandCall&) { return app_build_config(); }

rt::Task<Result<Json>> fetch_update_manifest_command(command::CommandCall& call) {
  auto url = CO_TRY(call.args().get<std::string>("url"));
  auto settings = update_settings(*call.shell);
  auto body = co_await rt::run_blocking([&] { return fetch_update_manifest(url, settings); });
  co_return Json(CO_TRY(std::move(body)));
}

rt::Task<Result<Json>> download_update_file_command(command::CommandCall& call) {
  auto url = CO_TRY(call.args().get<std::string>("url"));
  auto& shell = *call.shell;
  auto settings = update_settings(shell);
  auto verified = verified_installer(shell);
  auto key = updater_pubkey(shell);
  // Kept for a page loaded again meanwhile (its web process ended): it shows the download and then its outcome.
  auto running = state::Operations::begin(state::operations(shell), state::kUpdateDownloadOperation, url);
  auto path = co_await rt::run_blocking([&] { return download_update_file(shell, url, settings, *verified, key); });
  if (!path) {
    running.end(std::unexpected(path.error()));
    co_return std::unexpected(std::move(path.error()));
  }
  Json answer;
  answer["filePath"] = core::utf8_lossy(path->string());
  running.end(answer);
  co_return answer;
}

rt::Task<Result<Json>> quit_and_install_update_command(command::CommandCall& call) {
  auto path = CO_TRY(call.args().get<std::string>("path"));
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  auto& shell = *call.shell;
  auto verified = verified_installer(shell);
  auto key = updater_pubkey(shell);
  // Everything that can be known to fail is found while the application still runs in full.
  const auto limit = update_settings(shell).installer_check_limit;
  auto checked = co_await rt::run_blocking([&] { return check_update_installer(path, *verified, key, limit); });
  CO_TRY(std::move(checked));
  auto output = open_installer_log();
  co_await gateway::stop_all_children(shell, std::move(state));
  auto launched =
      co_await rt::run_blocking([&] { return launch_update_installer(path, *verified, key, std::move(output)); });
  CO_TRY(std::move(launched));
  exit_for_installer(update_settings(shell).log_flush_limit);
}

rt::Task<Result<Json>> restart_app_command(command::CommandCall& call) {
  auto state = CO_TRY(call.args().state<state::AppState>(*call.shell, "state"));
  co_await gateway::stop_all_children(*call.shell, std::move(state));
  call.shell->restart();
  co_return Json(nullptr);
}

}  // namespace tovik::update

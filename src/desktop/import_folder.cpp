#include "desktop/import_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/base64.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;

// The system's text of the failure, with its number: "Permission denied (os error 13)".
std::string reason(int err) { return platform::os_error_text(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Reads exactly the file's content, which fstat said is `size` bytes; a file that grew since is cut off at
// limit + 1 bytes, which the caller refuses as too large.
Result<std::string> read_content(int fd, const std::string& shown, std::uint64_t size, std::uint64_t limit) {
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read import file {}: {}", shown, reason(errno));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    if (content.size() > limit) break;
  }
  return content;
}

Result<void> walk(const fs::path& dir, const std::string& relative_dir, std::vector<ImportFolderFile>& files,
                  std::uint64_t& total, const ImportLimits& limits) {
  platform::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return fail("read import folder {}: {}", dir.string(), reason(errno));
  DirHandle listing(::fdopendir(dfd.get()));
  if (!listing) return fail("read import folder {}: {}", dir.string(), reason(errno));
  (void)dfd.release();  // the listing owns the descriptor now

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return fail("read import folder entry: {}", reason(errno));
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat st {};
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("read import folder entry: {}", reason(errno));
    }
    const fs::path path = dir / name;
    const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      TRY(walk(path, relative, files, total, limits));
      continue;
    }
    // Links, pipes, sockets and devices are passed over.
    if (!S_ISREG(st.st_mode) || !is_import_file_name(name)) continue;
    if (files.size() >= limits.max_files) return fail("import_folder_file_limit_exceeded");

    const std::string shown = path.string();
    platform::UniqueFd fd(
        ::openat(::dirfd(listing.get()), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail("read import file {}: {}", shown, reason(errno));
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail("read import file {}: {}", shown, reason(errno));
    if (!S_ISREG(opened.st_mode)) continue;  // replaced by something else since it was listed
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > limits.max_file_bytes) return fail("import_folder_file_too_large:{}", shown);
    auto content = TRY(read_content(fd.get(), shown, size, limits.max_file_bytes));
    if (content.size() > limits.max_file_bytes) return fail("import_folder_file_too_large:{}", shown);
    total += content.size();
    if (total > limits.max_total_bytes) return fail("import_folder_total_size_exceeded");
    files.push_back({core::utf8_lossy(relative), core::base64_encode(content), content.size()});
  }
}

}  // namespace

bool is_import_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "txt" || ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp" ||
         ext == "xlsx";
}

Result<void> read_import_folder_files(const fs::path& root, const fs::path& dir, std::vector<ImportFolderFile>& files,
                                      std::uint64_t& total, const ImportLimits& limits) {
  std::string relative;
  if (dir != root) {
    const auto rel = dir.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return fail("relative import path: prefix not found");
    relative = rel.generic_string();
  }
  return walk(dir, relative, files, total, limits);
}

Result<std::vector<ImportFolderFile>> read_sales_agent_import_folder(const fs::path& path, const ImportLimits& limits) {
  struct ::stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("import_folder_not_found");
  std::vector<ImportFolderFile> files;
  std::uint64_t total = 0;
  TRY(read_import_folder_files(path, path, files, total, limits));
  for (const auto& f : files) {
    if (f.relative_path.ends_with(".xlsx")) return files;
  }
  return fail("missing_products_workbook");
}

namespace {

// The answer of the command: the files as the page reads them.
Result<nlohmann::ordered_json> import_folder_answer(const std::filesystem::path& path) {
  auto files = TRY(read_sales_agent_import_folder(path));
  auto answer = nlohmann::ordered_json::array();
  for (auto& f : files) {
    nlohmann::ordered_json record;
    record["relativePath"] = std::move(f.relative_path);
    record["base64"] = std::move(f.base64);
    record["size"] = f.size;
    answer.push_back(std::move(record));
  }
  return answer;
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> read_sales_agent_import_folder_command(command::CommandCall& call) {
  const auto path = CO_TRY(call.args().get<std::string>("path"));
  // Up to 80 MiB read, encoded and put into the answer: on the blocking pool, so that no window waits for it.
  // A plain pointer into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
  const std::string* p = &path;
  auto answer = co_await rt::run_blocking([p] { return import_folder_answer(*p); });
  co_return answer;
}

}  // namespace tovik::desktop

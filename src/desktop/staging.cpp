#include "desktop/staging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/file_copy.h"
#include "platform/file_read.h"
#include "platform/known_folders.h"
#include "platform/private_dirs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOctetStream = "application/octet-stream";
// The user's attachments are readable by the user alone, in folders made 0700.
constexpr mode_t kStagedFileMode = 0600;

struct MimeRow {
  std::string_view key;
  std::string_view value;
};

// Extension (lower case) -> MIME type.
constexpr std::array<MimeRow, 24> kMimeByExtension = {{
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"json", "application/json"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// MIME type (exact, case-sensitive) -> extension of a staged copy whose name has none.
constexpr std::array<MimeRow, 10> kExtensionByMime = {{
    {"text/csv", ".csv"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"text/plain", ".txt"},
    {"image/svg+xml", ".svg"},
    {"text/markdown", ".md"},
    {"application/pdf", ".pdf"},
    {"application/json", ".json"},
}};

// The last component of a path that names something: empty and "." components are skipped; a path that ends in
// ".." (or names only its root or ".") has none.
std::optional<std::string_view> last_component(std::string_view path, std::string_view separators) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of(separators, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text for a path whose bytes may not all be UTF-8: each ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The continuation bytes a lead byte needs, and the range its first continuation byte must fall in (which
    // rules out overlong forms, surrogates and code points past U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) out.append(s.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

std::unexpected<Error> out_of_memory(std::string_view step) {
  return fail("{}: {}", step, platform::os_error_text(ENOMEM));
}

Result<void> write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new file whole. The name is fresh and not yet known to anyone, so a failed write removes what it
// left rather than leave a partial copy in a folder that nothing ever empties.
Result<void> write_new_file(const fs::path& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, kStagedFileMode);
  if (fd < 0) return fail(platform::os_error_text(errno));
  Result<void> written = write_all_bytes(fd, content);
  if (::close(fd) != 0 && written) written = fail(platform::os_error_text(errno));
  if (!written) ::unlink(target.c_str());
  return written;
}

// The roaming data folder. $HOME may be relative; the chat prompt needs an absolute path to write as a file URL.
Result<fs::path> absolute_roaming_dir() {
  fs::path roaming = TRY(platform::roaming_data_dir());
  std::error_code ec;
  fs::path absolute = fs::absolute(roaming, ec);
  return ec ? roaming : absolute;
}

// A fresh id in the user's roaming data folder (none when that folder cannot be found).
Result<StagingTarget> fresh_target() {
  StagingTarget target;
  target.id = TRY(core::new_uuid_v4());
  if (auto dir = absolute_roaming_dir()) target.roaming_dir = std::move(*dir);
  return target;
}

// The staged file's path, its folder made.
Result<fs::path> target_path(const StagingTarget& target, std::string_view extension) {
  if (!target.roaming_dir) return fail("resolve app data dir: unknown path");
  const fs::path folder = *target.roaming_dir / "media" / "outbound";
  if (auto made = platform::create_private_dirs(folder); !made)
    return fail("create media dir: {}", platform::os_error_text(made.error()));
  return folder / (target.id + std::string(extension));
}

bool wants_preview(std::string_view mime_type, std::uint64_t size) {
  return mime_type.starts_with("image/") && size <= kPreviewLimit;
}

// The first `size` bytes of an open file, or the errno of the read that failed.
std::expected<std::string, int> read_back(int fd, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<std::string_view> last_path_component(std::string_view path) { return last_component(path, "/"); }

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = last_component(path, "\\/");
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string_view mime_for_extension(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext || ext->empty()) return kOctetStream;
  const std::string key = ascii_lowercase(*ext);
  for (const auto& row : kMimeByExtension) {
    if (row.key == key) return row.value;
  }
  return kOctetStream;
}

std::string staged_extension(std::string_view file_name, std::string_view mime_type) {
  if (auto ext = path_extension(file_name)) return fmt::format(".{}", *ext);
  for (const auto& row : kExtensionByMime) {
    if (row.key == mime_type) return std::string(row.value);
  }
  return {};
}

Result<fs::path> outbound_dir() { return TRY(absolute_roaming_dir()) / "media" / "outbound"; }

Result<StagedFile> stage_bytes(const StagingTarget& target, std::string file_name, std::string mime_type,
                               std::string_view content) {
  const fs::path path = TRY(target_path(target, staged_extension(file_name, mime_type)));

  // Made before the write, so that running out of memory here leaves no file behind.
  std::optional<std::string> preview;
  if (wants_preview(mime_type, content.size())) preview = core::data_url(mime_type, content);

  if (auto written = write_new_file(path, content); !written)
    return fail("write staged file: {}", written.error().text());

  return StagedFile{
      .id = target.id,
      .file_name = std::move(file_name),
      .mime_type = std::move(mime_type),
      .file_size = content.size(),
      .staged_path = lossy_utf8(path.native()),
      .preview = std::move(preview),
  };
}

Result<StagedFile> stage_stream(const StagingTarget& target, std::string file_name, std::string mime_type, int source) {
  const fs::path path = TRY(target_path(target, staged_extension(file_name, mime_type)));
  platform::UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, kStagedFileMode));
  if (!out) return fail("write staged file: {}", platform::os_error_text(errno));

  // The name is fresh and known to no one yet: a copy that fails part way is removed rather than left in a
  // folder that nothing ever empties.
  const auto discard = [&](Error error) -> Result<StagedFile> {
    out.reset();
    ::unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  auto copied = platform::copy_file_contents(source, out.get());
  if (!copied) {
    const bool read = copied.error().side == platform::FileCopyFailure::Side::Read;
    return discard(Error::format("{}: {}", read ? "read file" : "write staged file",
                                 platform::os_error_text(copied.error().os_error)));
  }

  // The preview shows what was staged: it is read back from the copy.
  std::optional<std::string> preview;
  if (wants_preview(mime_type, *copied)) {
    try {
      auto content = read_back(out.get(), *copied);
      if (!content) return discard(Error::format("read file: {}", platform::os_error_text(content.error())));
      preview = core::data_url(mime_type, *content);
    } catch (const std::bad_alloc&) {
      return discard(out_of_memory("read file").error());
    }
  }
  if (::close(out.release()) != 0)
    return discard(Error::format("write staged file: {}", platform::os_error_text(errno)));

  return StagedFile{
      .id = target.id,
      .file_name = std::move(file_name),
      .mime_type = std::move(mime_type),
      .file_size = *copied,
      .staged_path = lossy_utf8(path.native()),
      .preview = std::move(preview),
  };
}

Result<StagedFile> staged_media_path(std::string file_name, std::string mime_type, std::string_view content) {
  return stage_bytes(TRY(fresh_target()), std::move(file_name), std::move(mime_type), content);
}

Result<platform::UniqueFd> open_regular_file(const std::string& path) {
  auto fd = platform::open_for_read(path, {.regular_file_only = true});
  if (fd) return std::move(*fd);
  switch (fd.error().fault) {
    case platform::FileReadFailure::Fault::NotRegularFile:
      return fail("not a file: {}", path);
    case platform::FileReadFailure::Fault::OutOfMemory:
      return out_of_memory("read file");
    case platform::FileReadFailure::Fault::Os:
      break;
  }
  return fail("read file: {}", platform::os_error_text(fd.error().os_error));
}

Result<StagedFile> stage_file_buffer(const StageFileBufferInput& input) {
  std::string content;
  try {
    auto decoded = core::base64_decode(input.base64);
    if (!decoded) return fail("decode file: {}", decoded.error().text());
    content = std::move(*decoded);
  } catch (const std::bad_alloc&) {
    return out_of_memory("decode file");
  }
  return staged_media_path(input.file_name, input.mime_type, content);
}

Result<StagedFile> stage_file_path(const StageFilePathInput& input) {
  const std::string& path = input.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("inspect file path: {}", platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file: {}", path);
  auto name = last_component(path, "/");
  if (!name || !core::valid_utf8(*name)) return fail("file name is not UTF-8: {}", path);
  std::string mime_type(mime_for_extension(path));
  const platform::UniqueFd source = TRY(open_regular_file(path));
  return stage_stream(TRY(fresh_target()), std::string(*name), std::move(mime_type), source.get());
}

}  // namespace tovik::desktop

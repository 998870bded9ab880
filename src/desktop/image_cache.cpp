/*
 * Keeps the market-agent images in one folder tree: uploads named by the hash of their content,
 * generated images sorted by feature and by the date in the task id. The savers build a target
 * name from cleaned parts, write or move the image there whole, and answer its path; generated
 * images also get a thumbnail at once. Deleting works the other way round: it resolves the path,
 * insists that it lies under the root, removes the image with its thumbnails, and then the date
 * folder if that is left empty. The folder names made on saving and the test used on deleting must
 * agree.
 */
#include "desktop/image_cache.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/files.h"
#include "desktop/staging.h"
#include "desktop/thumbnails.h"
#include "platform/process.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vantor_tovik_lib::commands";

struct FeatureRow {
  std::string_view feature;
  std::string_view folder;
};
// The only way from a feature to a folder. A feature that is not listed is refused before its text
// can become part of a path or a file name, so a new one needs a row here.
constexpr std::array<FeatureRow, 8> kFeatureFolders = {{
    {"home", "home"},
    {"cutout", "tools/cutout"},
    {"resize", "tools/resize"},
    {"enhance", "tools/enhance"},
    {"idphoto", "tools/id-photo"},
    {"outpaint", "tools/outpaint"},
    {"productset", "product-set"},
    {"longdetail", "product-long-detail"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// True for an empty string as well.
bool blank(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

// Bytes outside A to Z stay as they are, so UTF-8 text is not damaged and the locale plays no
// part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The extension of a name: after its last dot unless that dot is the first character; "" for a trailing dot.
std::optional<std::string_view> name_extension(std::string_view name) {
  // "a.tar.gz" gives "gz", ".png" gives none, and "a." gives an empty extension, which callers
  // treat differently from none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Two lower-case digits per byte, so the result has a fixed length of 64 characters and can serve
// as a file name.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  for (auto b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string path_text(const fs::path& p) { return p.generic_string(); }

// Writes a whole file through a fresh temporary sibling and a rename: the name never holds a part.
Result<void> write_whole(const fs::path& target, std::string_view bytes, std::string_view step) {
  if (auto written = write_file_atomically(target, bytes); !written)
    return fail("{}: {}", step, platform::os_error_text(written.error()));
  return {};
}

// Creates the folder on demand; one that already exists is no error.
Result<fs::path> market_agent_image_dir(std::string_view kind) {
  const fs::path dir = market_agent_image_root() / std::string(kind);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create {} dir: {}", kind, platform::os_error_text(ec.value()));
  return dir;
}

Result<fs::path> generated_task_dir(std::string_view feature, std::string_view task_id) {
  const fs::path generated = TRY(market_agent_image_dir("generated"));
  const auto folder = feature_folder(feature);
  if (!folder) return fail("unknown market-agent feature: {}", feature);
  // For example "cutout" with a task id holding 20240131 gives generated/tools/cutout/2024-01-31.
  const fs::path dir = generated / *folder / date_folder_name(task_digits(task_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create generated task dir: {}", platform::os_error_text(ec.value()));
  return dir;
}

// A failure is only logged: the image is already saved, and the save must not fail because of its
// thumbnail.
void pregenerate_thumbnail(const fs::path& saved) {
  auto built = build_thumbnail(saved.string(), kDefaultThumbnailEdge);
  if (!built)
    log::warn(kLogTarget, "pre-generate thumbnail failed", {{"error", built.error().text()}, {"path", saved.string()}});
}

// Whether `inner` is `outer` or lies below it, component by component (both canonical).
bool inside(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps "/cache-old" from counting as inside "/cache".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Removes a folder only if it lies below the generated root, has a date folder's name and is
// empty. Failing one of these tests is not an error, since callers pass whatever folder the image
// was in, the uploads folder included.
Result<void> prune_generated_date_dirs(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  const fs::path generated = market_agent_image_root() / "generated";
  if (!fs::exists(generated, ec)) return {};
  // Both sides are made canonical before they are compared, so links and ".." cannot make a folder
  // look as if it were inside.
  const fs::path root = fs::canonical(generated, ec);
  if (ec) return fail("resolve generated root: {}", platform::os_error_text(ec.value()));
  const fs::path dir = fs::canonical(folder, ec);
  if (ec) return fail("resolve generated date dir: {}", platform::os_error_text(ec.value()));
  if (dir == root || !inside(dir, root)) return {};
  const std::string name = dir.filename().string();
  // The name test spares the feature folders: "home" may be empty too, but it stays.
  if (!core::valid_utf8(name) || !is_date_folder_name(name)) return {};
  auto it = fs::directory_iterator(dir, ec);
  if (ec) return fail("read generated date dir: {}", platform::os_error_text(ec.value()));
  if (it != fs::directory_iterator()) return {};
  // rmdir refuses a folder with content, so an image saved after the emptiness check is not lost.
  // That refusal, or finding the folder already gone, counts as success.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return fail("remove generated date dir: {}", platform::os_error_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> feature_folder(std::string_view feature) {
  for (const auto& row : kFeatureFolders)
    if (row.feature == feature) return fs::path(std::string(row.folder));
  return std::nullopt;
}

// "task-2024-01-31" gives "20240131". An id without digits gives fourteen zeros, so its images
// land in "0000-00-00" rather than "unknown-date".
std::string task_digits(std::string_view task_id) {
  std::string out;
  for (char c : task_id)
    if (c >= '0' && c <= '9') out += c;
  return out.empty() ? std::string("00000000000000") : out;
}

// Expects digits only, as task_digits gives them. Fewer than eight cannot hold a date, digits
// after the eighth are ignored, and the calendar is not checked: "99999999" gives "9999-99-99".
std::string date_folder_name(std::string_view digits) {
  if (digits.size() < 8) return "unknown-date";
  return fmt::format("{}-{}-{}", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2));
}

// Has to accept whatever date_folder_name can make from digits; a form missing here would leave
// its empty folders behind.
bool is_date_folder_name(std::string_view name) {
  if (name == "unknown-date") return true;
  if (name.size() != 10) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

std::string sanitize_upload_name(std::string_view file_name) {
  // A drive prefix ("C:") is not part of any component.
  if (file_name.size() >= 2 && file_name[1] == ':' &&
      ((file_name[0] >= 'A' && file_name[0] <= 'Z') || (file_name[0] >= 'a' && file_name[0] <= 'z')))
    file_name.remove_prefix(2);
  // Keeps the last usable component, with both slashes as separators on any platform:
  // "C:\pics\a.png" gives "a.png". The result holds no separator, so joined to a folder it names
  // something directly in it.
  std::string_view last;
  std::size_t i = 0;
  while (i <= file_name.size()) {
    std::size_t end = file_name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = file_name.size();
    const std::string_view part = file_name.substr(i, end - i);
    // A ".." drops the name kept so far and does not go back to the one before: "a/b/.." ends as
    // "image.bin", not "a". A trailing slash changes nothing: "pics/" gives "pics".
    if (!part.empty() && part != "." && part != "..") last = part;
    else if (part == "..") last = {};
    i = end + 1;
  }
  if (last.empty() || blank(last)) return "image.bin";
  return std::string(last);
}

std::string generated_file_name(std::string_view feature, std::string_view task_id, std::uint32_t index,
                                std::string_view fallback_extension, const std::optional<std::string>& file_name) {
  // A given name keeps its own extension, even one that differs from the fallback: "cover" becomes
  // "cover.webp" with a webp fallback, while "cover.png" stays.
  if (file_name) {
    std::string name = sanitize_upload_name(*file_name);
    if (!name_extension(name)) name += fmt::format(".{}", fallback_extension);
    return name;
  }
  // Feature "home", task "t-20240131" and index 3 give "home_20240131_03.png". The index has at
  // least two digits, and more from 100 on.
  return fmt::format("{}_{}_{:02}.{}", feature, task_digits(task_id), index, fallback_extension);
}

// "create uploads dir: ", "write upload: ".
Result<std::string> save_market_agent_upload(const std::string& file_name, const std::vector<std::uint8_t>& data) {
  const fs::path dir = TRY(market_agent_image_dir("uploads"));
  const std::string name = sanitize_upload_name(file_name);
  const auto ext = name_extension(name);
  // The extension is part of the stored name, so equal bytes uploaded as "a.png" and "a.jpg" are
  // kept as two files.
  const std::string suffix = (!ext || blank(*ext)) ? std::string(".bin") : fmt::format(".{}", *ext);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const fs::path target = dir / (sha256_hex(bytes) + suffix);
  // Equal content is stored once; a name in this folder only ever holds the whole content of its hash.
  struct stat st {};
  // The existing file is not read or compared again; the hash in its name vouches for it.
  if (::lstat(target.c_str(), &st) == 0) return path_text(target);
  TRY(write_whole(target, bytes, "write upload"));
  return path_text(target);
}

// "create generated dir: ", "unknown market-agent feature: ", "create generated task dir: ",
// "read generated source: ", "write generated: ".
Result<std::string> save_market_agent_generated(const std::string& feature, const std::string& task_id,
                                                std::uint32_t index, const std::string& src_path,
                                                const std::optional<std::string>& file_name) {
  const fs::path dir = TRY(generated_task_dir(feature, task_id));
  const auto src_name = last_path_component(src_path);
  const auto src_ext = src_name ? name_extension(*src_name) : std::nullopt;
  const std::string lower = src_ext ? ascii_lower(*src_ext) : std::string();
  // Taken from the source's name, not its content: "PHOTO.JPEG" gives "jpg", and an unknown or
  // missing extension gives "png". The bytes are not converted.
  const std::string_view fallback = (lower == "jpg" || lower == "jpeg") ? "jpg" : lower == "webp" ? "webp" : "png";
  const fs::path target = dir / generated_file_name(feature, task_id, index, fallback, file_name);

  // Only a regular file moves: a folder renamed into the cache would take everything in it along.
  struct stat st {};
  if (::stat(src_path.c_str(), &st) != 0) return fail("read generated source: {}", platform::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("read generated source: {}", platform::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("read generated source: {}", platform::os_error_text(EINVAL));
  struct stat lst {};
  // Renaming a link would put the link into the cache instead of the image. Copying reads the file
  // it points to, and the unlink afterwards removes just the link.
  const bool is_link = ::lstat(src_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);

  // A rename on one volume; a link, or a move across volumes, goes the copy road.
  if (is_link || ::rename(src_path.c_str(), target.c_str()) != 0) {
    // Any failed rename comes here, whatever its cause; if the target cannot be written at all,
    // write_whole reports why.
    auto bytes = read_regular_file(src_path);
    if (!bytes) return fail("read generated source: {}", bytes.error().text());
    // The source is removed only after the copy is whole under its final name, so a failed write
    // leaves the original. The result of the removal is ignored, because the image has been saved
    // by then.
    TRY(write_whole(target, *bytes, "write generated"));
    ::unlink(src_path.c_str());
  }
  pregenerate_thumbnail(target);
  return path_text(target);
}

// "invalid data url", "decode data url: ", then the task folder's texts, "write rendered image: ".
Result<std::string> save_market_agent_generated_data_url(const std::string& feature, const std::string& task_id,
                                                         const std::string& file_name, const std::string& data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string::npos) return fail("invalid data url");
  std::string_view header = std::string_view(data_url).substr(0, comma);
  // The marker may stand anywhere before the comma, so parameters between the type and ";base64"
  // are accepted.
  if (!header.starts_with("data:") || header.find(";base64") == std::string_view::npos) return fail("invalid data url");
  while (header.starts_with("data:")) header.remove_prefix(5);
  // "data:image/jpeg;base64" leaves "image/jpeg". The check above guarantees a semicolon.
  const std::string_view mime = header.substr(0, header.find(';'));
  // Decoded before the task folder is made, so bad data leaves no empty folder behind. Whitespace
  // around the data is tolerated.
  auto bytes = core::base64_decode(trim(std::string_view(data_url).substr(comma + 1)));
  if (!bytes) return fail("decode data url: {}", bytes.error().text());

  const fs::path dir = TRY(generated_task_dir(feature, task_id));
  const std::string lower = ascii_lower(trim(mime));
  // The type only has to contain the word, so "image/jpg" works as well as "image/jpeg". An empty
  // or unknown type gives "png".
  const std::string_view fallback = (lower.find("jpeg") != std::string::npos || lower.find("jpg") != std::string::npos)
                                        ? "jpg"
                                    : lower.find("webp") != std::string::npos ? "webp"
                                                                              : "png";
  // The file name is always given here, so the index of 1 does not show in the result.
  const fs::path target = dir / generated_file_name(feature, task_id, 1, fallback, file_name);
  TRY(write_whole(target, *bytes, "write rendered image"));
  pregenerate_thumbnail(target);
  return path_text(target);
}

// "create market-agent image root: ", "resolve market-agent image root: ", "resolve image path: ",
// "image path is outside market-agent cache", "image path is a directory", "delete image: ", "delete thumbnail: ",
// "resolve image parent: ", then the pruning's texts.
Result<void> delete_market_agent_image(const std::string& path) {
  const fs::path root_dir = market_agent_image_root();
  std::error_code ec;
  // The root is created if needed because canonical fails on a path that does not exist.
  fs::create_directories(root_dir, ec);
  if (ec) return fail("create market-agent image root: {}", platform::os_error_text(ec.value()));
  const fs::path root = fs::canonical(root_dir, ec);
  if (ec) return fail("resolve market-agent image root: {}", platform::os_error_text(ec.value()));

  struct stat st {};
  // stat follows links, so a dangling link is handled as a missing image further down.
  if (::stat(path.c_str(), &st) == 0) {
    const fs::path image = fs::canonical(path, ec);
    if (ec) return fail("resolve image path: {}", platform::os_error_text(ec.value()));
    // Tested on the resolved path, so neither ".." nor a link in the cache that points elsewhere
    // can lead the deletion out of it.
    if (!inside(image, root)) return fail("image path is outside market-agent cache");
    // This also catches the root itself, which counts as inside.
    if (S_ISDIR(st.st_mode)) return fail("image path is a directory");
    // The entries' key needs the file's metadata: taken before the file goes.
    const auto thumbnails = image_thumbnail_paths(path);
    // Removes the resolved file, not a link that was given for it. If it vanished in the meantime,
    // its thumbnails are still cleared.
    if (::unlink(image.c_str()) != 0 && errno != ENOENT)
      return fail("delete image: {}", platform::os_error_text(errno));
    // The first thumbnail that cannot be removed ends the call with an error, although the image
    // is already deleted.
    for (const auto& thumbnail : thumbnails) {
      if (::unlink(thumbnail.c_str()) != 0 && errno != ENOENT)
        return fail("delete thumbnail: {}", platform::os_error_text(errno));
    }
    return prune_generated_date_dirs(image.parent_path());
  }

  // Nothing there: the nearest existing folder above must lie inside the root; nothing is deleted.
  fs::path up = fs::path(path).parent_path();
  // Climbs one folder at a time; the filesystem's root is its own parent, which ends the loop.
  while (!up.empty() && !fs::exists(up, ec)) {
    if (up == up.parent_path()) break;
    up = up.parent_path();
  }
  // A bare file name has no parent folder to test, so it is refused here.
  if (up.empty() || !fs::exists(up, ec)) return fail("image path is outside market-agent cache");
  const fs::path parent = fs::canonical(up, ec);
  if (ec) return fail("resolve image parent: {}", platform::os_error_text(ec.value()));
  if (!inside(parent, root)) return fail("image path is outside market-agent cache");
  // Passes the image's own folder, not the one found by climbing. If it still exists and is empty,
  // a repeated delete clears it; if it is gone, the pruning returns at once.
  return prune_generated_date_dirs(fs::path(path).parent_path());
}

}  // namespace tovik::desktop

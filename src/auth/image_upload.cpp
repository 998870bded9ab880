#include "auth/image_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/json_record.h"
#include "core/text.h"
#include "state/app_state.h"
#include "state/environment.h"

namespace tovik::auth {
namespace {

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array kMimeTable = {
    MimeRow{"jpg", "image/jpeg"},      MimeRow{"jpeg", "image/jpeg"},     MimeRow{"png", "image/png"},
    MimeRow{"gif", "image/gif"},       MimeRow{"bmp", "image/bmp"},       MimeRow{"svg", "image/svg+xml"},
    MimeRow{"webp", "image/webp"},     MimeRow{"mp4", "video/mp4"},       MimeRow{"m4v", "video/mp4"},
    MimeRow{"mov", "video/quicktime"}, MimeRow{"avi", "video/x-msvideo"}, MimeRow{"mkv", "video/x-matroska"},
    MimeRow{"webm", "video/webm"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

// An open file and its size; closes the file when dropped.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  OpenFile() = default;
  OpenFile(int f, std::uint64_t s) : fd(f), size(s) {}
  OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the file for reading; the system's error text when it cannot be read. The open never waits: a FIFO
// (which would wait for a writer that may never come, holding a pool thread) or a device is refused once open,
// and a regular file gets its blocking mode back.
std::expected<OpenFile, std::string> open_for_upload(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  OpenFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

struct SendOutcome {
  AuthResult<HttpResponse> response;
  bool head_received = false;
};

}  // namespace

std::string_view upload_mime_for_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kMimeTable) {
    if (row.extension == ext) return row.type;
  }
  return kOctetStream;
}

std::string upload_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !core::valid_utf8(name)) return "file";
  return name;
}

std::string upload_body_excerpt(std::string_view body) {
  constexpr std::size_t kLimit = 200;
  if (body.size() <= kLimit) return std::string(body);
  std::size_t end = kLimit;
  // Back off to the start of a character: never end on a UTF-8 continuation byte.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end));
}

rt::Task<Result<std::string>> upload_image(std::filesystem::path staged_path, std::optional<std::string> token,
                                           std::shared_ptr<const HttpClient> client) {
  if (!client) {
    auto shared = backend_api_client();
    if (!shared) co_return fail("request: {}", shared.error().text());
    client = std::move(*shared);
  }

  const std::filesystem::path* where = &staged_path;
  auto opened = co_await rt::run_blocking([where] { return open_for_upload(*where); });
  if (!opened) co_return fail("read file: {}", opened.error());

  HttpRequest request;
  request.method = "POST";
  request.url = state::api_base_url() + std::string(kUploadImageRoute);
  request.headers = default_api_headers({});
  if (token) request.headers.emplace_back("Authorization", *token);
  const std::string file_name = upload_file_name(staged_path);
  request.multipart =
      MultipartFile{"file", file_name, std::string(upload_mime_for_extension(file_name)), opened->fd, opened->size};

  // Plain pointers into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
  const HttpClient* sender = client.get();
  const HttpRequest* sent = &request;
  auto outcome = co_await rt::run_blocking([sender, sent] {
    SendOutcome out{AuthResult<HttpResponse>(HttpResponse{}), false};
    out.response = sender->send(*sent, &out.head_received);
    return out;
  });
  if (!outcome.response) {
    const auto& error = outcome.response.error();
    const std::string& what = error.kind() == AuthError::Kind::Network ? error.detail() : error.text();
    co_return fail("{}: {}", outcome.head_received ? "read body" : "request", what);
  }

  const HttpResponse& reply = *outcome.response;
  const std::string text = utf8_lossy(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    co_return fail("upload failed {}: {}", http_status_text(reply.status), upload_body_excerpt(text));
  }
  auto parsed = json::read_json<nlohmann::ordered_json>(text);
  if (!parsed) co_return fail("parse json: {}", parsed.error().text());

  const nlohmann::ordered_json& body = *parsed;
  const auto member = [&body](std::string_view key) -> const nlohmann::ordered_json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const auto* code = member("code");
  if (code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "1") {
    const auto* info = member("info");
    if (info != nullptr && info->is_object()) {
      auto path = info->find("filePath");
      if (path != info->end() && path->is_string()) co_return path->get<std::string>();
    }
    co_return fail("missing info.filePath in response");
  }
  const auto* message = member("message");
  co_return fail("upload error: {}",
                 message != nullptr && message->is_string() ? message->get_ref<const std::string&>() : "unknown");
}

rt::Task<Result<nlohmann::ordered_json>> tovik_api_upload_image_command(command::CommandCall& call) {
  const auto args = call.args();
  auto staged = CO_TRY(args.get<std::string>("stagedPath"));
  auto state = CO_TRY(args.state<state::AppState>(*call.shell, "state"));

  std::optional<std::string> token;
  {
    auto user = co_await state->current_user.read();
    if (*user) token = (*user)->token;
  }
  auto upload = upload_image(std::filesystem::path(std::move(staged)), std::move(token));
  auto stored = co_await std::move(upload);
  std::string path = CO_TRY(std::move(stored));
  co_return nlohmann::ordered_json(std::move(path));
}

}  // namespace tovik::auth

#include "auth/api_server_key.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file_read.h"

namespace tovik::auth {
namespace {

constexpr std::string_view kTarget = "vantor_tovik_lib::auth::api_server_key";
constexpr std::string_view kKeyName = "API_SERVER_KEY";

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

std::string_view trim_start(std::string_view s) {
  auto t = trim(s);
  return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::filesystem::path dotenv_path(const std::filesystem::path& home) { return home / ".env"; }

// The file as text, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto text = platform::read_whole_file(p);
  if (!text || !core::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string api_key_from_dotenv(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != kKeyName) continue;
    auto value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = trim(value.substr(1, value.size() - 2));
    if (!value.empty()) return std::string(value);
  }
  return {};
}

std::string rewrite_dotenv(std::string_view text, std::string_view key) {
  std::string out;
  bool replaced = false;
  const std::string key_line = fmt::format("{}={}\n", kKeyName, key);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);  // with terminator
    text.remove_prefix(line.size());
    std::string_view probe = trim_start(line);
    while (probe.starts_with("export ")) probe = trim_start(probe.substr(7));
    if (probe.starts_with("API_SERVER_KEY=")) {
      out += key_line;
      replaced = true;
    } else {
      out += line;
    }
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += key_line;
  }
  return out;
}

Result<std::string> generate_api_key() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read the system's random source: {}", std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex;
}

Result<ResolvedApiKey> resolve_api_server_key(const std::filesystem::path& home) {
  ResolvedApiKey r;
  if (auto env = core::utf8_env("API_SERVER_KEY"); env && !trim(*env).empty()) {
    r = {std::string(trim(*env)), "process_env"};
  } else if (auto text = read_text(dotenv_path(home)); text && !api_key_from_dotenv(*text).empty()) {
    r = {api_key_from_dotenv(*text), "user_dotenv"};
  } else {
    r = {TRY(generate_api_key()), "generated"};
  }
  log::info(kTarget, "resolved API_SERVER_KEY at startup",
            {{"source", r.source}, {"len", static_cast<std::int64_t>(r.key.size())}, {"prefix", log::secret(r.key)}});
  return r;
}

Result<void> write_api_server_key_env(const std::filesystem::path& home, std::string_view key_in) {
  auto key = trim(key_in);
  if (key.empty()) {
    log::warn(kTarget, "refusing to write empty API_SERVER_KEY to .env");
    return {};
  }
  auto path = dotenv_path(home);
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) {
    std::filesystem::create_directories(home, ec);
    if (ec) return fail(Error(ec.message()).context("create Tovik home"));
    ::chmod(home.c_str(), 0700);
  }
  std::string content;
  if (std::filesystem::exists(path, ec)) {
    auto text = platform::read_whole_file(path);
    if (!text) return fail(Error(std::strerror(text.error())).context("read .env"));
    content = std::move(*text);
  }
  core::AtomicWriteOptions options;
  options.secret = true;
  auto written = core::atomic_write(path, rewrite_dotenv(content, key), options);
  if (!written) return fail(written.error().to_error().context("write .env"));
  log::info(kTarget, "wrote API_SERVER_KEY to .env",
            {{"path", path}, {"prefix", log::secret(key)}, {"len", static_cast<std::int64_t>(key.size())}});
  return {};
}

}  // namespace tovik::auth

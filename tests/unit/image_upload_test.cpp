// The image upload against the stand-in backend: the multipart form as sent (one part "file", its name, type and
// exact bytes), the headers and token, every error text, and a file that cannot be read.
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "auth/image_upload.h"
#include "core/json_record.h"
#include "core/version.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/async_test.h"
#include "support/child_io.h"
#include "support/fake_gateway_core.h"
#include "support/mock_backend.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tovik::testing::MockBackend;

constexpr std::string_view kRoute = "/api/chat-share/upload-image";

TEST(UploadImageParts, ContentTypeByExtension) {
  // Case is ignored and only the last extension counts, so "x.tar.png" is a PNG. A name that is
  // nothing but an extension, a bare word, an empty extension and a non-ASCII one take the default
  // type. In the last row "g" ends the hex escape; a letter from a to f would be read as part of
  // it.
  const std::pair<const char*, const char*> rows[] = {
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"x.tar.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.Bmp", "image/bmp"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.avi", "video/x-msvideo"},
      {"a.mkv", "video/x-matroska"},
      {"a.webm", "video/webm"},
      {"a.heic", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"png", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"a.p\xC3\xA9g", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(upload_mime_for_extension(name), type) << name;

  EXPECT_EQ(upload_file_name("/tmp/x/Photo.JPG"), "Photo.JPG");
  EXPECT_EQ(upload_file_name("/tmp/x/caf\xC3\xA9.png"), "caf\xC3\xA9.png");
  // A name that is not valid UTF-8 is replaced as a whole, extension included, while the valid "é"
  // above is kept.
  EXPECT_EQ(upload_file_name("/tmp/x/bad\xFF.png"), "file");
  EXPECT_EQ(upload_file_name("/"), "file");
}

TEST(UploadImageParts, BodyExcerptEndsOnAWholeCharacter) {
  // The limit is 200 bytes: exactly 200 pass whole, and 250 are cut to 200.
  EXPECT_EQ(upload_body_excerpt("short"), "short");
  EXPECT_EQ(upload_body_excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(upload_body_excerpt(std::string(250, 'a')), std::string(200, 'a'));
  // "é" takes bytes 199 and 200: the excerpt stops before it.
  const std::string body = std::string(199, 'a') + "\xC3\xA9" + std::string(20, 'b');
  EXPECT_EQ(upload_body_excerpt(body), std::string(199, 'a'));
  // A four-byte character across the limit.
  const std::string emoji = std::string(198, 'a') + "\xF0\x9F\x98\x80" + "zz";
  // The emoji fills offsets 198 to 201. Two of its four bytes would fit, but a partial character
  // is dropped entirely, leaving 198 bytes.
  EXPECT_EQ(upload_body_excerpt(emoji), std::string(198, 'a'));
}

// One multipart part as the backend received it.
struct ReceivedPart {
  // The raw header lines, without the CRLF after the delimiter and without the blank line that
  // ends them.
  std::string headers;
  std::string content;
};

// Walks the body from delimiter to delimiter. A missing boundary gives an empty list, and a
// malformed part ends the walk with what was found so far, so callers check the count before they
// index.
std::vector<ReceivedPart> parts_of(const MockBackend::Request& request) {
  std::vector<ReceivedPart> out;
  const auto type = request.header("Content-Type").value_or("");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return out;
  // Skips the nine characters of "boundary=" and takes the rest of the header, which requires the
  // boundary to be unquoted and the last parameter.
  const std::string delimiter = "--" + type.substr(at + 9);
  const std::string& body = request.raw_body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes straight after a delimiter mark the closing one.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // When head_end is npos this search gives npos as well, so both can be checked together
    // afterwards.
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    // The content starts after the four bytes of the blank line and stops before the CRLF that
    // belongs to the next delimiter, so the file's bytes come out exact.
    out.push_back({body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4)});
    // Steps over that CRLF so that pos stands on the delimiter's dashes, as the loop expects at
    // its start.
    pos = next + 2;
  }
  return out;
}

class UploadImage : public ::testing::Test {
 protected:
  // Runs once, before the first test's fixture members are constructed.
  static void SetUpTestSuite() { tovik::testing::use_sandbox_home(); }

  // The address must point at the mock backend, and the state and runtime must be registered,
  // before a test calls a command. The fixture keeps its own references, so tests can change and
  // inspect the same state that the command sees.
  void SetUp() override {
    env_.set("VANTOR_TOVIK_API_BASE_URL", backend_.url());
    state_ = std::make_shared<state::AppState>(dir_.path(), dir_.path(), dir_.path(), dir_.path(), "key", std::nullopt);
    shell_.managed().manage(state_);
    shell_.managed().manage(runtime_);
    shell_.set_dispatcher(app::invoke_handler);
  }

  // Replaces a file of the same name. The temporary stream closes at the end of its statement, so
  // the bytes are written out before the path is returned.
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / "outbound" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  // Waits until the asynchronous set has finished, so the next upload already sees the token.
  void sign_in(std::string token) {
    state::CurrentUser u;
    u.token = std::move(token);
    test::block_on(runtime_->executor(), state_->current_user.set(u));
  }

  // Takes raw arguments so that a test can leave out a key; the overload below builds the usual
  // object with stagedPath.
  Result<ordered_json> upload(ordered_json args) {
    return tovik::testing::page_call(shell_, "tovik_api_upload_image", std::move(args));
  }
  Result<ordered_json> upload(const fs::path& p) { return upload({{"stagedPath", p.string()}}); }

  // Declared first and so destroyed last: the folder outlives the state that was given its path.
  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  MockBackend backend_;
  // Declared before shell_, so this reference is still held while the shell is destroyed.
  std::shared_ptr<rt::Runtime> runtime_ = std::make_shared<rt::Runtime>();
  shell::HeadlessShell shell_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(UploadImage, SendsOneFilePartAndAnswersTheStoredPath) {
  sign_in("tok-upload-1");
  backend_.route("POST", std::string(kRoute),
                 {MockBackend::Answer::json(200, R"({"code":"1","info":{"filePath":"share/2024/a.jpg"}})")});
  std::string bytes;
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, NUL, CR and
  // LF included. Any text handling of the content would show up in the final comparison.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const fs::path file = put("Photo.JPG", bytes);

  auto got = upload(file);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "share/2024/a.jpg");

  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, kRoute);
  // header_values gives a list, so a single element also proves that the header was sent just
  // once. The token goes out bare, with no scheme in front.
  EXPECT_THAT(sent[0].header_values("Authorization"), ElementsAre("tok-upload-1"));
  EXPECT_THAT(sent[0].header_values("Accept-Language"), ElementsAre("en-US"));
  EXPECT_THAT(sent[0].header_values("X-App-Version"), ElementsAre(std::string(core::kAppVersion)));
  EXPECT_THAT(sent[0].header_values("User-Agent"), ElementsAre("vantor-tovik/" + std::string(core::kAppVersion)));
  EXPECT_THAT(sent[0].header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
  auto parts = parts_of(sent[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_THAT(parts[0].headers, HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\"Photo.JPG\""));
  EXPECT_THAT(parts[0].headers, HasSubstr("Content-Type: image/jpeg"));
  EXPECT_EQ(parts[0].content, bytes);
}

TEST_F(UploadImage, SignedOutSendsNoTokenAndTheReplyDecides) {
  // An empty filePath is still a string and counts as success; only a missing or non-string one is
  // an error.
  backend_.route("POST", std::string(kRoute),
                 {MockBackend::Answer::json(200, R"({"code":"1","info":{"filePath":""}})")});
  const fs::path file = put("notes", "plain text");
  auto got = upload(file);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "");
  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The header is absent, not sent with an empty value.
  EXPECT_THAT(sent[0].header_values("Authorization"), IsEmpty());
  auto parts = parts_of(sent[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_THAT(parts[0].headers, HasSubstr("filename=\"notes\""));
  EXPECT_THAT(parts[0].headers, HasSubstr("Content-Type: application/octet-stream"));
  EXPECT_EQ(parts[0].content, "plain text");
}

TEST_F(UploadImage, EachFailureHasItsText) {
  sign_in("tok");
  // "é" takes offsets 199 and 200, across the 200-byte limit, so the error text keeps just the 199
  // "x".
  const std::string long_body = std::string(199, 'x') + "\xC3\xA9" + std::string(100, 'y');
  struct Row {
    const char* name;
    MockBackend::Answer answer;
    std::string error;  // exact, or the start when it ends in "..."
  };
  // The rows follow the order of the checks. An error status gives the code, its reason and a body
  // excerpt. A 200 must then parse as JSON, carry the code "1" as a string (the number 1 fails
  // even with a path present), and hold a string info.filePath. A message that is not a string
  // reads as "unknown". Transport failures say "request:" when no usable response head arrives and
  // "read body:" when the body stops early.
  const Row rows[] = {
      {"413", MockBackend::Answer::text(413, "<html>too big</html>"),
       "upload failed 413 Payload Too Large: <html>too big</html>"},
      {"401 page", MockBackend::Answer::text(401, "<html>login</html>"),
       "upload failed 401 Unauthorized: <html>login</html>"},
      {"unknown status", MockBackend::Answer::text(599, "x"), "upload failed 599 <unknown status code>: x"},
      {"long body", MockBackend::Answer::text(500, long_body),
       "upload failed 500 Internal Server Error: " + std::string(199, 'x')},
      {"not JSON", MockBackend::Answer::text(200, "<html>"), "parse json: ..."},
      {"code as number", MockBackend::Answer::json(200, R"({"code":1,"message":"numbers","info":{"filePath":"p"}})"),
       "upload error: numbers"},
      {"other code", MockBackend::Answer::json(200, R"({"code":"500","message":"quota"})"), "upload error: quota"},
      {"no message", MockBackend::Answer::json(200, R"({"code":"0","message":7})"), "upload error: unknown"},
      {"not an object", MockBackend::Answer::json(200, R"([1,2])"), "upload error: unknown"},
      {"no filePath", MockBackend::Answer::json(200, R"({"code":"1","info":{}})"), "missing info.filePath in response"},
      {"filePath a number", MockBackend::Answer::json(200, R"({"code":"1","info":{"filePath":3}})"),
       "missing info.filePath in response"},
      {"info null", MockBackend::Answer::json(200, R"({"code":"1","info":null})"), "missing info.filePath in response"},
      {"not HTTP", MockBackend::Answer::in_mode("garbage"), "request: ..."},
      {"closed", MockBackend::Answer::in_mode("close"), "request: ..."},
      {"body breaks off", MockBackend::Answer::text(200, std::string(4000, 'z')).with_mode("close_early"),
       "read body: ..."},
  };
  // Written once for all rows, so a failed upload must leave the staged file in place for the next
  // one.
  const fs::path file = put("a.png", "png bytes");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_.route("POST", std::string(kRoute), {r.answer});
    auto got = upload(file);
    ASSERT_FALSE(got) << got->dump();
    if (r.error.ends_with("...")) {
      EXPECT_THAT(got.error().text(), StartsWith(r.error.substr(0, r.error.size() - 3)));
      // Something must follow the prefix, so an error with an empty detail fails here.
      EXPECT_GT(got.error().text().size(), r.error.size() - 3);
    } else {
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
  // Nothing about the session changed, and nothing was announced.
  EXPECT_EQ(test::block_on(runtime_->executor(), state_->current_user.get())->token, "tok");
  EXPECT_THAT(shell_.events(), IsEmpty());
}

TEST_F(UploadImage, NothingIsSentWhenTheFileOrTheTokenCannotBeUsed) {
  // This route would answer with success, so an upload that wrongly went out would not pass for a
  // refusal.
  backend_.route("POST", std::string(kRoute),
                 {MockBackend::Answer::json(200, R"({"code":"1","info":{"filePath":"p"}})")});
  auto got = upload(dir_.path() / "no-such-file.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read file: No such file or directory");

  // The image extension shows that the kind of file decides, not its name.
  fs::create_directories(dir_.path() / "folder.png");
  got = upload(dir_.path() / "folder.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read file: Is a directory");

  // A FIFO that no writer ever opens, and a device: refused at once, not waited on.
  const fs::path fifo = dir_.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null opens at once and reads as empty, so without a check of the file type it would pass
  // for an empty file.
  for (const fs::path& odd : {fifo, fs::path("/dev/null")}) {
    got = upload(odd);
    ASSERT_FALSE(got) << odd;
    EXPECT_EQ(got.error().text(), "read file: not a regular file") << odd;
  }

  // A file where a folder should be.
  const fs::path plain = put("plain", "x");
  got = upload(plain / "a.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read file: Not a directory");

  // A line break would end the header early, so the token is refused before a request leaves. The
  // empty request list below covers every attempt so far.
  sign_in("bad\ntoken");
  got = upload(put("a.png", "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "request: invalid value for header Authorization");
  EXPECT_THAT(backend_.requests(), IsEmpty());

  got = upload(ordered_json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "command tovik_api_upload_image missing required key stagedPath");

  // The backend cannot be reached.
  sign_in("tok");
  // The state and shell are already built, so this takes effect only because the address is read
  // at upload time. Nothing listens on the free port, and the connection fails.
  env_.set("VANTOR_TOVIK_API_BASE_URL", "http://127.0.0.1:" + std::to_string(tovik::testing::free_port()));
  got = upload(put("a.png", "x"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("request: "));
}

}  // namespace
}  // namespace tovik::auth

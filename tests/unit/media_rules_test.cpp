// The rules of the media cache (which URLs, which file names), the user-path normalisation and the drag answer
// slot. The URL expectations were taken from a WHATWG URL implementation (the serialised form after parsing).
#include <gtest/gtest.h>

#include <string>

#include "core/media_url.h"
#include "platform/user_path.h"
#include "shell/media_drag.h"
#include "support/async_test.h"
#include "support/scoped_env.h"

namespace tovik {
namespace {

// Runs the pure rules for media URLs, file names and user paths over tables of inputs, and then
// the slot that carries a drag's outcome to its waiter. A URL goes through validate_media_url and,
// if accepted, serialize_url, so one column can hold either the normal form or the error code.
// File names and paths have no error: each input maps to a usable result. The slot test follows a
// sender from its first use to emptiness, once with a waiter and once after the waiter has gone.
struct UrlCase {
  const char* input;
  const char* answer;  // the serialised URL when accepted, else the code
};

// The order of the checks shows in rows with two faults. Credentials come before the port:
// "u@localhost" without a port is invalid_media_url. The port comes before the host: "localhost"
// without a port is media_url_wrong_port, and only with 39100 does it become
// media_url_not_loopback. Changing the order changes which code a caller sees.
TEST(MediaUrlTest, AcceptsOnlyTheLoopbackMediaRoutes) {
  // The id must fit in 64 unsigned bits: 18446744073709551615 passes and the next number fails; a
  // leading "+" is allowed, "-" is not. Addresses are compared after parsing, so 127.1 and 0x7f.1
  // both become 127.0.0.1. Escapes differ by place: "%2e" is resolved as a dot segment and
  // "tru%65" is decoded in the query, but "%6Dedia" in the route isn't taken for "media". Empty
  // query parts, as in "?&download=true", are skipped.
  const UrlCase cases[] = {
      {"http://127.0.0.1:39100/api/messages/1/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"https://127.0.0.1:39100/api/group-messages/7/media", "https://127.0.0.1:39100/api/group-messages/7/media"},
      {"http://127.1:39100/api/messages/1/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"http://0x7f.1:39100/api/messages/1/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"http://127.255.0.9:39100/api/messages/1/media", "http://127.255.0.9:39100/api/messages/1/media"},
      {"http://[::1]:39100/api/messages/1/media", "http://[::1]:39100/api/messages/1/media"},
      {"http://127.0.0.1:039100/api/messages/1/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"http://127.0.0.1:39100/api/messages/+7/media", "http://127.0.0.1:39100/api/messages/+7/media"},
      {"http://127.0.0.1:39100/api/messages/18446744073709551615/media",
       "http://127.0.0.1:39100/api/messages/18446744073709551615/media"},
      // Dot segments are resolved by the parser before the route is compared.
      {"http://127.0.0.1:39100/api/x/../messages/1/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"http://127.0.0.1:39100/api/messages/1/%2e/media", "http://127.0.0.1:39100/api/messages/1/media"},
      {"http://127.0.0.1:39100/api/messages/1/media?download=true&download=true",
       "http://127.0.0.1:39100/api/messages/1/media?download=true&download=true"},
      {"http://127.0.0.1:39100/api/messages/1/media?", "http://127.0.0.1:39100/api/messages/1/media?"},
      {"http://127.0.0.1:39100/api/messages/1/media?&download=tru%65",
       "http://127.0.0.1:39100/api/messages/1/media?&download=tru%65"},
      {"http://127.0.0.1:39100/api/messages/1/media#anything", "http://127.0.0.1:39100/api/messages/1/media#anything"},

      {"not a url", "invalid_media_url"},
      {"/api/messages/1/media", "invalid_media_url"},
      {"ftp://127.0.0.1:39100/api/messages/1/media", "invalid_media_url"},
      {"http://u:p@127.0.0.1:39100/api/messages/1/media", "invalid_media_url"},
      {"http://u@localhost/api/messages/1/media", "invalid_media_url"},
      {"http://localhost:39100/api/messages/1/media", "media_url_not_loopback"},
      {"http://localhost/api/messages/1/media", "media_url_wrong_port"},
      {"http://127.0.0.1/api/messages/1/media", "media_url_wrong_port"},
      {"https://127.0.0.1:443/api/messages/1/media", "media_url_wrong_port"},
      {"http://127.0.0.1:39101/api/messages/1/media", "media_url_wrong_port"},
      {"http://0.0.0.0:39100/api/messages/1/media", "media_url_not_loopback"},
      {"http://128.0.0.1:39100/api/messages/1/media", "media_url_not_loopback"},
      {"http://[::]:39100/api/messages/1/media", "media_url_not_loopback"},
      {"http://[::ffff:127.0.0.1]:39100/api/messages/1/media", "media_url_not_loopback"},
      {"http://127.0.0.1:39100/api/messages/-7/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/+/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages//media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/1a/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/99999999999999999999/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/18446744073709551616/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/1/media/", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/1/%6Dedia", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/chats/1/media", "invalid_media_route"},
      {"http://127.0.0.1:39100/api/messages/1/media?download=1", "invalid_media_query"},
      {"http://127.0.0.1:39100/api/messages/1/media?download=true&x=1", "invalid_media_query"},
      {"http://127.0.0.1:39100/api/messages/1/media?download", "invalid_media_query"},
  };
  for (const auto& c : cases) {
    auto r = core::validate_media_url(c.input);
    // Codes and serialised URLs can't be confused, so a wrongly accepted URL shows up as a plain
    // text difference.
    const std::string got = r ? core::serialize_url(*r) : r.error().message();
    EXPECT_EQ(got, c.answer) << c.input;
  }
}

TEST(MediaFileNameTest, KeepsNamesInsideTheirFolder) {
  // These two meet the limit of 180 UTF-16 units: 176 letters and ".pdf" make 180, and 181 letters
  // without an extension lose one.
  const std::string letters200(200, 'a');
  const std::string letters181(181, 'b');
  // Two limits apply. 100 of these characters are 200 UTF-16 units, over 180; the 90 that would
  // fit still take 360 bytes. The byte limit therefore decides: 63 * 4 = 252 fits in 255, and 64 *
  // 4 = 256 doesn't.
  std::string astral;  // 100 characters outside the Basic Multilingual Plane, 4 bytes each
  for (int i = 0; i < 100; ++i) astral += "\U0001F600";
  // Only the byte limit matters here, as 90 characters are 90 units. Alone, 85 * 3 = 255 fit; with
  // ".pdf" it is 83 * 3 + 4 = 253.
  std::string cjk;  // 90 characters of 3 bytes each
  for (int i = 0; i < 90; ++i) cjk += "\u6587";
  // With ".docx" the name has 155 units but 305 bytes, so it is cut to 125 * 2 + 5 = 255.
  std::string two_byte;  // 150 characters of 2 bytes each, within 180 UTF-16 units
  for (int i = 0; i < 150; ++i) two_byte += "\u00E9";
  // The type matters only when nothing is left of the name: "README" gets no extension. Parameters
  // and blanks around the type are dropped, but its case isn't folded, so "TEXT/PLAIN" gives
  // ".bin". Device names are matched without regard to case on the part before the first dot,
  // hence "_Aux.tar.gz"; COM0 and LPT10 aren't among them. An extension too long by itself pushes
  // out the stem and is cut to 255 bytes.
  const struct {
    std::string name, mime, answer;
  } cases[] = {
      {"photo.jpg", "", "photo.jpg"},
      {"../../etc/passwd", "", "passwd"},
      {"C:\\Users\\x\\report.pdf", "", "report.pdf"},
      {"dir/", "application/pdf", "attachment.pdf"},
      {"", "text/plain; charset=utf-8", "attachment.txt"},
      {"", "TEXT/PLAIN", "attachment.bin"},
      {"", " text/csv ", "attachment.csv"},
      {"", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "attachment.docx"},
      {" . . .. ", "application/zip", "attachment.zip"},
      {"notes. . ", "", "notes"},
      {"README", "application/pdf", "README"},
      {".hidden", "", ".hidden"},
      {"a:b*c?d\"e<f>g|h.txt", "", "a_b_c_d_e_f_g_h.txt"},
      {"tab\there\x7f.txt", "", "tabhere.txt"},
      {"evil\u202Etxt.exe", "", "eviltxt.exe"},
      {"iso\u2066late\u2069.png", "", "isolate.png"},
      {"con", "", "_con"},
      {"Aux.tar.gz", "", "_Aux.tar.gz"},
      {"com1.txt", "", "_com1.txt"},
      {"LPT9", "", "_LPT9"},
      {"COM0.txt", "", "COM0.txt"},
      {"LPT10.txt", "", "LPT10.txt"},
      {"console.log", "", "console.log"},
      {letters200 + ".pdf", "", std::string(176, 'a') + ".pdf"},
      {letters181, "", std::string(180, 'b')},
      // Within 255 bytes as well: the stem is cut at a character boundary, the extension kept.
      {astral, "", astral.substr(0, 63 * 4)},
      {cjk + ".pdf", "", cjk.substr(0, 83 * 3) + ".pdf"},
      {cjk, "", cjk.substr(0, 85 * 3)},
      {two_byte + ".docx", "", two_byte.substr(0, 125 * 2) + ".docx"},
      {cjk.substr(0, 84 * 3) + ".pdf", "", cjk.substr(0, 83 * 3) + ".pdf"},
      {cjk.substr(0, 83 * 3) + ".pdf", "", cjk.substr(0, 83 * 3) + ".pdf"},
      {"a." + std::string(300, 'x'), "", "." + std::string(254, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(core::safe_media_file_name(c.name, c.mime), c.answer) << c.name;
}

TEST(UserPathTest, StripsQuotesAndExpandsTheHomeTilde) {
  testing::ScopedEnv env;
  // A fixed value makes the expansion predictable on each machine; the folder needn't exist, as
  // only text is compared.
  env.set("HOME", "/home/tester");
  // Outer blanks go first, then one pair of double quotes, then one pair of single quotes. So
  // "/tmp/y" loses both pairs when the double ones are outside, but with the single ones outside
  // the inner double quotes stay. Blanks inside the quotes are kept, so " ~/a" doesn't begin with
  // a tilde and isn't expanded. "~user" and "~~" stay as they are: the tilde has to stand alone or
  // before a separator.
  const struct {
    const char* input;
    const char* path;
  } cases[] = {
      {"  \"~\"  ", "/home/tester"},
      {"~", "/home/tester"},
      {"~/Downloads/a.png", "/home/tester/Downloads/a.png"},
      {"~\\Downloads", "/home/tester/Downloads"},
      {"'\"/tmp/x\"'", "\"/tmp/x\""},
      {"\"'/tmp/y'\"", "/tmp/y"},
      {"\" ~/a\"", " ~/a"},
      {"\"/tmp/with space\"", "/tmp/with space"},
      {"~user/a", "~user/a"},
      {"~~", "~~"},
      {"a/~/b", "a/~/b"},
      {"relative/file", "relative/file"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::normalize_user_path(c.input).string(), c.path) << c.input;
}

TEST(DragAnswerSlotTest, AnswersOnceAndNeverAfterTheWaiterLeft) {
  auto [tx, rx] = rt::oneshot::channel<shell::DragAnswer>();
  shell::DragAnswerSlot slot;
  // The slot takes over the sender, and the first answer uses it up. That is why the second call
  // and the direct send below find nothing to send with, and send reports this with false.
  slot.sender.emplace(std::move(tx));
  shell::drag_result_name(slot, false);
  shell::drag_result_name(slot, true);  // finds the slot empty
  EXPECT_FALSE(slot.send(std::string("late")));
  // The receiver is passed as a parameter, not captured, so the coroutine's frame owns it for as
  // long as it is suspended.
  auto got =
      test::block_on(rt::Runtime::global().executor(), [](auto receiver) -> rt::Task<std::optional<shell::DragAnswer>> {
        co_return co_await receiver.recv();
      }(std::move(rx)));
  // Two layers are checked: that the channel delivered something, and that the answer is a success
  // and not an error. Only then may the text be read. "dropped" comes from the first call, made
  // with false.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "dropped");

  // The block below moves the receiver into a local that dies at the closing brace, which closes
  // the channel before the answer is given.
  auto [tx2, rx2] = rt::oneshot::channel<shell::DragAnswer>();
  shell::DragAnswerSlot gone;
  gone.sender.emplace(std::move(tx2));
  { auto dropped = std::move(rx2); }
  shell::drag_result_name(gone, true);  // the receiver gave up: nothing happens
  // The sender is used up even though nobody received the answer, so a later result finds the slot
  // as empty as after a delivered one.
  EXPECT_FALSE(gone.sender);
}

}  // namespace
}  // namespace tovik

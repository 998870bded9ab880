// URL text: the percent-encode sets, form encoding both ways, the http(s) URL parser and serialiser, request
// targets and file URIs.
#include "core/url.h"

#include <gtest/gtest.h>

namespace tovik::core {
namespace {

TEST(PercentEncoding, EachSetKeepsItsOwnBytes) {
  // One input through every set: what each keeps and what each writes as %XX.
  const std::string input = "aZ09-._~*!$&'()+,;=:@/?#[]{}<>\\\"`^| %\x01\x7F\xC3\xA9";
  struct Row {
    const char* name;
    const PercentEncodeSet& set;
    std::string want;
  };
  const Row rows[] = {
      {"fragment", kUrlFragmentSet, "aZ09-._~*!$&'()+,;=:@/?#[]{}%3C%3E\\%22%60^|%20%%01%7F%C3%A9"},
      {"special query", kUrlSpecialQuerySet, "aZ09-._~*!$&%27()+,;=:@/?%23[]{}%3C%3E\\%22`^|%20%%01%7F%C3%A9"},
      {"path", kUrlPathSet, "aZ09-._~*!$&'()+,;=:@/%3F%23[]%7B%7D%3C%3E\\%22%60^|%20%%01%7F%C3%A9"},
      {"userinfo", kUrlUserinfoSet,
       "aZ09-._~*!$&'()+,%3B%3D%3A%40%2F%3F%23%5B%5D%7B%7D%3C%3E%5C%22%60%5E%7C%20%%01%7F%C3%A9"},
      {"file URI component", kFileUriComponentSet,
       "aZ09-._~*!$&'()+,;=:@%2F%3F%23[]%7B%7D%3C%3E%5C%22%60^|%20%25%01%7F%C3%A9"},
      {"unreserved kept", kUnreservedKeptSet,
       "aZ09-._~%2A%21%24%26%27%28%29%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%7B%7D%3C%3E%5C%22%60%5E%7C%20%25%01%7F%C3%A9"},
      {"form", kFormUrlencodedSet,
       "aZ09-._%7E*%21%24%26%27%28%29%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%7B%7D%3C%3E%5C%22%60%5E%7C%20%25%01%7F%C3%A9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(percent_encode(input, r.set), r.want);
    EXPECT_EQ(percent_decode(r.want), input);
  }
}

TEST(PercentEncoding, DecodesOnlyWholeEscapes) {
  const std::pair<const char*, std::string> rows[] = {
      {"%41%4a%4A", "AJJ"}, {"%zz%4", "%zz%4"}, {"%", "%"}, {"a%2", "a%2"}, {"%%41", "%A"}, {"%FF+", "\xFF+"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(FormUrlencoded, EncodesAndDecodes) {
  EXPECT_EQ(percent_encode("aZ09-._~ /+=\xC3\xA9", kUnreservedKeptSet), "aZ09-._~%20%2F%2B%3D%C3%A9");
  EXPECT_EQ(form_urlencode({{"code", "4/0a b*c~"}, {"k&", "="}}), "code=4%2F0a+b*c%7E&k%26=%3D");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urldecode("code=4%2F0a+b&&error=&x&code=%zz%C3%A9%FF"),
            (Pairs{{"code", "4/0a b"}, {"error", ""}, {"x", ""}, {"code", "%zz\xC3\xA9\xEF\xBF\xBD"}}));
  EXPECT_EQ(form_urldecode(""), Pairs{});
  EXPECT_EQ(form_urlencode("a*-._~!@b c"), "a*-._%7E%21%40b+c");
  EXPECT_EQ(form_urlencode(" Zo\xC3\xAB +x@b.c "), "+Zo%C3%AB+%2Bx%40b.c+");
  EXPECT_EQ(form_urlencode(""), "");
  EXPECT_EQ(form_urldecode("e%6Dail=z&%2B+=%2B+&=v"), (Pairs{{"email", "z"}, {"+ ", "+ "}, {"", "v"}}));
}

TEST(HttpUrl, ParsesAndSerialisesHttpUrls) {
  struct Row {
    const char* input;
    std::optional<std::string> want;  // none: does not parse
  };
  const Row rows[] = {
      {"  http://Example.COM/a\tb\n", "http://example.com/ab"},
      {"https://h:443", "https://h/"},
      {"http://h:0080/x", "http://h/x"},
      {"http://h:8080?q", "http://h:8080/?q"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:///h/x", "http://h/x"},
      {"http://h/a/%2e%2E/b/./c/..", "http://h/b/"},
      {"http://h/a b<\"`{}>", "http://h/a%20b%3C%22%60%7B%7D%3E"},
      {"http://h/?a='b c'#f g`", "http://h/?a=%27b%20c%27#f%20g%60"},
      {"http://h/\xC3\xA9?\xC3\xA9", "http://h/%C3%A9?%C3%A9"},
      {"http://u@s:p@w@h/", "http://u%40s:p%40w@h/"},
      {"http://@h/", "http://h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.0.257/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://3232235777", "http://192.168.1.1/"},
      {"http://[0:0:0:0:0:0:0:1]:81/", "http://[::1]:81/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::1/", std::nullopt},
      {"http://h%41.com/", "http://ha.com/"},
      {"http://h%zz/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http:///", std::nullopt},
      {"http://u@/", std::nullopt},
      {"http://h^/", std::nullopt},
      {"ftp://h/", std::nullopt},
      {"http://h\xC3\xA9.com/", std::nullopt},  // would need IDNA
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto url = parse_http_url(r.input);
    if (!r.want) {
      EXPECT_FALSE(url) << serialize_url(*url);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(serialize_url(*url), *r.want);
  }
}

TEST(ParseUrl, WebSocketSchemesAndFailureDescriptions) {
  struct Row {
    const char* input;
    std::string want;  // the serialised URL, or "error: " and the parser's description
  };
  const Row rows[] = {
      {"WS://H:80/a?b", "ws://h/a?b"},
      {"wss://h:443/v1/realtime", "wss://h/v1/realtime"},
      {"wss://h:8443", "wss://h:8443/"},
      {"ws://[::1]:9/", "ws://[::1]:9/"},
      {"ws:///", "error: empty host"},
      {"ws://h\xC3\xA9.com/", "error: invalid international domain name"},
      {"wss://h:99999/", "error: invalid port number"},
      {"wss://h:1x/", "error: invalid port number"},
      {"ws://1.2.3.999/", "error: invalid IPv4 address"},
      {"ws://[1::2::3]/", "error: invalid IPv6 address"},
      {"ws://h^/", "error: invalid domain character"},
      {"/v1/realtime", "error: relative URL without a base"},
      {"1ws://h/", "error: relative URL without a base"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto url = parse_url(r.input);
    EXPECT_EQ(url ? serialize_url(*url) : "error: " + url.error().message(), r.want);
  }
  // Other schemes are read no further than the scheme; parse_http_url still refuses them and ws.
  auto other = parse_url("Tovik://Host/p");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->scheme, "tovik");
  EXPECT_FALSE(parse_http_url("ws://h/"));
}

TEST(RequestTarget, PathAndQuery) {
  struct Case {
    std::string target;
    std::optional<std::string> path;  // none: does not parse
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"/callback/googlelogin?code=a", "/callback/googlelogin", "code=a"},
      {"/callback/googlelogin", "/callback/googlelogin", std::nullopt},
      {"/callback/googlelogin/", "/callback/googlelogin/", std::nullopt},
      {"/x/../callback/./googlelogin?", "/callback/googlelogin", ""},
      {"/favicon.ico#frag", "/favicon.ico", std::nullopt},
      {"*", std::nullopt, std::nullopt},
      {"http://evil/callback/googlelogin", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = parse_request_target(c.target);
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, *c.path);
    EXPECT_EQ(got->query, c.query);
  }
}

TEST(FileUri, WindowsAndLinuxPaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\Users\me\My Files\f.pdf)", "file:///C:/Users/me/My%20Files/f.pdf"},
      {R"(C:\x\a b.pdf)", "file:///C:/x/a%20b.pdf"},
      {R"(c:/x//./y\..\f)", "file:///c:/x/y/../f"},
      {R"(C:\)", "file:///C:/"},
      {R"(\\srv\share\f.pdf)", "file://srv/share/f.pdf"},
      {R"(\\SRV\share)", "file://srv/share"},
      {R"(\\?\C:\dir\a.pdf)", "file:///C:/dir/a.pdf"},
      {R"(\\?\UNC\server\share\dir\a.pdf)", "file://server/share/dir/a.pdf"},
      {"C:\\Caf\xC3\xA9\\#%?`{}<>\"", "file:///C:/Caf%C3%A9/%23%25%3F%60%7B%7D%3C%3E%22"},
      {"/home/u/.local/share/media/outbound/a b.pdf", "file:///home/u/.local/share/media/outbound/a%20b.pdf"},
      {"//x///y/./z", "file:///x/y/z"},
      {"/", "file:///"},
      {"/t\x01\x7f", "file:///t%01%7F"},
      // On Linux only "/" separates: a "\" is part of the name, never a way to another file.
      {R"(/home/u/a\b.pdf)", "file:///home/u/a%5Cb.pdf"},
      {R"(/x\..\y\.\)", "file:///x%5C..%5Cy%5C.%5C"},
      {R"(/\)", "file:///%5C"},
      {R"(//srv\share\f)", "file:///srv%5Cshare%5Cf"},
      {R"(/C:\Users\me)", "file:///C:%5CUsers%5Cme"},
      {"", std::nullopt},
      {R"(media\a.pdf)", std::nullopt},
      {R"(\a.pdf)", std::nullopt},
      {"C:a.pdf", std::nullopt},
      {R"(\\.\pipe\x)", std::nullopt},
      {R"(\\?\Volume{x}\a)", std::nullopt},
      {R"(\\bad host\share\f)", std::nullopt},
      {R"(\\srv)", std::nullopt},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri_for_path(path), uri) << path;
}

}  // namespace
}  // namespace tovik::core

// Text helpers: Unicode white space trimmed from the ends of text that need not be valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace tovik::core {
namespace {

TEST(TrimWhiteSpace, OnlyTheEndsGoBytesThatAreNotUtf8CountAsText) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u3000 a b \u2028\u0085", "a b"},
      {" a\u2003b ", "a\u2003b"},
      {"\x80 ", "\x80"},                          // a lone continuation byte
      {" \xe2\x80\x80\x80\xe2\x80\x80", "\x80"},  // a stray continuation byte between two U+2000
      {"\xc2 \xe2\x80\x80", "\xc2"},              // a lead byte without its continuation, then U+2000
      {" \xe2\x80", "\xe2\x80"},                  // a character cut short
      {"x" + std::string(1 << 20, 'y') + "\u2029", "x" + std::string(1 << 20, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text.size();
}

}  // namespace
}  // namespace tovik::core

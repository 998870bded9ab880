/*
 * Feeds raw message strings to read_screen_message and compares the result with what a page script
 * may legitimately send. The expected form is the key, directly followed by JSON that holds either
 * a hello or a list of rectangles. Accepted rectangles come back in whole pixels, and refused text
 * gives an error result rather than an empty list.
 */
#include "shell/window_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::shell {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";

std::string posted(std::string_view json) { return std::string(kKey) + std::string(json); }

TEST(WindowShape, RectanglesKeepOnlyThePixelsTheyCoverWhole) {
  struct Case {
    const char* json;
    std::vector<ShapeRect> rects;
  };
  // In the second row the left edge 10.5 rounds up to 11 and the right edge 10.5 + 100.4 = 110.9
  // rounds down to 110, leaving a width of 99.
  const Case cases[] = {
      {R"({"rects":[[50,134,160,160]]})", {{50, 134, 160, 160}}},
      // Fractional edges move inwards: a pixel only partly covered would be drawn half transparent.
      {R"({"rects":[[10.5,2.25,100.4,30.5]]})", {{11, 3, 99, 29}}},
      {R"({"rects":[[-3.5,0,10,10]]})", {{-3, 0, 9, 10}}},
      // Nothing left of a sliver; the others stay.
      {R"({"rects":[[0,0,0.6,40],[4,4,20,20],[7.2,7.2,0.9,0.9]]})", {{4, 4, 20, 20}}},
      {R"({"rects":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = read_screen_message(posted(c.json), kKey);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_FALSE(m->hello);
    EXPECT_EQ(m->rects, c.rects);
  }
  auto hello = read_screen_message(posted(R"({"hello":true})"), kKey);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->hello);
}

TEST(WindowShape, RefusesWhatItsOwnScriptDoesNotSend) {
  // The second entry is one string: a wrong key of the right length joined to valid JSON. The
  // number 1e300 is valid JSON but fits no integer pixel type.
  const std::string refused[] = {
      R"({"rects":[[1,2,3,4]]})",  // without the key: a frame inside the page
      "fedcba9876543210"
      R"({"rects":[[1,2,3,4]]})",
      posted("[1,2,3,4]"),
      posted(R"({"hello":false})"),
      posted(R"({"rects":[[1,2,3]]})"),
      posted(R"({"rects":[[1,2,3,"4"]]})"),
      posted(R"({"rects":[[1,2,3,1e300]]})"),
      posted(R"({"rects":{"x":1}})"),
      posted("{\"rects\":" + std::string(600, '[') + std::string(600, ']') + "}"),
      posted("not json"),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(read_screen_message(text, kKey));
  }
  EXPECT_FALSE(read_screen_message(R"({"hello":true})", ""));
}

}  // namespace
}  // namespace tovik::shell

/*
 * Checks the exact text that answer_text and event_script build from JSON, since the page receives
 * it as script source.
 */
#include <gtest/gtest.h>

#include "shell/bridge_script.h"

namespace tovik::shell {
namespace {

// Insertion order matters here: a plain nlohmann::json sorts its keys and would put name before
// pid.
TEST(Bridge, AnswersAndEventsKeepRecordKeyOrder) {
  nlohmann::ordered_json status;
  status["kind"] = "conflict";
  status["pid"] = 42;
  status["name"] = "python";
  status["port"] = 8642;
  EXPECT_EQ(answer_text(&status, nullptr), R"({"ok":{"kind":"conflict","pid":42,"name":"python","port":8642}})");
  std::string err = "Command x not found";
  EXPECT_EQ(answer_text(nullptr, &err), R"({"err":"Command x not found"})");
  EXPECT_EQ(event_script("gateway:status", status),
            R"(window.__TOVIK_IPC__ && window.__TOVIK_IPC__.dispatch("gateway:status",)"
            R"({"kind":"conflict","pid":42,"name":"python","port":8642});)");
}

// The byte 0xff is never valid UTF-8, and nlohmann's default dump throws on it. The quote must
// come out escaped, while the closing tag passes unchanged.
TEST(Bridge, TextThatIsNotUtf8CannotBreakTheScript) {
  nlohmann::ordered_json payload = std::string("a\xff\"</script>", 12);
  auto script = event_script("x", payload);
  EXPECT_EQ(script.find("\xff"), std::string::npos);
  EXPECT_NE(script.find(R"(\"</script>)"), std::string::npos);
}

}  // namespace
}  // namespace tovik::shell

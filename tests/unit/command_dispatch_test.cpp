#include <gtest/gtest.h>

#include "app/commands.h"
#include "shell/headless/headless_shell.h"

namespace tovik::app {
namespace {

Result<nlohmann::json> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  shell::HeadlessShell s;
  s.add_window("main", true);
  s.set_dispatcher(invoke_handler);
  std::optional<Result<nlohmann::json>> answer;
  shell::Invocation inv;
  inv.window = "main";
  inv.command = command;
  inv.args = std::move(args);
  s.invoke(std::move(inv), [&](Result<nlohmann::json> r) { answer = std::move(r); });
  s.run_posted();
  EXPECT_TRUE(answer.has_value()) << command << " was not answered";
  return answer ? std::move(*answer) : fail("no answer");
}

TEST(CommandDispatch, UnknownNamesAreNotFound) {
  for (const char* name : {"no_such_command", "App_Platform", "app_platform ", ""}) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), std::string("Command ") + name + " not found");
  }
}

TEST(CommandDispatch, AppPlatformNamesTheSystem) {
  for (int i = 0; i < 2; ++i) {
    auto r = call("app_platform", {{"ignored", 1}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "linux");
  }
}

}  // namespace
}  // namespace tovik::app

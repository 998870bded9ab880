// The pet overlay commands against the in-memory shell with the application's three windows: showing, hiding,
// click-through and the state snapshot relayed to every window.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "context/app_config.h"
#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "support/page_call.h"

namespace tovik::desktop {
namespace {

using nlohmann::ordered_json;
using shell::HeadlessShell;
using ::testing::ElementsAre;

// Label of the window under test; tests look up its state by this name, and it also appears in the
// text of shell requests and errors.
constexpr const char* kPet = "pet-overlay";
// SetUp registers a listener for each label here and the delivery test reads each one back, so the
// list has to match the windows in the application's configuration.
constexpr const char* kWindows[] = {"main", "tray-menu", "pet-overlay"};

// Each test gets a new shell, so visibility, received events and recorded requests never carry
// over from one test to the next.
class PetOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = context::build_application_context(nullptr);
    // The windows come from the built application configuration, not from a list made up for the
    // test, so a changed label or starting visibility there shows up here.
    shell_ = std::make_unique<HeadlessShell>(ctx.config.app.windows);
    shell_->set_dispatcher(app::invoke_handler);
    shell_->managed().manage(std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2}));
    // All three windows listen, so the delivery tests can read a push from each window's received
    // list.
    for (const char* w : kWindows) shell_->listeners().listen(w, "pet:state-push", 1);
  }

  // Sends the command through the page-call helper and so through the dispatcher set in SetUp.
  // Refusals come back as the error of the Result, which lets tests compare their text.
  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call(*shell_, command, std::move(args));
  }

  // Key order matters here: ordered_json keeps insertion order and the delivery test compares the
  // dumped text.
  static ordered_json snapshot() {
    return {{"info", nullptr}, {"activity", nullptr}, {"busy", true}, {"awaiting", false}, {"unread", true}};
  }

  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(PetOverlayTest, OpenShowsAndFocusesAndCloseHidesRepeatably) {
  ASSERT_FALSE(shell_->window(kPet).visible);
  // The second pass opens a window that is already visible and must give the same answer and
  // state.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("pet_overlay_open").value(), nullptr);
    EXPECT_TRUE(shell_->window(kPet).visible);
    EXPECT_TRUE(shell_->window(kPet).focused);
  }
  // Likewise the second pass closes a window that is already hidden.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("pet_overlay_close").value(), nullptr);
    EXPECT_FALSE(shell_->window(kPet).visible);
  }
}

TEST_F(PetOverlayTest, NullInfoAndActivityReachEveryWindowWithTheOverlayHidden) {
  ASSERT_EQ(call("pet_overlay_push_state", snapshot()).value(), nullptr);
  // Compared as text, not as JSON values, so that a reordered key or a dropped null fails the
  // test.
  const auto expected = R"({"info":null,"activity":null,"busy":true,"awaiting":false,"unread":true})";
  for (const char* w : kWindows) {
    const auto got = shell_->window(w).received;
    // Must stop here on a mismatch, because the next lines read got[0].
    ASSERT_EQ(got.size(), 1u) << w;
    EXPECT_EQ(got[0].event, "pet:state-push");
    EXPECT_EQ(got[0].payload.dump(), expected) << w;
  }
  // Nested values travel unchanged and the keys keep their order.
  auto args = snapshot();
  // The nested braces become an object because each inner pair starts with a string, while {1, 2}
  // does not and becomes an array.
  args["activity"] = {{"tool", "read"}, {"steps", {1, 2}}};
  ASSERT_TRUE(call("pet_overlay_push_state", args));
  // back() picks this second push; the first one is already in the list.
  EXPECT_EQ(shell_->events().back().payload.dump(),
            R"({"info":null,"activity":{"tool":"read","steps":[1,2]},"busy":true,"awaiting":false,"unread":true})");
}

TEST_F(PetOverlayTest, ABadOrMissingArgumentEmitsNothing) {
  // A row either removes the key in drop or overwrites key with value; a null pointer turns that
  // step off.
  struct Row {
    const char* drop;
    const char* key;
    ordered_json value;
    const char* error;
  };
  const Row rows[] = {
      {"unread", nullptr, nullptr, "command pet_overlay_push_state missing required key unread"},
      {nullptr, "busy", "yes",
       "invalid args `busy` for command `pet_overlay_push_state`: invalid type: string \"yes\", expected a boolean"},
      {"info", nullptr, nullptr, "command pet_overlay_push_state missing required key info"},
  };
  for (const auto& r : rows) {
    // A fresh copy per row keeps one row's damage out of the next.
    auto args = snapshot();
    if (r.drop) args.erase(r.drop);
    if (r.key) args[r.key] = r.value;
    auto answer = call("pet_overlay_push_state", args);
    ASSERT_FALSE(answer) << r.error;
    EXPECT_EQ(answer.error().text(), r.error);
  }
  // Checked once after the loop: a single event from any row would leave the list non-empty.
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(PetOverlayTest, ClickThroughSurvivesCloseAndOpen) {
  ASSERT_EQ(call("pet_overlay_set_click_through", {{"enabled", true}}).value(), nullptr);
  ASSERT_TRUE(call("pet_overlay_close"));
  ASSERT_TRUE(call("pet_overlay_open"));
  // Read after a full hide and show, so the flag has to outlast both.
  EXPECT_TRUE(shell_->window(kPet).ignore_cursor_events);
  ASSERT_TRUE(call("pet_overlay_set_click_through", {{"enabled", false}}));
  EXPECT_FALSE(shell_->window(kPet).ignore_cursor_events);
}

TEST_F(PetOverlayTest, AfterTheSystemClosedTheOverlayItsCommandsAnswerNullAndPushStillReachesTheOthers) {
  // Unlike pet_overlay_close, which only hides the window, this removes it from the shell.
  ASSERT_TRUE(shell_->close_window(kPet));
  ASSERT_FALSE(shell_->has_window(kPet));
  // Counted after the window has gone, so that only requests made by the commands below can change
  // it.
  const auto before = shell_->requests().size();
  for (const auto& [command, args] : std::vector<std::pair<std::string, ordered_json>>{
           {"pet_overlay_open", ordered_json::object()},
           {"pet_overlay_close", ordered_json::object()},
           {"pet_overlay_set_click_through", {{"enabled", true}}},
       }) {
    auto answer = call(command, args);
    ASSERT_TRUE(answer) << command << ": " << answer.error().text();
    EXPECT_EQ(*answer, nullptr) << command;
  }
  EXPECT_EQ(shell_->requests().size(), before) << "no window request once the overlay is gone";
  // The push succeeds with one of its listeners gone; only the two remaining windows can be
  // examined.
  ASSERT_EQ(call("pet_overlay_push_state", snapshot()).value(), nullptr);
  EXPECT_EQ(shell_->window("main").received.size(), 1u);
  EXPECT_EQ(shell_->window("tray-menu").received.size(), 1u);
}

TEST_F(PetOverlayTest, AShellThatCannotShowTheOverlayAnswersItsText) {
  shell_->fail_requests(kPet, true);
  auto answer = call("pet_overlay_open");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "show failed for window pet-overlay");
  // The failed show is itself recorded, so exactly one entry is expected.
  EXPECT_THAT(shell_->requests(), ElementsAre("show pet-overlay"));  // no focus after a failed show
}

}  // namespace
}  // namespace tovik::desktop

// The page's clipboard (text copied, files listed), SOUL.md, architecture, open, reveal and sound-settings commands against the in-memory
// shell, a recording opener and real files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "desktop/shell_commands.h"
#include "shell/headless/headless_shell.h"
#include "shell/opener.h"
#include "support/child_io.h"
#include "support/page_call.h"
#include "support/pumped_shell.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads the bytes in binary mode, without newline translation. A file that cannot be opened gives
// an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream closes on return, so the bytes are written out
// before a command looks at them; the parent folder has to exist, because ofstream does not create
// it.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// GoogleTest builds a new fixture for each test, so the folder, environment, shell and recorded
// calls start afresh. Rows inside one test share them, which is why the loops below count calls
// from a saved position.
class ShellCommandsTest : public ::testing::Test {
 protected:
  // HOME becomes the temporary folder, so paths starting with ~ and the default .tovik home land
  // there. Both home variables are unset first, or a value from the surrounding environment would
  // decide where SOUL.md goes.
  void SetUp() override {
    shell_.set_dispatcher(app::invoke_handler);
    // The explicit template argument registers the object under the interface type. The fixture
    // keeps its own pointer to the same recorder, through which the tests read calls and set
    // failures.
    shell_.managed().manage<shell::Opener>(opener_);
    env_.set("HOME", dir_.path().string());
    env_.set("TOVIK_HOME", std::nullopt);
    env_.set("VANTOR_HOME", std::nullopt);
  }

  // Commands without arguments send an empty object, not null. The result holds either the JSON
  // answer or the error the page would see.
  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call(shell_, command, std::move(args));
  }

  // Members are destroyed in reverse order: the shell goes before the environment is put back, and
  // the folder goes last of these three.
  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  tovik::testing::PumpedShell shell_;
  std::shared_ptr<shell::RecordingOpener> opener_ = std::make_shared<shell::RecordingOpener>();
};

TEST_F(ShellCommandsTest, AppArchIsTheBuildTarget) { EXPECT_EQ(call("app_arch").value(), "x86_64"); }

TEST_F(ShellCommandsTest, ClipboardTakesTheTextOrAnswersTheShellsText) {
  // A command with nothing to return answers JSON null, which is what comparing with nullptr
  // checks.
  EXPECT_EQ(call("write_clipboard", {{"text", "héllo\nwörld"}}).value(), nullptr);
  EXPECT_EQ(shell_.clipboard(), "héllo\nwörld");

  shell_.fail_clipboard(
      "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  auto r = call("write_clipboard", {{"text", "next"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "clipboard set_text failed: Unknown error while interacting with the clipboard: Could not place the "
            "specified text to the clipboard");
  // The refused write leaves the earlier text in place; "next" never reaches the clipboard.
  EXPECT_EQ(shell_.clipboard(), "héllo\nwörld");
}

// The clipboard's file list is asked of the shell on the main thread (the in-memory shell aborts otherwise) and
// answered as the shell read it.
TEST_F(ShellCommandsTest, ClipboardFilePathsAreTheShellsListOrItsFailure) {
  // The shell is primed with `read`, and `want` is what the page gets. A list passes through
  // unchanged, an empty one stays a success, and a failure gains the prefix "read clipboard file
  // paths: ".
  struct Row {
    const char* name;
    Result<std::vector<std::string>> read;
    Result<ordered_json> want;
  };
  const Row rows[] = {
      {"two files", std::vector<std::string>{"/home/ada/a cat.png", "/home/ada/notes.txt"},
       ordered_json::array({"/home/ada/a cat.png", "/home/ada/notes.txt"})},
      {"no list", std::vector<std::string>{}, ordered_json::array()},
      {"no clipboard", fail("Unknown error while interacting with the clipboard: the display has no clipboard"),
       fail("read clipboard file paths: Unknown error while interacting with the clipboard: the display has no "
            "clipboard")},
  };
  for (const auto& r : rows) {
    shell_.set_clipboard_file_paths(r.read);
    // The request log grows over all rows. With the old length as the starting point, only the
    // entries made by this row are compared below.
    const auto asked = shell_.requests().size();
    auto got = tovik::testing::pumped_call(shell_, "read_clipboard_file_paths");
    // Must stop the test on a mismatch: the branches below dereference `r.want` or take its error
    // according to what `got` holds.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (got) EXPECT_EQ(*got, *r.want) << r.name;
    else EXPECT_EQ(got.error().text(), r.want.error().text()) << r.name;
    const auto requests = shell_.requests();
    // Exactly one request is allowed, so a second read of the clipboard within one call would fail
    // the row.
    EXPECT_THAT(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end()),
                ElementsAre("clipboard-file-paths"))
        << r.name;
  }
}

// A main loop that ends with the read still posted drops it: the page's call is answered, not left waiting.
TEST_F(ShellCommandsTest, ClipboardFilePathsAnswerWhenTheMainLoopDropsTheRead) {
  // Started asynchronously so that this thread stays free to work the main loop and drop the read
  // before it waits for the answer.
  auto answer = tovik::testing::page_call_async(shell_, "read_clipboard_file_paths");
  bool dropped = false;
  // The flag latches. While nothing is posted yet, drop_posted() gives 0 and polling goes on; once
  // it gives 1 the flag stays true, and the short circuit keeps a later check from dropping again.
  shell_.pump_until([&] { return dropped = dropped || shell_.drop_posted() > 0; });
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read clipboard file paths: the clipboard gave no answer");
  // Shows that the error came from the dropped task and not from a read that ran and failed.
  EXPECT_THAT(shell_.requests(), ::testing::Not(::testing::Contains("clipboard-file-paths")));
}

TEST_F(ShellCommandsTest, SoulMdLandsInTheTovikHome) {
  struct Row {
    const char* name;
    const char* tovik_home;   // nullptr: unset; relative to the temp folder otherwise ("" stays empty)
    const char* vantor_home;  // likewise
    const char* content;
    fs::path expected;  // relative to the temp folder
  };
  // TOVIK_HOME wins when it is not empty, then VANTOR_HOME, then .tovik under HOME. An empty
  // variable counts like an unset one: with "" and "vantor" the file is vantor/SOUL.md.
  const Row rows[] = {
      {"empty content", "home", nullptr, "", "home/SOUL.md"},
      {"missing home created with its parents", "a/b/home", nullptr, "# Soul\n", "a/b/home/SOUL.md"},
      {"empty TOVIK_HOME falls to VANTOR_HOME", "", "vantor", "v", "vantor/SOUL.md"},
      {"neither: the profile's .tovik", "", "", "p", ".tovik/SOUL.md"},
  };
  for (const auto& r : rows) {
    // Keeps three cases apart: nullptr becomes nullopt and unsets the variable, "" sets it to an
    // empty string, and "home" becomes the full path of home in the temporary folder.
    auto at = [&](const char* v) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      return *v ? (dir_.path() / v).string() : std::string();
    };
    env_.set("TOVIK_HOME", at(r.tovik_home));
    env_.set("VANTOR_HOME", at(r.vantor_home));
    const auto target = dir_.path() / r.expected;
    // The command answers with the full path it wrote, so this checks the choice of home as well
    // as the success.
    ASSERT_EQ(call("write_soul_md", {{"content", r.content}}).value(), target.string()) << r.name;
    EXPECT_EQ(read_all(target), r.content) << r.name;
    // The content is written to a temporary file and renamed into place; no .tmp name may remain
    // beside the target.
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << r.name;
  }
}

TEST_F(ShellCommandsTest, SoulMdFailuresKeepTheOldFile) {
  const fs::path home = dir_.path() / "home";
  struct Row {
    const char* name;
    // Run inside the loop, after the cleanup, because each row needs its own obstacle on disk at
    // the moment of the call.
    std::function<fs::path()> arrange;  // answers the home to write to
    const char* text;                   // the whole answer: the step, the system's text and its number
  };
  const Row rows[] = {
      {"a non-empty folder at SOUL.md",
       [&] {
         // A regular file cannot be renamed over a directory, so the last step fails here, after
         // the home was found and the temporary written.
         fs::create_directories(home / "SOUL.md" / "inside");
         return home;
       },
       "failed to atomically replace SOUL.md: Is a directory (os error 21)"},
      {"the home below a regular file",
       [&] {
         // A path component that is a regular file stops the creation of the home, so this row
         // fails before any temporary exists.
         write_file(dir_.path() / "file", "x");
         return dir_.path() / "file" / "home";
       },
       "failed to create Tovik home: Not a directory (os error 20)"},
  };
  for (const auto& r : rows) {
    fs::remove_all(home);
    const fs::path target_home = r.arrange();
    env_.set("TOVIK_HOME", target_home.string());
    auto answer = call("write_soul_md", {{"content", "new"}});
    ASSERT_FALSE(answer) << r.name;
    EXPECT_EQ(answer.error().text(), r.text) << r.name;
  }
  // A failed rename keeps what was there and removes its temporary.
  fs::remove_all(home);
  // Built again because the loop's second row and the cleanup above removed the folder.
  fs::create_directories(home / "SOUL.md" / "inside");
  env_.set("TOVIK_HOME", home.string());
  ASSERT_FALSE(call("write_soul_md", {{"content", "new"}}));
  EXPECT_TRUE(fs::exists(home / "SOUL.md" / "inside"));
  // One entry means SOUL.md alone; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
}

TEST_F(ShellCommandsTest, OpenPathNormalisesAndOpensOnlyWhatExists) {
  const fs::path file = dir_.path() / "notes.txt";
  write_file(file, "n");
  fs::create_directories(dir_.path() / "folder");
  // `answer` is an empty string when the path was opened and a message otherwise; `calls` is what
  // the opener must have recorded for this row alone.
  struct Row {
    std::string path;
    std::string answer;
    std::vector<std::string> calls;
  };
  // Outer spaces and one pair of single or double quotes are stripped, and ~ becomes HOME. A web
  // address gets no special treatment: it is looked up as a path, not found, and never reaches the
  // opener.
  const Row rows[] = {
      {"  \"" + file.string() + "\"  ", "", {"open_path " + file.string()}},
      {"~/notes.txt", "", {"open_path " + file.string()}},
      {"'" + (dir_.path() / "folder").string() + "'", "", {"open_path " + (dir_.path() / "folder").string()}},
      {"https://example.com/a.txt", "File not found: https://example.com/a.txt", {}},
      {"~/missing.txt", "File not found: " + (dir_.path() / "missing.txt").string(), {}},
  };
  for (const auto& r : rows) {
    auto before = opener_->calls().size();
    auto answer = call("shell_open_path", {{"path", r.path}});
    // A missing file is still a successful call; the page learns of it from the returned text, not
    // from a rejection.
    ASSERT_TRUE(answer) << r.path;
    EXPECT_EQ(*answer, r.answer) << r.path;
    auto calls = opener_->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), r.calls) << r.path;
  }
  // A failed launch is answered, not rejected.
  opener_->fail_with("Launcher file:///x failed with no handler");
  auto answer = call("shell_open_path", {{"path", file.string()}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Launcher file:///x failed with no handler");
}

TEST_F(ShellCommandsTest, RevealChecksThePathFirst) {
  const fs::path file = dir_.path() / "r.txt";
  write_file(file, "r");
  fs::create_directories(dir_.path() / "dir");
  // Each row sets exactly one of `error` and `call`: a path that is refused must not reach the
  // opener.
  struct Row {
    std::string path;
    std::optional<std::string> error;
    std::optional<std::string> call;
  };
  // The quoted empty path shows that the check for emptiness comes after the stripping. The NUL is
  // added through std::string(1, '\0') because a string built from a plain literal would end
  // there.
  const Row rows[] = {
      {" \"~/r.txt\" ", std::nullopt, "reveal_item " + file.string()},
      {(dir_.path() / "dir").string(), std::nullopt, "reveal_item " + (dir_.path() / "dir").string()},
      {"  ''  ", "reveal in dir: cannot make an empty path absolute", std::nullopt},
      {file.string() + std::string(1, '\0') + "x", "reveal in dir: strings passed to WinAPI cannot contain NULs",
       std::nullopt},
      {(dir_.path() / "gone").string(), "reveal in dir: path doesn't exist", std::nullopt},
  };
  for (const auto& r : rows) {
    auto before = opener_->calls().size();
    auto answer = call("shell_show_item_in_folder", {{"path", r.path}});
    if (r.error) {
      ASSERT_FALSE(answer) << r.path;
      EXPECT_EQ(answer.error().text(), *r.error);
    } else {
      ASSERT_TRUE(answer) << r.path << ": " << answer.error().text();
      EXPECT_EQ(*answer, nullptr);
    }
    auto calls = opener_->calls();
    // For a refused path the count must stay at `before`; for an accepted one it grows by exactly
    // one, which also makes calls.back() below this row's entry.
    ASSERT_EQ(calls.size(), before + (r.call ? 1 : 0)) << r.path;
    if (r.call) {
      EXPECT_EQ(calls.back(), *r.call);
    }
  }
  // Unlike shell_open_path, which answers with the launcher's text, this command rejects the call
  // and puts its own prefix before the opener's message.
  opener_->fail_with("no file manager");
  auto answer = call("shell_show_item_in_folder", {{"path", file.string()}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "reveal in dir: no file manager");
}

TEST_F(ShellCommandsTest, SoundSettingsStartTheFirstInstalledProgram) {
  // With the recorder's initial set of programs the GNOME panel is chosen, and the single recorded
  // call shows that no second program is started after it.
  EXPECT_EQ(call("shell_open_microphone_settings").value(), nullptr);
  EXPECT_THAT(opener_->calls(), ElementsAre("launch_app gnome-sound-panel.desktop"));

  // With only pavucontrol installed, the command passes over the GNOME panel and launches the one
  // that is there.
  opener_->set_installed_apps({"pavucontrol.desktop"});
  EXPECT_EQ(call("shell_open_microphone_settings").value(), nullptr);
  EXPECT_EQ(opener_->calls().back(), "launch_app pavucontrol.desktop");

  opener_->set_installed_apps({});
  auto none = call("shell_open_microphone_settings");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "open microphone settings: no sound settings program is installed");

  // A program has to be installed again, or the call would end with "no sound settings program is
  // installed" before the launch could fail.
  opener_->set_installed_apps({"pavucontrol.desktop"});
  opener_->fail_with("Launcher pavucontrol.desktop failed with boom");
  auto failed = call("shell_open_microphone_settings");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "open microphone settings: Launcher pavucontrol.desktop failed with boom");
}

}  // namespace
}  // namespace tovik::desktop

// The tray language: normalisation, the text table, the shared language file, the UI settings store, the two
// commands and the start-up restore.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "context/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/tray_icon.h"
#include "desktop/tray_language.h"
#include "shell/headless/headless_shell.h"
#include "shell/store.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/page_call.h"
#include "support/scoped_env.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using tovik::testing::slurp;

// Outer whitespace, including U+3000 and U+00A0, letter case and a region after '-' or '_' do not
// count: "ZH_tw" is zh and "  fr \t" is fr. What stands before the separator must be the whole
// code, so "zhx", "zh1", "z h" and "-zh" come out as English, as do an empty text and bytes that
// are not UTF-8.
TEST(TrayLanguage, Normalisation) {
  struct Case {
    const char* text;
    TrayLanguage language;
  };
  for (const auto& c : {Case{"zh-CN", TrayLanguage::zh},   Case{"ZH_tw", TrayLanguage::zh},
                        Case{"zh", TrayLanguage::zh},      Case{"  fr \t", TrayLanguage::fr},
                        Case{"fr_CA", TrayLanguage::fr},   Case{"fr_FR", TrayLanguage::fr},
                        Case{"ar-SA", TrayLanguage::ar},   Case{"\u3000AR\u00A0", TrayLanguage::ar},
                        Case{"en-US", TrayLanguage::en},   Case{"de", TrayLanguage::en},
                        Case{"pt", TrayLanguage::en},      Case{"pt-BR", TrayLanguage::en},
                        Case{"", TrayLanguage::en},        Case{"   ", TrayLanguage::en},
                        Case{"english", TrayLanguage::en}, Case{"-zh", TrayLanguage::en},
                        Case{"z", TrayLanguage::en},       Case{"zhx", TrayLanguage::en},
                        Case{"1", TrayLanguage::en},       Case{"86", TrayLanguage::en},
                        Case{"zh1", TrayLanguage::en},     Case{"z h", TrayLanguage::en},
                        Case{"\xFF\xFE", TrayLanguage::en}}) {
    EXPECT_EQ(normalize_tray_language(c.text), c.language) << '"' << c.text << '"';
  }
}

// A known key gives the text with its placeholder unfilled, and an unknown key gives nullopt
// instead of the key or the English text.
TEST(TrayLanguage, TextTable) {
  EXPECT_EQ(tray_text(TrayLanguage::en, "tray.quitTovik"), "Quit Tovik");
  EXPECT_EQ(tray_text(TrayLanguage::zh, "tray.running"), "运行中");
  EXPECT_EQ(tray_text(TrayLanguage::fr, "tray.openChat"), "Ouvrir la conversation");
  EXPECT_EQ(tray_text(TrayLanguage::ar, "tray.tooltipWithStatus"), "Tovik - {{status}}");
  EXPECT_EQ(tray_text(TrayLanguage::fr, "tray.nothing"), std::nullopt);
  EXPECT_EQ(tray_tooltip_text(TrayLanguage::en), "Tovik - AI Assistant");
  EXPECT_EQ(tray_tooltip_text(TrayLanguage::fr), "Tovik - Assistant IA");
  EXPECT_EQ(tray_language_code(TrayLanguage::ar), "ar");
}

// A data folder for the settings store and a runtime folder for the shared file, per test.
class TrayLanguageCommands : public ::testing::Test {
 protected:
  // Some tests call this again to start over, so each step must bear repeating. The temporary
  // folder is kept, which means files under "data" outlive a second call until the test removes
  // them.
  void SetUp() override {
    folder_ = [this]() -> Result<fs::path> { return dir_.path() / "data"; };
    // The shared file's path comes from this variable, so it must be set before the first write
    // below; shared_file() spells out the same place.
    env_.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    fs::create_directories(dir_.path() / "run");
    // Writing the file also makes the language current for the process, which undoes what an
    // earlier test or row chose. The file is then removed so that its presence later shows that
    // the code under test wrote it.
    write_shared_language_file(TrayLanguage::en);
    fs::remove(shared_file());
    auto ctx = context::build_application_context(nullptr);
    shell_ = std::make_unique<shell::HeadlessShell>(ctx.config.app.windows);
    shell_->set_dispatcher(app::invoke_handler);
    // The lambda reads folder_ at each call, so a test can swap the folder for a failing one after
    // the registry is built.
    stores_ = std::make_shared<shell::StoreRegistry>([this]() -> Result<fs::path> { return folder_(); });
    shell_->managed().manage(stores_);
  }

  fs::path shared_file() const { return dir_.path() / "run" / "vantor-tovik" / "vantor-tovik-language.txt"; }
  fs::path settings_file() const { return dir_.path() / "data" / "ui-settings.json"; }

  Result<ordered_json> call(const std::string& command, ordered_json args = ordered_json::object()) {
    return tovik::testing::page_call(*shell_, command, std::move(args), "main");
  }

  std::vector<shell::EmittedEvent> language_events() const {
    std::vector<shell::EmittedEvent> out;
    for (const auto& e : shell_->events())
      if (e.event == "tray:language-changed") out.push_back(e);
    return out;
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  std::function<Result<fs::path>()> folder_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<shell::StoreRegistry> stores_;
};

TEST_F(TrayLanguageCommands, SyncMakesTheLanguageCurrentEverywhere) {
  ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
  EXPECT_EQ(*call("current_tray_language"), "en");

  // Other keys of the store stay.
  fs::create_directories(settings_file().parent_path());
  // The temporary stream is closed at the end of the statement, so the whole text is on disk when
  // the command opens the store.
  std::ofstream(settings_file()) << R"({"theme": "dark", "language": "fr"})";
  auto r = call("sync_tray_language", {{"language", "ZH_tw"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(slurp(shared_file()), "zh");
  // ordered_json compares members in order, so this also holds "theme" to its first place.
  EXPECT_EQ(ordered_json::parse(slurp(settings_file())), (ordered_json{{"theme", "dark"}, {"language", "zh"}}));
  EXPECT_EQ(shell_->tray("main-tray")->spec.tooltip, "Tovik - AI 助手");
  ASSERT_EQ(language_events().size(), 1u);
  EXPECT_EQ(language_events()[0].payload, "zh");
  EXPECT_EQ(*call("current_tray_language"), "zh");

  // Anything else is English, stored as its code.
  ASSERT_TRUE(call("sync_tray_language", {{"language", "de"}}));
  EXPECT_EQ(slurp(shared_file()), "en");
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["language"], "en");
  EXPECT_EQ(shell_->tray("main-tray")->spec.tooltip, "Tovik - AI Assistant");
  EXPECT_EQ(*call("current_tray_language"), "en");
}

// A missing icon is no error: only the tooltip has nowhere to go, while the language and the event
// are handled as usual.
TEST_F(TrayLanguageCommands, WithoutATrayIconTheRestStillHappens) {
  ASSERT_TRUE(call("sync_tray_language", {{"language", "fr_FR"}}));
  EXPECT_FALSE(shell_->has_tray_icon("main-tray"));
  EXPECT_EQ(language_events().size(), 1u);
  EXPECT_EQ(*call("current_tray_language"), "fr");
}

// The command sets the language and the shared file first, then saves the store, and changes the
// tooltip and sends the event last. A store failure therefore returns an error with the first two
// done and the last two left out.
TEST_F(TrayLanguageCommands, StoreFailuresComeAfterTheLanguageAndTheSharedFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no data folder", [this] { folder_ = []() -> Result<fs::path> { return fail("no home folder"); }; },
       "open ui settings store: application data folder: no home folder"},
      {"damaged store file",
       [this] {
         fs::create_directories(settings_file().parent_path());
         std::ofstream(settings_file()) << "{not json";
       },
       "open ui settings store: read store " + settings_file().string() + ": the file is not valid JSON"},
      // The data folder is a file: the store reads as empty, and saving it fails.
      {"data folder is a file",
       [this] {
         fs::create_directories(dir_.path());
         std::ofstream(dir_.path() / "data") << "x";
       },
       "save ui settings store: create store folder"},
  };
  for (const auto& c : cases) {
    // Brings back the working folder_ that the first row replaces, and English as the current
    // language, so that "ar" below is this row's doing.
    SetUp();
    ASSERT_TRUE(create_main_tray(*shell_, app_icon_ico()));
    c.arrange();
    auto r = call("sync_tray_language", {{"language", "ar"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(*call("current_tray_language"), "ar") << c.name;
    EXPECT_EQ(slurp(shared_file()), "ar") << c.name;
    EXPECT_EQ(shell_->tray("main-tray")->spec.tooltip, "Tovik - AI Assistant") << c.name;
    EXPECT_TRUE(language_events().empty()) << c.name;
    // Clears away the damaged file or the plain file named "data"; remove_all takes either a
    // folder or a file.
    fs::remove_all(dir_.path() / "data");
  }
  // A damaged file is left as it was.
  SetUp();
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << "{not json";
  ASSERT_FALSE(call("sync_tray_language", {{"language", "ar"}}));
  EXPECT_EQ(slurp(settings_file()), "{not json");
}

TEST_F(TrayLanguageCommands, ArgumentErrors) {
  auto missing = call("sync_tray_language");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "command sync_tray_language missing required key language");
  // A number is refused, not turned into text, and the checks below show that neither bad call got
  // as far as the language or the shared file.
  auto number = call("sync_tray_language", {{"language", 1}});
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error().text(), HasSubstr("invalid args `language` for command `sync_tray_language`"));
  EXPECT_EQ(*call("current_tray_language"), "en");
  EXPECT_FALSE(fs::exists(shared_file()));
}

// An unwritable shared file is logged, and the command still succeeds.
TEST_F(TrayLanguageCommands, AnUnwritableSharedFileIsOnlyLogged) {
  const auto logged = tovik::testing::run_forked(
      [this] {
        // The folder from SetUp has to go first; with a plain file in its place, no folder for the
        // shared file can be made beneath it.
        fs::remove_all(dir_.path() / "run");
        std::ofstream(dir_.path() / "run") << "a file where the runtime folder should be";
        auto r = call("sync_tray_language", {{"language", "fr"}});
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(*call("current_tray_language"), "fr");
        EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["language"], "fr");
      },
      dir_.path() / "logs");
  EXPECT_THAT(logged, HasSubstr("WARN"));
  EXPECT_THAT(logged, HasSubstr("failed to write shared language file"));
  EXPECT_THAT(logged, HasSubstr("vantor-tovik-language.txt"));
}

// Only a stored string is acted on: it is normalised, made current and written to the shared file,
// even when it ends as English, as "xx" does. A number, null, a list, a missing key, a missing
// store or broken JSON leaves English current and writes nothing.
TEST_F(TrayLanguageCommands, StartUpRestore) {
  struct Case {
    const char* stored;  // the store file's content, or null for none
    TrayLanguage language;
    bool file_written;
  };
  for (const auto& c :
       {Case{nullptr, TrayLanguage::en, false}, Case{R"({"language": "fr-CA"})", TrayLanguage::fr, true},
        Case{R"({"language": "xx"})", TrayLanguage::en, true}, Case{R"({"language": 1})", TrayLanguage::en, false},
        Case{R"({"language": null})", TrayLanguage::en, false},
        Case{R"({"language": ["zh"]})", TrayLanguage::en, false}, Case{R"({"theme": "dark"})", TrayLanguage::en, false},
        Case{"[1", TrayLanguage::en, false}}) {
    // Needed for each row, since the one before may have left French current and the shared file
    // in place.
    SetUp();
    fs::remove_all(dir_.path() / "data");
    if (c.stored) {
      fs::create_directories(settings_file().parent_path());
      std::ofstream(settings_file()) << c.stored;
    }
    restore_tray_language(*stores_);
    EXPECT_EQ(current_tray_language(), c.language) << (c.stored ? c.stored : "none");
    EXPECT_EQ(fs::exists(shared_file()), c.file_written) << (c.stored ? c.stored : "none");
  }
}

TEST(NativeWindowIcon, AFolderThatCannotBeWrittenLeavesTheIconsAndLogs) {
  tovik::testing::TempDir dir;
  std::ofstream(dir.path() / "occupied") << "a file where the temporary folder should be";
  const auto logged = tovik::testing::run_forked(
      [&] {
        shell::HeadlessShell s;
        s.add_window("main", true);
        // Two ways to fail are covered: a folder path that is really a file, and a failed Result
        // whose own text has to reach the log. Neither stops the body, and the window just keeps
        // its empty icon list.
        apply_native_window_icon(s, app_icon_ico(), dir.path() / "occupied");
        apply_native_window_icon(s, app_icon_ico(), Result<fs::path>(fail("no runtime folder")));
        EXPECT_TRUE(s.window("main").icons.empty());
      },
      dir.path() / "logs");
  EXPECT_THAT(logged, HasSubstr("failed to apply native window icons"));
  EXPECT_THAT(logged, HasSubstr("no runtime folder"));
}

}  // namespace
}  // namespace tovik::desktop

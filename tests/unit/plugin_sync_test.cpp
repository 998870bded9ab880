// Copying an agent package's plug-in folders into the Tovik home and removing them again; entries out of bounds are
// refused before anything is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "component/plugin_sync.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/scoped_env.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and the content can be read at once. Binary
// mode keeps the bytes as given.
void write_text_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Takes a snapshot of everything below root for comparison: a folder maps to "dir", a link to "->
// " and its target, and a file to its content. Comparing two snapshots therefore reveals added,
// removed and changed entries alike. A root that does not exist gives an empty map.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Links must be tested first, because is_directory follows them and would report a link to a
    // folder as a plain folder. The iterator itself does not descend into linked folders by
    // default.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = slurp(it->path());
    }
  }
  return out;
}

// Builds a private tree with a Tovik home, a user home and an agent package, and points the
// environment at it, so that syncing works on these folders and not on the real home of whoever
// runs the tests.
class PluginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time in separate folders; the
    // removal that follows clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("tovik-plugins-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "tovik-home";
    user_ = root_ / "user";
    pkg_ = root_ / "agents" / "demo" / "1.2.0";
    fs::create_directories(home_ / "plugins");
    fs::create_directories(user_);
    // TOVIK_HOME and HOME are set to different folders on purpose: a target under ~/.tovik must
    // land in the first and any other ~/ target in the second.
    env_.set("TOVIK_HOME", home_.string());
    env_.set("VANTOR_HOME", std::nullopt);
    env_.set("HOME", user_.string());
    write_text_file(pkg_ / "plugins" / "demo" / "plugin.json", "{}");
    write_text_file(pkg_ / "plugins" / "demo" / "lib" / "code.js", "code");
    // Cache folders at two depths check that they are left out throughout the tree. The file
    // __pycache__.txt only starts with that name and has to be copied.
    write_text_file(pkg_ / "plugins" / "demo" / "__pycache__" / "x.pyc", "cache");
    write_text_file(pkg_ / "plugins" / "demo" / "lib" / "__pycache__" / "y.pyc", "cache");
    write_text_file(pkg_ / "plugins" / "demo" / "lib" / "__pycache__.txt", "kept");
    write_text_file(pkg_ / "plugins" / "other" / "o.txt", "other");
    // Serves as a source that exists but is not a folder.
    write_text_file(pkg_ / "README", "a file, not a folder");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, home_, user_, pkg_;
  testing::ScopedEnv env_;
};

// Only a leading "~/" is expanded, and "~/.tovik" goes to the Tovik home instead of the user's.
// With ~/.tovik/plugins/demo the result is tovik-home/plugins/demo, with ~/demo it is user/demo. A
// lone "~", a backslash after it and $HOME stay as written, and the capital in ~/.Tovik makes it
// an ordinary folder of the user.
TEST_F(PluginSyncTest, ExpandsTargets) {
  struct Row {
    const char* text;
    fs::path want;
  };
  const Row rows[] = {
      {"~/.tovik/plugins/demo", home_ / "plugins/demo"},
      {"~/demo", user_ / "demo"},
      {"~", "~"},
      {"~\\demo", "~\\demo"},
      {"$HOME/demo", "$HOME/demo"},
      {"/opt/x", "/opt/x"},
      {"~/.Tovik/x", user_ / ".Tovik/x"},
  };
  for (const auto& r : rows) EXPECT_EQ(plugin_target_path(r.text), r.want) << r.text;
}

TEST_F(PluginSyncTest, CopiesWithoutCachesAndReplacesTheOldCopy) {
  // Lies in the target before the first sync. It is absent from the expected tree, so the sync has
  // to replace the folder and not merge into it.
  write_text_file(home_ / "plugins" / "demo" / "stale.txt", "from an earlier version");
  // The second source does not exist and the third is a file; both are passed over without an
  // error. The last target needs a parent folder that is not there yet.
  const std::vector<PluginSync> entries = {{"plugins/demo", "~/.tovik/plugins/demo"},
                                           {"plugins/missing", "~/.tovik/plugins/missing"},
                                           {"README", "~/.tovik/plugins/readme"},
                                           {"plugins/other", "~/.tovik/plugins/nested/other"}};
  // The second round runs over the copies made by the first and must end in the same tree.
  for (int round = 0; round < 2; ++round) {
    auto got = sync_agent_plugins(pkg_, entries);
    ASSERT_TRUE(got) << got.error().text();
    // Only targets really copied are returned, in the order of the entries: two of the four here.
    EXPECT_EQ(*got, (std::vector<fs::path>{home_ / "plugins/demo", home_ / "plugins/nested/other"})) << round;
    // The whole plugins folder is compared, so a copied cache or a folder made for a skipped entry
    // would fail too.
    const std::map<std::string, std::string> want = {{"demo", "dir"},
                                                     {"demo/plugin.json", "{}"},
                                                     {"demo/lib", "dir"},
                                                     {"demo/lib/code.js", "code"},
                                                     {"demo/lib/__pycache__.txt", "kept"},
                                                     {"nested", "dir"},
                                                     {"nested/other", "dir"},
                                                     {"nested/other/o.txt", "other"}};
    EXPECT_EQ(tree_of(home_ / "plugins"), want) << round;
  }

  // The list still holds the two entries that were never copied; removal has to pass over them.
  remove_synced_plugins(entries);
  // Removal deletes the target itself but leaves the parent folder that the sync had created for
  // it.
  EXPECT_EQ(tree_of(home_ / "plugins"), (std::map<std::string, std::string>{{"nested", "dir"}}));
  // An empty list is a success with nothing synced, not an error.
  EXPECT_TRUE(sync_agent_plugins(pkg_, {}).value().empty());
}

TEST_F(PluginSyncTest, RefusesEntriesOutOfBoundsBeforeTouchingAnything) {
  fs::create_directories(root_ / "elsewhere");
  // A path below this link looks as if it were inside the plugins folder, yet leads to
  // root_/elsewhere. Comparing the path text alone would let it through.
  fs::create_symlink(root_ / "elsewhere", home_ / "plugins" / "escape");
  // Sits at the target of the good entry, so syncing that entry before the bad one is found would
  // change the tree.
  write_text_file(home_ / "plugins" / "demo" / "old.txt", "old copy");
  // Sits at the target ~/demo, where a removal without the bounds check would delete it.
  write_text_file(user_ / "demo" / "mine.txt", "the user's own");
  const std::string plugins = (home_ / "plugins").string();
  struct Row {
    PluginSync entry;
    std::string error;
  };
  // The first five rows have a bad source, the rest a bad target. For example, plugins/../../x
  // goes down one folder and up two, ending one level above the package; the same path with
  // backslashes is refused as well. The plugins folder itself is no valid target, with or without
  // a trailing slash, since replacing it would take every other plug-in along.
  const Row rows[] = {
      {{"/etc", "~/.tovik/plugins/x"}, "plugin source outside the package: /etc"},
      {{"../../other", "~/.tovik/plugins/x"}, "plugin source outside the package: ../../other"},
      {{"plugins/../../x", "~/.tovik/plugins/x"}, "plugin source outside the package: plugins/../../x"},
      {{"plugins\\..\\..\\x", "~/.tovik/plugins/x"}, "plugin source outside the package: plugins\\..\\..\\x"},
      {{"", "~/.tovik/plugins/x"}, "plugin source outside the package: "},
      {{"plugins/demo", "~/demo"}, "plugin target outside " + plugins + ": " + (user_ / "demo").string()},
      {{"plugins/demo", "~/.tovik/plugins"}, "plugin target outside " + plugins + ": " + plugins},
      {{"plugins/demo", "~/.tovik/plugins/"}, "plugin target outside " + plugins + ": " + plugins + "/"},
      {{"plugins/demo", "~/.tovik/plugins/../evil"}, "plugin target outside " + plugins + ": " + plugins + "/../evil"},
      {{"plugins/demo", "~/.tovik/plugins/escape/x"},
       "plugin target outside " + plugins + ": " + plugins + "/escape/x"},
      {{"plugins/demo", "/tmp/tovik-evil"}, "plugin target outside " + plugins + ": /tmp/tovik-evil"},
      {{"plugins/demo", "relative/x"}, "plugin target outside " + plugins + ": relative/x"},
  };
  // Covers the package, both homes and the folder behind the link, so a write or deletion anywhere
  // in them is noticed.
  const auto before = tree_of(root_);
  for (const auto& r : rows) {
    // A good entry first: it must not be synced either.
    auto got = sync_agent_plugins(pkg_, {{"plugins/demo", "~/.tovik/plugins/demo"}, r.entry});
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().message(), r.error);
    EXPECT_EQ(tree_of(root_), before) << r.error;
    // The removal skips it and goes on.
    remove_synced_plugins({r.entry});
    // The tree is the evidence here: the refused entry must not have led to any deletion.
    EXPECT_EQ(tree_of(root_), before) << r.error;
  }
}

// All three entries are within bounds, so the error arises during copying. Entries already copied
// stay in place, and those after the failing one are not started.
TEST_F(PluginSyncTest, AFailedCopyStopsAtItsEntry) {
  // The second target needs a folder at this path, and creating one below a plain file fails.
  write_text_file(home_ / "plugins" / "blocked", "a file where a folder is expected");
  const std::vector<PluginSync> entries = {{"plugins/demo", "~/.tovik/plugins/first"},
                                           {"plugins/other", "~/.tovik/plugins/blocked/second"},
                                           {"plugins/other", "~/.tovik/plugins/third"}};
  auto got = sync_agent_plugins(pkg_, entries);
  ASSERT_FALSE(got);
  // The outermost message names the failing entry with its full source and target paths.
  EXPECT_EQ(got.error().message(), fmt::format("sync plugin {} -> {}", (pkg_ / "plugins/other").string(),
                                               (home_ / "plugins/blocked/second").string()));
  // Guards the index below: with fewer than two messages, size() - 2 would wrap around, as the
  // size is unsigned.
  ASSERT_GE(got.error().chain().size(), 2u);
  // The message next to the last names the step that failed, creating the target folder; the last
  // one is its cause.
  EXPECT_EQ(got.error().chain()[got.error().chain().size() - 2],
            "create " + (home_ / "plugins/blocked/second").string());
  EXPECT_EQ(slurp(home_ / "plugins" / "first" / "plugin.json"), "{}");
  EXPECT_FALSE(fs::exists(home_ / "plugins" / "third"));
}

TEST_F(PluginSyncTest, LogsWhatItSkipsAndSyncs) {
  // Each row pairs an action with the pieces of text its log must contain.
  struct Row {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> lines;  // parts of each logged line, in order; none: nothing logged
  };
  const Row rows[] = {
      {"synced and skipped",
       [&] {
         (void)sync_agent_plugins(pkg_, {{"README", "~/.tovik/plugins/r"}, {"plugins/demo", "~/.tovik/plugins/d"}});
       },
       {"WARN", "pluginsToSync source missing; skipping", (pkg_ / "README").string(), "INFO",
        "synced agent plugin to ~/.tovik/plugins", (home_ / "plugins/d").string()}},
      {"never synced",
       [&] {
         remove_synced_plugins({{"plugins/demo", "~/.tovik/plugins/never"}});
       },
       {}},
      {"out of bounds",
       [&] {
         // The target is outside the plugins folder. Removal reports no error to its caller, so
         // the refusal is visible only in the log.
         remove_synced_plugins({{"plugins/demo", "~/demo"}});
       },
       {"WARN", "failed to remove synced plugin copy", (user_ / "demo").string(), "plugin target outside"}},
  };
  int n = 0;
  for (const auto& r : rows) {
    // A separate folder per row keeps the log of one action from being counted for another.
    const fs::path logs = root_ / ("log-" + std::to_string(++n));
    tovik::testing::run_forked(r.run, logs);
    std::string log;
    // Joins all files in the folder, so the test does not depend on how the log files are named.
    for (const auto& e : fs::directory_iterator(logs)) log += slurp(e.path());
    std::size_t at = 0;
    for (const auto& part : r.lines) {
      // Each search starts at the previous match, so the parts must occur in the listed order;
      // other text may stand between them.
      at = log.find(part, at);
      ASSERT_NE(at, std::string::npos) << r.name << ": " << part << "\n" << log;
    }
    // With no parts listed, the log has to be entirely empty, not merely free of warnings.
    if (r.lines.empty()) {
      EXPECT_EQ(log, "") << r.name;
    } else {
      EXPECT_NE(log.find(kPluginSyncLogTarget), std::string::npos) << r.name;
    }
  }
}

// Entries as the agent's package lists them.
std::vector<PluginSync> owned_by(const std::string& agent, std::vector<PluginSync> entries) {
  // Sets the owner on a copy of the list. The other tests leave this field out of their entries
  // and so sync without naming an agent.
  for (auto& e : entries) e.owner = agent;
  return entries;
}

TEST_F(PluginSyncTest, ATargetBelongsToTheAgentThatSyncedIt) {
  // The package's manifest names its agent, and its entries are that agent's.
  write_text_file(pkg_ / "manifest.json",
                  R"({"agentId":"agent-a","version":"1.2.0","vantorIntegration":{"pluginsToSync":[)"
                  R"({"source":"plugins/demo","target":"~/.tovik/plugins/shared"},)"
                  R"({"source":"plugins/other","target":"~/.tovik/plugins/outer/inner"}]}})");
  // The entries in the JSON carry no owner; reading the manifest has to fill it in from agentId,
  // as checked below.
  auto manifest = read_package_manifest(pkg_);
  ASSERT_TRUE(manifest) << manifest.error().text();
  const std::vector<PluginSync> a = manifest->vantor_integration.plugins_to_sync;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].owner, "agent-a");
  ASSERT_TRUE(sync_agent_plugins(pkg_, a));

  const fs::path shared = home_ / "plugins" / "shared";
  const fs::path inner = home_ / "plugins" / "outer" / "inner";
  struct Row {
    const char* target;
    std::string error;
  };
  // The rows try the same folder, the same folder spelled through x/.., a folder inside it, and a
  // folder that contains another of agent-a's targets. The last must be refused because replacing
  // outer would wipe outer/inner. The messages keep the target's spelling as given, x/../shared
  // included.
  const Row rows[] = {
      {"~/.tovik/plugins/shared", "plugin target " + shared.string() + " belongs to agent 'agent-a'"},
      {"~/.tovik/plugins/x/../shared",
       "plugin target " + (home_ / "plugins/x/../shared").string() + " belongs to agent 'agent-a'"},
      {"~/.tovik/plugins/shared/sub", "plugin target " + (shared / "sub").string() + " belongs to agent 'agent-a'"},
      {"~/.tovik/plugins/outer",
       "plugin target " + (home_ / "plugins/outer").string() + " holds " + inner.string() + " of agent 'agent-a'"},
  };
  // The record of owners lies under root_ too, so a refused sync that altered it would also be
  // noticed.
  const auto before = tree_of(root_);
  for (const auto& r : rows) {
    // A free target first: it must not be synced either.
    const auto b = owned_by("agent-b", {{"plugins/other", "~/.tovik/plugins/b-own"}, {"plugins/other", r.target}});
    // The refusal concerns the second entry, yet b-own must not appear either: ownership is
    // checked for the whole list before copying starts.
    auto synced = sync_agent_plugins(pkg_, b);
    ASSERT_FALSE(synced) << r.target;
    EXPECT_EQ(synced.error().text(), r.error);
    // The check alone gives the same answer as the sync, with the same text.
    auto checked = check_plugin_entries(pkg_, b);
    ASSERT_FALSE(checked) << r.target;
    EXPECT_EQ(checked.error().text(), r.error);
    // Removal by another agent has to leave the folder in place, although the entry names an
    // existing target within bounds.
    remove_synced_plugins(owned_by("agent-b", {{"plugins/other", r.target}}));
    EXPECT_EQ(tree_of(root_), before) << r.target;
  }

  // The owner updates its own: the new copy replaces the old.
  write_text_file(pkg_ / "plugins" / "demo" / "plugin.json", "{\"v\": 2}");
  ASSERT_TRUE(sync_agent_plugins(pkg_, a));
  EXPECT_EQ(slurp(shared / "plugin.json"), "{\"v\": 2}");

  // Once the owner has removed its copy, the target is free for another agent.
  remove_synced_plugins(a);
  // Both targets have to go, so that the next sync meets neither the folder nor agent-a's claim.
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_FALSE(fs::exists(inner));
  auto taken = sync_agent_plugins(pkg_, owned_by("agent-b", {{"plugins/other", "~/.tovik/plugins/shared"}}));
  ASSERT_TRUE(taken) << taken.error().text();
  // This file exists only in plugins/other, which shows that the folder now holds agent-b's copy.
  EXPECT_EQ(slurp(shared / "o.txt"), "other");
  // ...and no longer agent-a's to remove.
  remove_synced_plugins(a);
  EXPECT_EQ(slurp(shared / "o.txt"), "other");

  // A folder its owner recorded but that is gone (removed by hand) holds nothing back.
  fs::remove_all(shared);
  // The target was last recorded for agent-b. Its claim counts only while the folder exists, so
  // agent-a can take the target again.
  ASSERT_TRUE(sync_agent_plugins(pkg_, a));
  EXPECT_EQ(slurp(shared / "plugin.json"), "{\"v\": 2}");
}

// The one message (all an apply answers) says what is wrong with the record.
TEST_F(PluginSyncTest, AnUnreadableRecordOfOwnersTouchesNothing) {
  // The record lies beside the plugins folder, not in it.
  const fs::path record = home_ / "plugin-owners.json";
  // Occupies the target, so a sync or removal that went ahead without knowing the owners would
  // change it.
  write_text_file(home_ / "plugins" / "demo" / "old.txt", "old copy");
  const auto entries = owned_by("agent-a", {{"plugins/demo", "~/.tovik/plugins/demo"}});
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  };
  // The rows cover valid JSON of the wrong shape, text that does not parse, and a path that is not
  // a file. None of them may be taken for an empty record, since every target would then seem
  // free.
  const std::vector<Row> rows = {
      {"not a record of owners", [&] { write_text_file(record, "{\"demo\": 1}"); }, "expected a string"},
      {"not JSON", [&] { write_text_file(record, "{ torn"); }, "syntax error"},
      {"a folder", [&] { fs::create_directories(record); }, "not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The previous row may have left a file or a folder here; remove_all clears either and accepts
    // a missing path.
    fs::remove_all(record);
    r.arrange();
    // Taken after the bad record is in place, so the comparison also demands that it is neither
    // repaired nor deleted.
    const auto before = tree_of(root_);
    auto synced = sync_agent_plugins(pkg_, entries);
    ASSERT_FALSE(synced);
    // The start and the reason are matched separately, which leaves the rest of the parser's
    // wording open.
    EXPECT_THAT(synced.error().message(), ::testing::StartsWith("read plugin owners " + record.string() + ": "));
    EXPECT_THAT(synced.error().message(), ::testing::HasSubstr(r.reason));
    remove_synced_plugins(entries);
    EXPECT_EQ(tree_of(root_), before);
  }
}

// Temporaries of writes a crash cut short go when the record is next written; other files beside it stay.
TEST_F(PluginSyncTest, TemporariesLeftByACrashGoAtTheNextWrite) {
  // Both names have a leading dot, the record's file name, some middle part and .tmp. The short
  // "x" shows that the middle part need not look like an identifier.
  const std::vector<std::string> stale = {".plugin-owners.json.0b5e7c2a-1f3d-4e8b-9a6c-2d4f6b8e0a1c.tmp",
                                          ".plugin-owners.json.x.tmp"};
  for (const auto& name : stale) write_text_file(home_ / name, "{\"half");
  // This name belongs to a different file, and the next one lacks the leading dot; a looser
  // pattern would delete them.
  write_text_file(home_ / ".config.yaml.1-1.tmp", "another file's");
  write_text_file(home_ / "plugin-owners.json.tmp", "not one of them");
  // A successful sync for a named agent writes the record, and that write clears the leftovers.
  ASSERT_TRUE(sync_agent_plugins(pkg_, owned_by("agent-a", {{"plugins/demo", "~/.tovik/plugins/demo"}})));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(home_ / name)) << name;
  EXPECT_TRUE(fs::exists(home_ / ".config.yaml.1-1.tmp"));
  EXPECT_TRUE(fs::exists(home_ / "plugin-owners.json.tmp"));
  EXPECT_TRUE(fs::exists(home_ / "plugin-owners.json"));
}

}  // namespace
}  // namespace tovik::component

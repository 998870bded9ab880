// Unpacking agent packages: good ones intact, hostile ones refused without a byte outside the staging folder, the
// virtual-environment fix-up, and a failed check or promotion that leaves the old version folder as it was.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "component/extract.h"
#include "component/manifests.h"
#include "component/prune.h"
#include "core/log.h"
#include "support/child_io.h"

namespace tovik::component {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

// The stream is a temporary, closed at the end of the statement, so the bytes can be read back on
// the next line. An existing file is overwritten.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry below root, links not followed: files with their bytes and mode, folders, links with their target.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to root and the map sorts them, so two snapshots compare equal
  // whatever order the folders were listed in. A missing root gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // lstat looks at the link itself, so a link is recorded by its target and not by what it
    // points to.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      // A file holding "keep" with mode 0644 is stored as "644 keep", so a comparison notices a
      // changed mode as well as changed bytes. Folder modes are not recorded.
      out[rel] = fmt::format("{:o} {}", st.st_mode & 07777, slurp(it->path()));
    }
  }
  return out;
}

// The archives are generated once for the whole suite by a Python script, while each test gets a
// fresh root_ with an install folder, a runtime and bystander files. The process id in both names
// keeps test processes running at the same time apart.
class PackageExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = fs::temp_directory_path() / ("tovik-packages-" + std::to_string(::getpid()));
    fs::remove_all(fixtures_);
    const std::string cmd = fmt::format("python3 {}/make_packages.py {}", TOVIK_FIXTURES_DIR, fixtures_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tovik-extract-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    install_ = root_ / "agents" / "demo-agent";
    // A stand-in runtime whose interpreter and library are Debian's own.
    runtime_ = root_ / "core" / ".python";
    fs::create_directories(runtime_ / "bin");
    fs::create_symlink("/usr/bin/python3", runtime_ / "bin" / "python");
    fs::create_symlink("/usr/lib", runtime_ / "lib");
    // What a hostile package must not reach: a sibling of the install root and an installed version.
    spit(root_ / "agents" / "sentinel" / "keep.txt", "keep");
    spit(install_ / "1.0.0" / "manifest.json", "{\"version\": \"1.0.0\"}");
    fs::create_symlink(root_ / "agents" / "sentinel", root_ / "agents" / "sentinel-link");
  }
  // remove_all deletes symbolic links without following them, so the runtime's links to /usr/lib
  // and the system interpreter go, but not what they point to.
  void TearDown() override { fs::remove_all(root_); }

  fs::path pkg(const char* name) const { return fixtures_ / name; }

  static inline fs::path fixtures_;
  fs::path root_, install_, runtime_;
};

// Both archives are unpacked as version 1.2.0, so the second pass also replaces the folder left by
// the first.
TEST_F(PackageExtract, GoodPackagesUnpackIntact) {
  for (const char* name : {"good.zip", "good.tar.gz"}) {
    auto got = extract_agent_package(pkg(name), install_, "1.2.0", runtime_);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    const fs::path v = install_ / "1.2.0";
    EXPECT_EQ(*got, v);
    EXPECT_EQ(slurp(v / "demo_agent" / "__main__.py"), "print('demo agent')\n") << name;
    EXPECT_EQ(slurp(v / "demo_agent" / "util.py"), "VALUE = 42\n") << name << ": \"\\\" is a separator";
    EXPECT_EQ(slurp(v / "plugins" / "demo" / "lib" / "code.js"), "export default 1;\n") << name;
    // Only the home line is changed to the runtime's bin folder; the other settings come through
    // as packed.
    EXPECT_EQ(slurp(v / ".venv" / "pyvenv.cfg"),
              "home = " + (runtime_ / "bin").string() +
                  "\nimplementation = CPython\nversion_info = 3.11.4\ninclude-system-site-packages = false\n")
        << name;
    // python3 points straight at the runtime's python, not at its neighbour in .venv/bin.
    EXPECT_EQ(fs::read_symlink(v / ".venv" / "bin" / "python3"), runtime_ / "bin" / "python") << name;
    EXPECT_FALSE(fs::exists(install_ / ".staging-1.2.0")) << name;
    EXPECT_EQ(slurp(install_ / "1.0.0" / "manifest.json"), "{\"version\": \"1.0.0\"}") << name;
  }
}

// Entry names are UTF-8 in the archive, whatever the locale this process runs in (tests run in the POSIX one).
TEST_F(PackageExtract, MultibyteNamesUnpackInThePosixLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  std::string wide;
  // The letter takes two bytes in UTF-8, so 127 of them and the final "x" make 255 bytes, the
  // longest single file name common Linux file systems accept.
  for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
  wide += "x";
  auto got = extract_agent_package(pkg("multibyte.zip"), install_, "1.2.0", runtime_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(slurp(*got / "plugins" / wide / "plugin.json"), "{\"name\": \"wide\"}\n");
}

TEST_F(PackageExtract, HostileArchivesAreRefusedAndWriteNothingOutside) {
  struct Row {
    const char* name;
    std::string reason;  // inside "tar extract failed for {} ({})"
    ExtractLimits limits = {};
  };
  // In the deep case "a/b" goes down two levels and three ".." go up, ending one level above the
  // folder. The backslash rows show that both separators count, and that a backslash kept in the
  // name is printed doubled. An empty reason leaves the wording open.
  const Row rows[] = {
      {"hostile-dotdot.zip", "entry \"../evil.txt\" climbs out of the folder"},
      {"hostile-deep-dotdot.zip", "entry \"a/b/../../../evil.txt\" climbs out of the folder"},
      {"hostile-backslash-dotdot.zip", "entry \"../evil.txt\" climbs out of the folder"},
      {"hostile-backslash-dotdot.tar", "entry \"a\\\\..\\\\..\\\\evil.txt\" climbs out of the folder"},
      {"hostile-absolute.zip", "entry \"/tmp/tovik-evil.txt\" has an absolute name"},
      {"hostile-absolute.tar", "entry \"/tmp/tovik-evil.txt\" has an absolute name"},
      {"hostile-drive.zip", "entry \"C:/evil.txt\" has an absolute name"},
      {"hostile-symlink.tar", "entry \"escape\" is a link"},
      {"hostile-hardlink.tar", "entry \"passwd\" is a link"},
      {"hostile-device.tar", "entry \"null\" is neither a file nor a folder"},
      {"hostile-fifo.tar", "entry \"pipe\" is neither a file nor a folder"},
      {"bomb.zip", "more than 1048576 bytes unpacked", {.max_entries = 200'000, .max_unpacked_bytes = 1 << 20}},
      {"many.zip", "more than 10 entries", {.max_entries = 10, .max_unpacked_bytes = 1 << 20}},
      {"hostile-truncated.zip", ""},
      {"hostile-not-an-archive.zip", ""},
  };
  // The snapshot covers all of root_, so a leftover staging folder, a touched neighbour or a
  // changed installed version would each show up as a difference.
  const auto before = tree(root_);
  for (const auto& r : rows) {
    ExtractOptions options;
    options.limits = r.limits;
    auto got = extract_agent_package(pkg(r.name), install_, "1.2.0", runtime_, options);
    ASSERT_FALSE(got) << r.name;
    const std::string head = fmt::format("tar extract failed for {} (", pkg(r.name).string());
    EXPECT_TRUE(got.error().message().starts_with(head)) << r.name << ": " << got.error().message();
    if (!r.reason.empty()) {
      EXPECT_EQ(got.error().message(), head + r.reason + ")") << r.name;
    }
    // An empty reason would make the message exactly head plus ")", which is head.size() + 1
    // characters, so anything longer has some text between the brackets.
    EXPECT_GT(got.error().message().size(), head.size() + 1) << r.name << ": a reason is given";
    EXPECT_EQ(tree(root_), before) << r.name;
    // This path lies outside root_, where the snapshot can't see it, so the absolute names need a
    // check of their own.
    EXPECT_FALSE(fs::exists("/tmp/tovik-evil.txt")) << r.name;
  }
  // The caps themselves are what stops them: with the defaults both unpack.
  EXPECT_TRUE(extract_agent_package(pkg("bomb.zip"), install_, "1.2.0", runtime_));
  EXPECT_TRUE(extract_agent_package(pkg("many.zip"), install_, "1.2.0", runtime_));
}

TEST_F(PackageExtract, KeepsNoSetIdBits) {
  auto got = extract_agent_package(pkg("setuid.zip"), install_, "1.2.0", runtime_);
  ASSERT_TRUE(got) << got.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat((*got / "bin" / "tool").c_str(), &st), 0);
  // The mask 07777 takes in the set-user-id, set-group-id and sticky bits, so equality with 0755
  // means that none of them is left.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The mode of the install folder bounds what is unpacked below it. Under 0755 the file "tool" ends
// as 0750; under 0700 the same file ends as 0700, and data.txt goes from 0644 to 0600.
TEST_F(PackageExtract, NobodyElseMayWriteAndAPrivateFolderStaysPrivate) {
  struct Case {
    unsigned root_mode;
    std::map<std::string, unsigned> modes;  // below the version folder ("" is the version folder)
  };
  const Case cases[] = {
      {0755,
       {{"", 0755},
        {"open", 0755},
        {"open/run.sh", 0755},
        {"open/data.txt", 0644},
        {"tool", 0750},
        {"secret.txt", 0600}}},
      {0700,
       {{"", 0700},
        {"open", 0700},
        {"open/run.sh", 0700},
        {"open/data.txt", 0600},
        {"tool", 0700},
        {"secret.txt", 0600}}},
  };
  // Folders are made under the usual umask, which only ever narrows them.
  struct Umask {
    // umask returns the previous mask and applies to the whole process, so the destructor puts it
    // back even when an ASSERT leaves the test early.
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } usual;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.root_mode));
    fs::permissions(install_, fs::perms(c.root_mode));
    auto got = extract_agent_package(pkg("modes.tar"), install_, "1.2.0", runtime_);
    ASSERT_TRUE(got) << got.error().text();
    // The empty name appended to the path still leads to the version folder itself, so its own
    // mode is checked along with its contents.
    for (const auto& [name, mode] : c.modes) {
      struct stat st {};
      ASSERT_EQ(::lstat((*got / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
  }
}

TEST_F(PackageExtract, StaleStagingAndVenvFailures) {
  // The leftover sits at the very path the next extraction of 1.2.0 stages in. If it were not
  // cleared first, stale.txt would be promoted with the package.
  spit(install_ / ".staging-1.2.0" / "stale.txt", "stale");
  auto got = extract_agent_package(pkg("novenv.zip"), install_, "1.2.0", runtime_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(fs::exists(*got / "stale.txt"));
  EXPECT_FALSE(fs::exists(*got / ".venv"));

  const auto before = tree(root_);
  // A package without any .venv is accepted, but a .venv lacking its pyvenv.cfg is an error. The
  // path in the message is inside the staging folder, so the fix-up happens before promotion.
  auto missing = extract_agent_package(pkg("novenvcfg.zip"), install_, "1.3.0", runtime_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "pyvenv.cfg missing: " + (install_ / ".staging-1.3.0/.venv/pyvenv.cfg").string());
  EXPECT_EQ(tree(root_), before);

  // The version becomes a folder name below install_, so an empty one, one with a separator and
  // one with a leading dot are refused, and the snapshot stays the same.
  for (const char* version : {"../1.2.0", "", ".hidden", "a/b"}) {
    auto refused = extract_agent_package(pkg("good.zip"), install_, version, runtime_);
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().message(), fmt::format("invalid version '{}'", version));
  }
  EXPECT_EQ(tree(root_), before);

  // The package itself is good here; the missing runtime folder alone makes the extraction fail,
  // and again nothing is left behind.
  auto no_runtime = extract_agent_package(pkg("good.zip"), install_, "1.3.0", root_ / "nowhere");
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error().message(), "read " + (root_ / "nowhere").string());
  EXPECT_EQ(tree(root_), before);
}

TEST(VenvFixUp, RewritesTheHomeLine) {
  const fs::path root = fs::temp_directory_path() / ("tovik-venv-" + std::to_string(::getpid()));
  const fs::path rt = root / "rt";
  const std::string home = "home = " + (rt / "bin").string();
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // A line with "=" whose key begins with "home", ignoring case and leading blanks, is replaced,
  // so "homebrew = 1" goes too and two home lines give two new ones. If no line was replaced, the
  // home line is appended: a comment or a bare "home" does not count. Carriage returns are dropped
  // and the last line gets its line feed.
  const Row rows[] = {
      {"plain", "home = C:\\Py\nversion = 3.11\n", home + "\nversion = 3.11\n"},
      {"case and blanks", "  HOME=C:\\Py\nHome  =  x\n", home + "\n" + home + "\n"},
      {"key beginning with home", "homebrew = 1\n", home + "\n"},
      {"comment and bare word", "# home = x\nhome\n", "# home = x\nhome\n" + home + "\n"},
      {"carriage returns, no last line feed", "a = 1\r\nhome = x\r\nb = 2", "a = 1\n" + home + "\nb = 2\n"},
      {"empty", "", home + "\n"},
      {"unicode leading blank", "\u3000home = x\n", home + "\n"},
  };
  for (const auto& r : rows) {
    fs::remove_all(root);
    fs::create_directories(rt);
    spit(root / "pkg" / ".venv" / "pyvenv.cfg", r.in);
    auto got = fix_up_venv(root / "pkg", rt);
    ASSERT_TRUE(got) << r.name << ": " << got.error().text();
    EXPECT_EQ(slurp(root / "pkg" / ".venv" / "pyvenv.cfg"), r.out) << r.name;
    // Replaced whole through a temporary sibling, which is gone afterwards.
    for (const auto& entry : fs::directory_iterator(root / "pkg" / ".venv"))
      EXPECT_TRUE(entry.path().filename() == "pyvenv.cfg" || entry.path().filename() == "bin") << entry.path();
  }

  // Not UTF-8.
  spit(root / "pkg" / ".venv" / "pyvenv.cfg", "home = \xff\n");
  // The folders from the loop's last pass still exist, so overwriting the file is enough. The byte
  // 0xff can't occur in UTF-8, and the fix-up reports such content as a read failure.
  auto bad = fix_up_venv(root / "pkg", rt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read " + (root / "pkg" / ".venv" / "pyvenv.cfg").string());
  fs::remove_all(root);
}

TEST(VenvFixUp, LinksTheInterpreterWhenTheRuntimeHasOne) {
  const fs::path root = fs::temp_directory_path() / ("tovik-venv-links-" + std::to_string(::getpid()));
  struct Row {
    const char* name;
    bool runtime_python;
    bool stale_python;  // a file already at .venv/bin/python
  };
  // The second row puts a plain file where the link belongs, so creating the link has to remove
  // that file first.
  const Row rows[] = {{"runtime with python", true, false},
                      {"replaces what is there", true, true},
                      {"runtime without python", false, false}};
  for (const auto& r : rows) {
    fs::remove_all(root);
    const fs::path rt = root / "rt";
    fs::create_directories(rt / "bin");
    if (r.runtime_python) spit(rt / "bin" / "python", "stand-in");
    spit(root / "pkg" / ".venv" / "pyvenv.cfg", "");
    if (r.stale_python) spit(root / "pkg" / ".venv" / "bin" / "python", "stale");
    ASSERT_TRUE(fix_up_venv(root / "pkg", rt)) << r.name;
    for (const char* name : {"python", "python3"}) {
      const fs::path link = root / "pkg" / ".venv" / "bin" / name;
      if (r.runtime_python) {
        EXPECT_EQ(fs::read_symlink(link), rt / "bin" / "python") << r.name << " " << name;
      } else {
        // symlink_status does not follow links, so even a dangling link would be noticed; plain
        // exists would report one as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << r.name << " " << name;
      }
    }
    // The bin folder is expected even when the runtime has no interpreter to link to.
    EXPECT_TRUE(fs::is_directory(root / "pkg" / ".venv" / "bin")) << r.name;
  }
  fs::remove_all(root);
}

// Python started through .venv/bin/python finds pyvenv.cfg one folder up and takes that folder as
// sys.prefix, while sys.base_prefix comes from the home line. The two printed lines thus test the
// link and the rewritten file together.
TEST_F(PackageExtract, RepairedVenvRuns) {
  auto got = extract_agent_package(pkg("good.zip"), install_, "1.2.0", runtime_);
  ASSERT_TRUE(got) << got.error().text();
  const fs::path out = root_ / "out.txt";
  const std::string cmd = fmt::format("{} -c 'import sys; print(sys.prefix); print(sys.base_prefix)' > {}",
                                      (*got / ".venv" / "bin" / "python").string(), out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(slurp(out), (*got / ".venv").string() + "\n" + runtime_.string() + "\n");
}

TEST_F(PackageExtract, FailedCheckOrPromotionKeepsTheOldVersion) {
  spit(install_ / "1.2.0" / "manifest.json", "old");
  // The explicit length 3 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  spit(install_ / "1.2.0" / "data" / "keep.bin", std::string("\0\1\2", 3));
  const auto before = tree(root_);

  ExtractOptions refuse;
  // The check gets the staging folder with the files already in place: were the manifest not there
  // yet, the other message would come back and the comparison below would fail.
  refuse.check = [](const fs::path& staging) -> Result<void> {
    if (!fs::exists(staging / "manifest.json")) return fail("no manifest in the staging folder");
    return fail("package agentId mismatch");
  };
  auto checked = extract_agent_package(pkg("good.zip"), install_, "1.2.0", runtime_, refuse);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "package agentId mismatch");
  EXPECT_EQ(tree(root_), before);

  for (int failing : {1, 2}) {  // setting the old folder aside, moving the new one in
    ExtractOptions broken;
    int calls = 0;
    // The hook returns 0 or an errno value. The chosen call fails without touching the disk and
    // the others really rename, so with failing == 2 the old folder has already been moved away
    // and must be brought back for the snapshots to match.
    broken.rename = [&](const fs::path& from, const fs::path& to) {
      if (++calls == failing) return EACCES;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto promoted = extract_agent_package(pkg("good.zip"), install_, "1.2.0", runtime_, broken);
    ASSERT_FALSE(promoted) << failing;
    EXPECT_EQ(promoted.error().message(), "promote staging -> " + (install_ / "1.2.0").string()) << failing;
    EXPECT_EQ(tree(root_), before) << failing;
  }

  // Without a fault the new contents replace the old folder whole.
  auto replaced = extract_agent_package(pkg("good.zip"), install_, "1.2.0", runtime_);
  ASSERT_TRUE(replaced) << replaced.error().text();
  // The package has no data folder, so its absence shows that the old contents were not merged
  // with the new.
  EXPECT_FALSE(fs::exists(install_ / "1.2.0" / "data"));
  EXPECT_NE(slurp(install_ / "1.2.0" / "manifest.json"), "old");
  for (const auto& e : fs::directory_iterator(install_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
}

// A zip archive of the files given (name, bytes), deflated, written with the archive library.
void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& files) {
  // A failed ASSERT returns from this helper only, not from the test that called it.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
  for (const auto& [name, bytes] : files) {
    // Name, type, mode and size have to be set before archive_write_header, which starts the
    // entry; its bytes follow.
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << name;
    EXPECT_EQ(archive_write_data(a, bytes.data(), bytes.size()), static_cast<la_ssize_t>(bytes.size())) << name;
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so a failure here would mean an unusable archive
  // even if every entry went in.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// text followed by as many copies of fill as make it `size` bytes.
std::string padded(std::string text, std::size_t size, char fill) {
  // resize also shortens, so size must be at least the length of text or its end is cut off.
  text.resize(size, fill);
  return text;
}

TEST_F(PackageExtract, OversizedPyvenvCfgOrManifestIsRefused) {
  constexpr std::uint64_t kLimit = 4096;
  const std::string manifest = R"({"agentId":"demo-agent","version":"1.2.0"})";
  const std::string cfg = "home = /usr\n# padding\n";
  const fs::path staging = install_ / ".staging-1.2.0";
  struct Row {
    const char* name;
    std::size_t manifest_bytes;
    std::size_t cfg_bytes;
    std::string error;  // the whole text; empty: the package is installed
  };
  // The refusing rows put just one file over the limit, 4097 bytes against 4096, so the error can
  // be tied to that file. The accepted row comes last because it leaves 1.2.0 installed, which the
  // snapshot taken before the loop does not contain.
  const Row rows[] = {
      {"pyvenv.cfg one byte over", kLimit, kLimit + 1,
       "read " + (staging / ".venv/pyvenv.cfg").string() + ": larger than 4096 bytes"},
      {"manifest.json one byte over", kLimit + 1, kLimit,
       "read package manifest " + (staging / "manifest.json").string() + ": larger than 4096 bytes"},
      {"both at the limit", kLimit, kLimit, ""},
  };
  const auto before = tree(root_);
  for (const auto& r : rows) {
    const fs::path zip = root_ / "pkg.zip";
    // The padding keeps both files valid: JSON allows blanks after the closing brace, and the run
    // of "#" forms one long comment line in pyvenv.cfg.
    write_zip(zip, {{"manifest.json", padded(manifest, r.manifest_bytes, ' ')},
                    {".venv/pyvenv.cfg", padded(cfg, r.cfg_bytes, '#')}});
    ExtractOptions options;
    // The two limits travel separately: this one reaches the venv fix-up through the options,
    // while the manifest's is passed by the check itself.
    options.limits.max_pyvenv_cfg_bytes = kLimit;
    // As the apply checks a package: its manifest read from the staging folder.
    options.check = [&](const fs::path& folder) -> Result<void> {
      TRY(read_package_manifest(folder, kLimit));
      return {};
    };
    auto got = extract_agent_package(zip, install_, "1.2.0", runtime_, options);
    // The archive lies inside root_, so it has to go before the tree is compared with the
    // snapshot.
    fs::remove(zip);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().text();
      EXPECT_EQ(read_package_manifest(*got)->version, "1.2.0") << r.name;
      continue;
    }
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().text(), r.error) << r.name;
    EXPECT_EQ(tree(root_), before) << r.name;
  }
}

// Neither reader takes more than its limit and one byte: not when the size says so, not when the size says nothing,
// and never from something that is no regular file.
TEST(BoundedReads, PyvenvCfgAndManifestAreReadNoFurtherThanTheLimit) {
  const fs::path root = fs::temp_directory_path() / ("tovik-bounded-" + std::to_string(::getpid()));
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::uint64_t> limit;  // none: the reader's own
    std::string cause;
  };
  const Row rows[] = {
      {"a sparse file of 64 GiB",
       [](const fs::path& p) {
         spit(p, "");
         // The shift is done in 64 bits because 64 << 30 is 2^36 and would overflow an int. The
         // file takes up almost no disk space, yet its reported size is far over the limit.
         fs::resize_file(p, std::uint64_t{64} << 30);
       },
       std::nullopt, "larger than 1048576 bytes"},
      {"one byte over the limit", [](const fs::path& p) { spit(p, std::string(4097, ' ')); }, 4096,
       "larger than 4096 bytes"},
      {"a file whose size says nothing",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // This file under /proc reports a size of 0 and still yields text when read, so only
         // counting the bytes actually read can trip the limit of 64.
         fs::create_symlink("/proc/self/maps", p);
       },
       64, "larger than 64 bytes"},
      {"a FIFO",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // Opening a FIFO for reading normally blocks until a writer appears, and none does here,
         // so a reader that simply opened it would hang the test.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       std::nullopt, "not a regular file"},
      {"a device",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // The link leads to a device that delivers bytes without end, so the file type has to be
         // judged by the link's target.
         fs::create_symlink("/dev/zero", p);
       },
       std::nullopt, "not a regular file"},
  };
  for (const auto& r : rows) {
    fs::remove_all(root);
    const fs::path manifest = root / "manifest.json";
    const fs::path cfg = root / ".venv" / "pyvenv.cfg";
    r.make(manifest);
    r.make(cfg);
    // Rows without a limit call the overload or default of the reader, which the sparse file row
    // expects to be 1048576 bytes.
    auto read = r.limit ? read_package_manifest(root, *r.limit) : read_package_manifest(root);
    ASSERT_FALSE(read) << r.name;
    EXPECT_EQ(read.error().text(), "read package manifest " + manifest.string() + ": " + r.cause) << r.name;
    // The runtime folder is never created here, so the expected error also shows that pyvenv.cfg
    // is read before a missing runtime is reported.
    auto fixed = r.limit ? fix_up_venv(root, root / "rt", *r.limit) : fix_up_venv(root, root / "rt");
    ASSERT_FALSE(fixed) << r.name;
    EXPECT_EQ(fixed.error().text(), "read " + cfg.string() + ": " + r.cause) << r.name;
  }
  fs::remove_all(root);
}

// Entry names of a folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Applying 1.2.0 over itself, killed between setting the old folder aside and moving the new one in.
void kill_between_the_renames(const fs::path& package, const fs::path& install, const fs::path& runtime) {
  // Log output is flushed before the fork because the child receives a copy of the process's
  // memory but only the calling thread.
  log::flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ExtractOptions options;
    // The signal is raised right after the first rename that succeeds. SIGKILL can't be caught, so
    // no destructor or rollback runs and the disk stays as a crash would leave it.
    options.rename = [](const fs::path& from, const fs::path& to) {
      const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      if (err == 0) ::raise(SIGKILL);
      return err;
    };
    (void)extract_agent_package(package, install, "1.2.0", runtime, options);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If no rename succeeds, the child leaves through _exit with status 3, and this check fails
  // instead of letting the test go on with folders that were never interrupted.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(PackageExtract, AVersionToKeepLeftSetAsideByACrashIsPutBackByThePruning) {
  ASSERT_TRUE(extract_agent_package(pkg("good.zip"), install_, "1.2.0", runtime_));
  // The marker file exists only in the first installation, so it later tells the folder that was
  // set aside from the staged copy of the same version.
  spit(install_ / "1.2.0" / "first-install.txt", "the folder the registry names");
  kill_between_the_renames(pkg("good.zip"), install_, runtime_);
  const fs::path crashed = root_ / "crashed";
  // The interrupted state is moved away to serve as a template, and each case starts from a new
  // copy of it.
  fs::rename(install_, crashed);
  ASSERT_EQ(names_in(crashed), (std::set<std::string>{"1.0.0", ".staging-1.2.0", set_aside_name("1.2.0")}));

  struct Case {
    const char* name;
    std::optional<std::string_view> current, previous;
    bool version_folder_made_again;
    std::set<std::string> left;
    bool first_install_back;  // 1.2.0 is the folder set aside
  };
  // A kept version is put back from its set-aside folder whether it is the current or the previous
  // one. If nobody keeps it, or its version folder exists again, the set-aside copy is removed.
  // The staging folder goes in all four cases.
  const Case cases[] = {
      {"the current version", "1.2.0", "1.0.0", false, {"1.0.0", "1.2.0"}, true},
      {"the previous version", "1.0.0", "1.2.0", false, {"1.0.0", "1.2.0"}, true},
      {"a version nobody keeps", "1.0.0", std::nullopt, false, {"1.0.0"}, false},
      {"the version folder is there again", "1.2.0", std::nullopt, true, {"1.2.0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    // Without copy_symlinks the links would be followed and their targets copied, and the check of
    // the interpreter link below could not hold.
    fs::copy(crashed, install_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (c.version_folder_made_again) spit(install_ / "1.2.0" / "made-again.txt", "x");
    prune_agent_versions(install_, c.current, c.previous);
    EXPECT_EQ(names_in(install_), c.left);
    EXPECT_EQ(fs::exists(install_ / "1.2.0" / "first-install.txt"), c.first_install_back);
    if (c.first_install_back) {
      std::error_code ec;
      // The link holds an absolute path into the runtime, so it survives the folder's moves. With
      // the error code a missing link gives an empty path and a failed expectation, not an
      // exception.
      EXPECT_EQ(fs::read_symlink(install_ / "1.2.0" / ".venv" / "bin" / "python", ec), runtime_ / "bin" / "python");
    }
  }
}

}  // namespace
}  // namespace tovik::component

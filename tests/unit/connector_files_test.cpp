// The managed connector folders: the connector-type vocabulary, the package paths, the files' modes, the atomic
// writer's clean-up, links out of the folder, the metadata and local state, sync against clear, and the reading of
// a backend answer as a bare package or an envelope.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/credential_files.h"
#include "connectors/credential_records.h"
#include "core/json_record.h"
#include "support/child_io.h"
#include "support/scoped_env.h"

namespace tovik::connectors {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::slurp;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Every file and folder below root, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

ConnectorCredentialSyncInput package(std::string type, std::vector<std::pair<std::string, std::string>> files,
                                     bool ready = true) {
  ConnectorCredentialSyncInput in;
  in.connector_type = std::move(type);
  in.credentials_ready = ready;
  for (auto& [path, content] : files) in.files.push_back({std::move(path), std::move(content), std::nullopt});
  return in;
}

class ConnectorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    env_.set("TOVIK_HOME", home_.string());
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(ConnectorFiles, NormalisesTheTwoTypes) {
  EXPECT_EQ(normalize_connector_type(" \tNorQuil\xE2\x80\x83"), "norquil");
  EXPECT_EQ(normalize_connector_type("NORQSTORE"), "norqstore");
  for (const char* bad : {"norq", "", "  ", "norquil-x", "nor quil"}) {
    auto got = normalize_connector_type(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), std::string("unsupported connector type: ") + bad);
  }
  EXPECT_EQ(managed_connector_dir("norqstore"), home_ / ".norqstore");
  EXPECT_EQ(managed_connector_dir("norquil"), home_ / ".norq");
}

TEST_F(ConnectorFiles, PackagePathsLandInTheManagedFolderOrAreRefused) {
  struct Row {
    const char* type;
    const char* path;
    std::string want;  // the file relative to the Tovik home, or "error: " and the text
  };
  const Row rows[] = {
      {"norquil", "config.json", ".norq/config.json"},
      {"norquil", "./config.json", ".norq/config.json"},
      {"norquil", " .norq/config.json ", ".norq/config.json"},
      {"norquil", ".NORQ\\config.json", ".norq/config.json"},
      {"norquil", "norquil/config.json", ".norq/config.json"},
      {"norqstore", ".norq/config.json", ".norqstore/.norq/config.json"},
      {"norqstore", "NorqStore/a.json", ".norqstore/a.json"},
      {"norqstore", ".norqstore/a.json", ".norqstore/a.json"},
      {"norqstore", "sub//dir/./f.json", ".norqstore/sub/dir/f.json"},
      {"norqstore", "sub\\\\dir\\f.json/", ".norqstore/sub/dir/f.json"},
      {"norquil", ".norq", "error: connector norquil credential file path is invalid: .norq"},
      {"norquil", "norquil/", "error: connector norquil credential file path is invalid: norquil/"},
      {"norquil", "   ", "error: connector norquil credential file path is empty"},
      {"norquil", ".", "error: connector norquil credential file path is empty"},
      {"norquil", "./", "error: connector norquil credential file path is empty"},
      {"norquil", "./.", "error: connector norquil credential file path is empty"},
      {"norquil", " /etc/x", "error: connector norquil credential file path is invalid:  /etc/x"},
      {"norquil", "\\x", "error: connector norquil credential file path is invalid: \\x"},
      {"norquil", "\\\\server\\share\\x",
       "error: connector norquil credential file path is invalid: \\\\server\\share\\x"},
      {"norquil", "//server/x", "error: connector norquil credential file path is invalid: //server/x"},
      {"norquil", "C:x", "error: connector norquil credential file path is invalid: C:x"},
      {"norquil", "c:\\x", "error: connector norquil credential file path is invalid: c:\\x"},
      {"norquil", "../x", "error: connector norquil credential file path is invalid: ../x"},
      {"norquil", "a/../x", "error: connector norquil credential file path is invalid: a/../x"},
      {"norquil", "a\\..", "error: connector norquil credential file path is invalid: a\\.."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.path);
    fs::remove_all(home_);
    auto got = sync_credentials_locally(package(r.type, {{r.path, "content"}}));
    if (r.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.want.substr(7));
      // The managed folder is made before any path is looked at; nothing else is written.
      EXPECT_THAT(tree(home_), ElementsAre(std::string(r.type) == "norquil" ? ".norq/" : ".norqstore/"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    const fs::path managed = home_ / (std::string(r.type) == "norquil" ? ".norq" : ".norqstore");
    EXPECT_THAT(got->written_files, ElementsAre((home_ / r.want).string(), (managed / "metadata.json").string()));
    EXPECT_EQ(slurp(home_ / r.want), "content");
  }
}

TEST_F(ConnectorFiles, RefusesUnreadyOrEmptyPackagesWithoutTouchingAnything) {
  auto got = sync_credentials_locally(package("NorQuil", {{"config.json", "{}"}}, false));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connector norquil credentials are not ready for local sync");
  got = sync_credentials_locally(package("norqstore", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connector norqstore credential package is empty");
  got = sync_credentials_locally(package("norq", {{"config.json", "{}"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unsupported connector type: norq");
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(ConnectorFiles, WritesFoldersPrivateFilesSecretAndMetadataLast) {
  auto in = package(
      "norqstore",
      {{"a/config.json", "one"}, {"a/config.json", "two"}, {"metadata.json", "mine"}, {"config.json", "{\"k\":1}"}});
  in.account_id = " acc-1 ";
  auto got = sync_credentials_locally(std::move(in));
  ASSERT_TRUE(got) << got.error().text();
  const fs::path managed = home_ / ".norqstore";
  EXPECT_EQ(got->connector_type, "norqstore");
  EXPECT_EQ(got->managed_dir, managed.string());
  EXPECT_THAT(got->written_files,
              ElementsAre((managed / "a/config.json").string(), (managed / "a/config.json").string(),
                          (managed / "metadata.json").string(), (managed / "config.json").string(),
                          (managed / "metadata.json").string()));
  EXPECT_EQ(slurp(managed / "a/config.json"), "two");
  EXPECT_EQ(slurp(managed / "metadata.json"), "{\n  \"accountId\": \" acc-1 \",\n  \"accountName\": null\n}");
  for (const auto& folder : {home_, managed, managed / "a"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const auto& file : {managed / "a/config.json", managed / "metadata.json", managed / "config.json"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_THAT(tree(home_), ElementsAre(".norqstore/", ".norqstore/a/", ".norqstore/a/config.json",
                                       ".norqstore/config.json", ".norqstore/metadata.json"));
  EXPECT_EQ(json::write_json(*got), json::dump_compact({{"connectorType", "norqstore"},
                                                        {"managedDir", managed.string()},
                                                        {"writtenFiles", got->written_files},
                                                        {"accountId", " acc-1 "},
                                                        {"accountName", nullptr}}));
}

TEST_F(ConnectorFiles, AFailedWriteLeavesNoTemporaryAndEarlierFilesStay) {
  const fs::path managed = home_ / ".norq";
  // A folder (not empty, so it cannot simply be deleted) where the second file should go.
  fs::create_directories(managed / "b.json" / "inside");
  auto got = sync_credentials_locally(package("norquil", {{"a.json", "A"}, {"b.json", "B"}}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("rename " + managed.string() + "/.b.json."));
  EXPECT_THAT(got.error().text(), EndsWith(" -> " + (managed / "b.json").string() + ": Is a directory"));
  EXPECT_EQ(slurp(managed / "a.json"), "A");
  EXPECT_THAT(tree(home_), ElementsAre(".norq/", ".norq/a.json", ".norq/b.json/", ".norq/b.json/inside/"));

  // A file in the way is replaced; an empty folder is not deleted either.
  fs::remove_all(managed / "b.json" / "inside");
  EXPECT_FALSE(write_file_atomically(managed / "b.json", "B"));
  EXPECT_TRUE(fs::is_directory(managed / "b.json"));
  EXPECT_TRUE(write_file_atomically(managed / "a.json", "A2"));
  EXPECT_EQ(slurp(managed / "a.json"), "A2");
  EXPECT_THAT(tree(home_), ElementsAre(".norq/", ".norq/a.json", ".norq/b.json/"));

  // A file where the parent folder should be.
  auto nested = write_file_atomically(managed / "a.json" / "c.json", "C");
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().text(), StartsWith("create " + (managed / "a.json").string() + ": "));
  EXPECT_EQ(write_file_atomically("c.json", "C").error().text(), "credential file has no parent directory: c.json");
}

TEST_F(ConnectorFiles, NamesUpToTheLongestTheFolderTakesAreWritten) {
  const fs::path managed = home_ / ".norq";
  for (std::size_t length : {250u, 251u, 255u}) {
    const std::string name = std::string(length - 5, 'k') + ".json";
    SCOPED_TRACE(length);
    auto written = write_file_atomically(managed / name, "K");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(slurp(managed / name), "K");
  }
  // Two long names alike in their first bytes have temporaries of their own.
  const std::string a = std::string(240, 'x') + "-a.json", b = std::string(240, 'x') + "-b.json";
  ASSERT_TRUE(write_file_atomically(managed / a, "A"));
  ASSERT_TRUE(write_file_atomically(managed / b, "B"));
  EXPECT_EQ(slurp(managed / a), "A");
  EXPECT_EQ(slurp(managed / b), "B");
  EXPECT_EQ(std::distance(fs::directory_iterator(managed), fs::directory_iterator()), 5);
}

TEST_F(ConnectorFiles, ALinkInsideTheFolderCannotCarryAFileOut) {
  const fs::path managed = home_ / ".norqstore";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(managed);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, managed / "out");
  fs::create_directory_symlink(managed, managed / "self");
  auto got = sync_credentials_locally(package("norqstore", {{"self/ok.json", "1"}, {"out/x.json", "2"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connector norqstore credential file path is invalid: out/x.json");
  got = sync_credentials_locally(package("norqstore", {{"out/deeper/x.json", "2"}}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(slurp(managed / "ok.json"), "1");
}

TEST_F(ConnectorFiles, ClearAndLocalState) {
  auto cleared = clear_local_credentials(" NORQUIL ");
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(json::write_json(*cleared),
            json::dump_compact(
                {{"connectorType", "norquil"}, {"managedDir", (home_ / ".norq").string()}, {"removed", false}}));

  const fs::path managed = home_ / ".norq";
  auto state = [] {
    auto got = local_credential_state("norquil");
    EXPECT_TRUE(got);
    return json::write_json(*got);
  };
  const auto want = [&](bool exists, std::optional<std::string> name) {
    nlohmann::ordered_json j{{"connectorType", "norquil"}, {"managedDir", managed.string()}, {"exists", exists}};
    j["accountName"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return json::dump_compact(j);
  };
  EXPECT_EQ(state(), want(false, std::nullopt));
  fs::create_directories(managed);
  std::ofstream(managed / "metadata.json") << R"({"accountName":"Shop A"})";
  EXPECT_EQ(state(), want(false, std::nullopt));  // no config.json yet
  fs::create_directories(managed / "config.json");
  EXPECT_EQ(state(), want(false, std::nullopt));  // a folder does not count
  fs::remove(managed / "config.json");
  std::ofstream(managed / "config.json") << "{}";
  const std::pair<std::string, std::optional<std::string>> metadata[] = {
      {R"({"accountName":"Shop A"})", "Shop A"},  {R"({"accountName":" Shop A ","other":1})", " Shop A "},
      {R"({"accountName":"  "})", std::nullopt},  {R"({"accountName":null})", std::nullopt},
      {R"({"accountId":"1"})", std::nullopt},     {R"({"accountName":"a","accountName":"b"})", std::nullopt},
      {R"({"accountName":"a"} x)", std::nullopt}, {"{\"accountName\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& [text, name] : metadata) {
    SCOPED_TRACE(text);
    std::ofstream(managed / "metadata.json", std::ios::trunc) << text;
    EXPECT_EQ(state(), want(true, name));
  }
  cleared = clear_local_credentials("norquil");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->removed);
  EXPECT_FALSE(fs::exists(managed));
  EXPECT_EQ(local_credential_state("x").error().text(), "unsupported connector type: x");
}

TEST_F(ConnectorFiles, ASyncAndAClearOfOneConnectorNeverInterleave) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) files.emplace_back("f" + std::to_string(i) + ".json", std::to_string(i));
  files.emplace_back("config.json", "{}");
  const fs::path managed = home_ / ".norqstore";
  for (int round = 0; round < 10; ++round) {
    fs::remove_all(home_);
    std::thread sync([&] { EXPECT_TRUE(sync_credentials_locally(package("norqstore", files))); });
    std::thread clear([&] { EXPECT_TRUE(clear_local_credentials("norqstore")); });
    sync.join();
    clear.join();
    // Either the clear came last (no folder) or the sync did (the whole package and its metadata).
    if (fs::exists(managed)) {
      EXPECT_EQ(tree(managed).size(), files.size() + 1) << "round " << round;
      EXPECT_TRUE(local_credential_state("norqstore")->exists);
    }
  }
}

TEST(CredentialSyncPayload, BarePackagesAndEnvelopes) {
  struct Row {
    const char* name;
    std::string body;
    std::string want;  // the package as JSON, or "error: " and the text
  };
  const std::string pkg = R"({"connectorType":"norquil","accountId":"a","files":[{"path":"c.json","content":"x"}]})";
  const std::string pkg_json =
      R"({"connectorType":"norquil","accountId":"a","accountName":null,"credentialsReady":false,)"
      R"("files":[{"path":"c.json","content":"x","contentType":null}]})";
  const Row rows[] = {
      {"bare", pkg, pkg_json},
      {"bare with envelope members", R"({"code":"0","connectorType":"norquil"})",
       R"({"connectorType":"norquil","accountId":null,"accountName":null,"credentialsReady":false,"files":[]})"},
      {"unknown members", R"({"connectorType":"x","expires":1,"files":[{"path":"p","content":"c","size":3}]})",
       R"({"connectorType":"x","accountId":null,"accountName":null,"credentialsReady":false,)"
       R"("files":[{"path":"p","content":"c","contentType":null}]})"},
      {"successful envelope", R"({"code":"1","state":"success","success":true,"info":)" + pkg + "}", pkg_json},
      {"envelope of nothing", "{}", "error: connector norqstore credentials sync payload is empty"},
      {"bare with a number id", R"({"connectorType":"norquil","accountId":5})",
       "error: connector norqstore credentials sync payload is empty"},
      {"bare with a member twice", R"({"connectorType":"norquil","connectorType":"norquil"})",
       "error: connector norqstore credentials sync payload is empty"},
      {"code 200", R"({"code":"200","info":)" + pkg + "}",
       "error: connector norqstore credentials sync payload is not ready"},
      {"code 0 with message", R"({"code":"0","message":"Account not linked","info":)" + pkg + "}",
       "error: Account not linked"},
      {"success false, empty message", R"({"success":false,"message":""})", "error: "},
      {"not_success", R"({"not_success":true})", "error: connector norqstore credentials sync payload is not ready"},
      {"pending", R"({"code":"1","state":"pending","success":true})",
       "error: connector norqstore credentials sync payload is not ready"},
      {"numeric code", R"({"code":1})", "error: parse connector norqstore sync payload failed: invalid type"},
      {"info without type", R"({"info":{"files":[]}})",
       "error: parse connector norqstore sync payload failed: missing field `connectorType`"},
      {"file without content", R"({"info":{"connectorType":"n","files":[{"path":"p"}]}})",
       "error: parse connector norqstore sync payload failed: missing field `content`"},
      {"file path twice", R"({"info":{"connectorType":"n","files":[{"path":"p","path":"q","content":""}]}})",
       "error: parse connector norqstore sync payload failed: duplicate field `path`"},
      {"null files", R"({"info":{"connectorType":"n","files":null}})",
       "error: parse connector norqstore sync payload failed: invalid type: null"},
      {"empty", "", "error: parse connector norqstore sync payload failed: "},
      {"blanks", "  \n", "error: parse connector norqstore sync payload failed: "},
      {"trailing text", "{} x", "error: parse connector norqstore sync payload failed: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parse_credential_sync_payload(r.body, "norqstore");
    if (r.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << json::write_json(*got);
      EXPECT_THAT(got.error().text(), StartsWith(r.want.substr(7)));
      if (r.want == "error: ") {
        EXPECT_EQ(got.error().text(), "");
      }
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(json::write_json(*got), r.want);
    }
  }
}

}  // namespace
}  // namespace tovik::connectors

// The stand-in update host (tests/fixtures/update_server.py) serving a folder of files, and minisign signatures
// made at run time with the test key pair of tests/fixtures/update/ (or another pair made on the spot).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "platform/process.h"
#include "support/child_io.h"
#include "support/scripted_server.h"

namespace tovik::testing {

inline std::filesystem::path test_secret_key() { return fixtures_dir() / "update" / "test_key.sec"; }
inline std::filesystem::path test_public_key() { return fixtures_dir() / "update" / "test_key.pub"; }

// The updater's "pubkey" setting for a public key file: the base64 of the file.
inline std::string pubkey_setting(const std::filesystem::path& pub) { return core::base64_encode(slurp(pub)); }

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs minisign with `args`; the test fails when it does not exit 0.
inline void run_minisign(const std::vector<std::string>& args) {
  platform::Command cmd("/usr/bin/minisign");
  cmd.args(args).stdin_stream(platform::Stdio::null()).stdout_stream(platform::Stdio::null());
  auto child = platform::spawn(std::move(cmd));
  ASSERT_TRUE(child) << child.error().text();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "minisign " << args.front() << " failed";
}

// Signs `file` into "<file>.minisig" (prehashed unless `legacy`), with `comment` as its trusted comment.
inline void sign_file(const std::filesystem::path& file, const std::filesystem::path& secret = test_secret_key(),
                      bool legacy = false, const std::string& comment = "tovik test installer") {
  std::vector<std::string> args = {"-S", "-s",   secret.string(), "-m", file.string(), "-x", file.string() + ".minisig",
                                   "-t", comment};
  if (legacy) args.push_back("-l");
  run_minisign(args);
}

// A new key pair without a password in `dir` ("<name>.pub", "<name>.sec").
inline void make_key_pair(const std::filesystem::path& dir, const std::string& name) {
  run_minisign({"-G", "-W", "-f", "-p", (dir / (name + ".pub")).string(), "-s", (dir / (name + ".sec")).string()});
}

class UpdateHost : public ScriptedServer {
 public:
  explicit UpdateHost(const std::filesystem::path& folder)
      : ScriptedServer("update_server.py", "update host", {folder.string()}) {}

  std::string url(const std::string& path) const { return ScriptedServer::url() + path; }
  void route(const std::string& path, nlohmann::json answer) {
    answer["op"] = "route";
    answer["path"] = path;
    control(answer);
  }
  int hits(const std::string& path) { return control({{"op", "hits"}, {"path", path}})["hits"].get<int>(); }
};

}  // namespace tovik::testing

// A loopback server fixture in Python (tests/fixtures/<script>) that prints {"port": N} first and is then driven by
// one JSON line per command on its standard input, answering each with one JSON line.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/child_io.h"

namespace tovik::testing {

class ScriptedServer {
 public:
  // `what` names the fixture in failure messages; `args` follow the script on its command line.
  ScriptedServer(const std::string& script, std::string what, const std::vector<std::string>& args = {})
      : what_(std::move(what)) {
    platform::Command cmd(python());
    cmd.arg((fixtures_dir() / script).string()).args(args);
    cmd.stdin_stream(platform::Stdio::piped()).stdout_stream(platform::Stdio::piped()).kill_on_drop();
    auto spawned = platform::spawn(std::move(cmd));
    if (!spawned) {
      ADD_FAILURE() << what_ << " did not start: " << spawned.error().text();
      return;
    }
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    auto hello = nlohmann::json::parse(read_line(out_.get()), nullptr, false);
    if (hello.is_object() && hello.contains("port")) port_ = hello["port"].get<std::uint16_t>();
    if (port_ == 0) ADD_FAILURE() << what_ << " gave no port";
  }
  ~ScriptedServer() {
    if (child_) control({{"op", "quit"}});
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (no trailing "/").
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends one command and returns its answer; a failed write or an answer holding "error" fails the test.
  nlohmann::json control(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << what_ << " control write failed";
      return {};
    }
    auto answer = nlohmann::json::parse(read_line(out_.get()), nullptr, false);
    if (!answer.is_object() || answer.contains("error")) ADD_FAILURE() << what_ << ": " << answer.dump();
    return answer;
  }

 private:
  std::string what_;
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  std::uint16_t port_ = 0;
};

}  // namespace tovik::testing

// An agent core folder holding the stand-in gateway (tests/fixtures/fake_gateway) and the stand-in chat adapter,
// run by the machine's Python through the core's own ".venv", with the helpers the gateway tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "support/child_io.h"

namespace tovik::testing {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Polls until done() holds. The limit only keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Points HOME and the XDG folders of this test process at a folder of its own, so that the child registry,
// the caches and the child log stay inside it. Call before any thread is started.
inline void use_sandbox_home() {
  static TempDir* home = new TempDir();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home->path() / "run").c_str(), 1);
  ::setenv("VANTOR_TOVIK_LOG_DIR", (home->path() / "logs").c_str(), 1);
  std::filesystem::create_directories(home->path() / "run");
}

// Lays out `core` as an agent core folder: ".venv/bin/python" (the machine's Python) and the stand-in gateway
// package; with_adapter adds the stand-in chat adapter with an empty scenario.
inline void make_fake_core(const std::filesystem::path& core, bool with_adapter) {
  namespace fs = std::filesystem;
  fs::create_directories(core / ".venv" / "bin");
  fs::create_symlink(python(), core / ".venv" / "bin" / "python");
  fs::create_directories(core / "vantor_cli");
  for (const char* f : {"__init__.py", "main.py"})
    fs::copy_file(fixtures_dir() / "fake_gateway" / "vantor_cli" / f, core / "vantor_cli" / f);
  if (with_adapter) {
    fs::copy(fixtures_dir() / "fake_acp_core" / "acp_adapter", core / "acp_adapter", fs::copy_options::recursive);
    std::ofstream(core / "scenario.json") << "{}";
  }
}

}  // namespace tovik::testing

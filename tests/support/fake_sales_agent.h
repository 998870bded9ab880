// The fake sales agent (tests/fixtures/fake_sales_agent/): its folders and virtual environments, built once per
// run by the CTest fixture "fake_sales_agent", and code folders of a test's own made from them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "support/child_io.h"

namespace tovik::testing {

// The built folders: venvs/uvicorn, venvs/plain, agent, no-uvicorn, no-venv, sibling/sales-agent.
inline std::filesystem::path fake_sales_agent_dir() {
  std::filesystem::path dir = TOVIK_FAKE_SALES_AGENT_DIR;
  if (!std::filesystem::exists(dir / "venvs" / "uvicorn"))
    ADD_FAILURE() << dir << " is not built: run the CTest fixture fixtures.fake_sales_agent first";
  return dir;
}

// Which environment a folder of a made code folder is.
enum class Venv { uvicorn, plain };

// A code folder of the fake agent at `dir` (backend/, manifest.json, and frontend/dist/index.html when asked),
// its virtual environments linked in as named.
inline void make_fake_sales_agent_code(const std::filesystem::path& dir, bool frontend = true) {
  namespace fs = std::filesystem;
  const fs::path src = fake_sales_agent_dir() / "no-venv";
  fs::create_directories(dir);
  fs::copy(src / "backend", dir / "backend", fs::copy_options::recursive);
  fs::copy_file(src / "manifest.json", dir / "manifest.json");
  if (frontend) fs::copy(src / "frontend", dir / "frontend", fs::copy_options::recursive);
}

// Links `at` (".venv", "venv" of a code folder) to one of the built environments.
inline void link_venv(const std::filesystem::path& at, Venv venv) {
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::create_directory_symlink(
      fake_sales_agent_dir() / "venvs" / (venv == Venv::uvicorn ? "uvicorn" : "plain"), at);
}

// Whether something accepts connections on the loopback port.
inline bool port_answers(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace tovik::testing

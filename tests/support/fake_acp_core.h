// The fake chat adapter (tests/fixtures/fake_acp_core) in a fresh agent core folder of its own, and a headless
// shell whose events a test can wait for.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "children/child_env.h"
#include "shell/headless/headless_shell.h"
#include "support/child_io.h"

namespace tovik::test {

// How long a test waits for something that must happen soon; only reached when the code under test is broken. It
// guards against a hang and is no bound on the code: a sanitizer build on two cores beside a whole test run has
// taken longer than 30 s for an adapter's 10,000 updates.
inline constexpr std::chrono::seconds kPatience{120};

// A fresh agent core folder holding the fake adapter package and a scenario; removed with the object.
class FakeCore {
 public:
  explicit FakeCore(const nlohmann::json& scenario = nlohmann::json::object()) {
    namespace fs = std::filesystem;
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("tovik-acp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The interpreter itself, not a launcher script found on PATH: every start of the adapter is a process start.
    fs::create_directories(dir_ / ".venv" / "bin");
    fs::create_symlink(tovik::testing::python(), dir_ / ".venv" / "bin" / "python");
    install_adapter();
    write_scenario(scenario);
  }
  explicit FakeCore(const char* scenario) : FakeCore(nlohmann::json::parse(scenario)) {}
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;
  ~FakeCore() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }

  void install_adapter() const {
    std::filesystem::copy(std::filesystem::path(TOVIK_FIXTURES_DIR) / "fake_acp_core" / "acp_adapter",
                          dir_ / "acp_adapter", std::filesystem::copy_options::recursive);
  }
  void write_scenario(const nlohmann::json& scenario) const {
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
  }

  // The Python that runs the adapter from this folder.
  children::PythonLocation location() const {
    auto found = children::find_python(dir_);
    EXPECT_TRUE(found) << found.error().text();
    return *found;
  }

  // Lets a scenario step {"await_file": "go"} go on.
  void release() const { std::ofstream(dir_ / "go") << "go"; }

  // The adapter's record: a start record per start, then one entry per input line.
  std::vector<nlohmann::json> record() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int starts() const {
    int n = 0;
    for (const auto& r : record()) n += r.contains("argv");
    return n;
  }
  std::vector<std::string> input_lines() const {
    std::vector<std::string> out;
    for (const auto& r : record())
      if (r.contains("in")) out.push_back(r["in"]);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// A headless shell whose events can be waited for.
class WaitingShell : public shell::HeadlessShell {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    shell::HeadlessShell::emit(event, std::move(payload));
    std::lock_guard lock(mutex_);
    ++emitted_;
    cv_.notify_all();
  }
  // Waits until n events have been emitted in all; false after kPatience. Cheap for a flood: nothing is copied.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return emitted_ >= n; });
  }
  // Waits until pred(events()) holds; false after kPatience.
  bool wait_for(const std::function<bool(const std::vector<shell::EmittedEvent>&)>& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(events()); });
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.event == name;
    return n;
  }
  // The "acp:status" payloads in emission order, as records and as compact text.
  std::vector<nlohmann::ordered_json> statuses() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events())
      if (e.event == "acp:status") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> status_texts() const {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(s.dump());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t emitted_ = 0;
};

}  // namespace tovik::test

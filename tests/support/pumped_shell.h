// A headless shell whose test thread plays the main loop while it waits for an answer: a command that awaits a
// main-thread job (prepare_microphone_permission reads the window's address, read_clipboard_file_paths asks the
// clipboard) gets it run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/headless/headless_shell.h"

namespace tovik::testing {

class PumpedShell : public shell::HeadlessShell {
 public:
  void post_main(std::function<void()> job) override {
    shell::HeadlessShell::post_main(std::move(job));
    std::lock_guard lock(mutex_);
    ++posted_;
    cv_.notify_all();
  }
  // Waits until n jobs have been posted in all; false after the test's patience.
  bool wait_posted(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_ >= n; });
  }
  std::size_t posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  void answered() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  // Runs posted jobs until ready() holds (checked after every answer and every job).
  void pump_until(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    while (!ready()) {
      cv_.wait(lock, [&] { return ready() || posted_ > ran_; });
      if (posted_ > ran_) {
        lock.unlock();
        const std::size_t ran = run_posted();
        lock.lock();
        ran_ += ran;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t posted_ = 0, ran_ = 0;
};

// Calls a command as the page of window would, and runs the shell's posted jobs until it answers.
inline Result<nlohmann::ordered_json> pumped_call(PumpedShell& shell, std::string command,
                                                  nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                                  std::string window = "main") {
  auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
  auto answer = promise->get_future();
  shell::Invocation inv;
  inv.window = std::move(window);
  inv.command = std::move(command);
  inv.args = std::move(args);
  shell.invoke(std::move(inv), [&shell, promise](Result<nlohmann::ordered_json> r) {
    promise->set_value(std::move(r));
    shell.answered();
  });
  shell.pump_until([&answer] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return answer.get();
}

}  // namespace tovik::testing

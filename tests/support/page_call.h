// Calls a command through a shell's dispatcher as the page would, and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/headless/headless_shell.h"

namespace tovik::testing {

// The answer, to be waited for; the call goes out at once.
inline std::future<Result<nlohmann::ordered_json>> page_call_async(
    shell::HeadlessShell& shell, std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
    std::string window = "main") {
  shell::Invocation inv;
  inv.window = std::move(window);
  inv.command = std::move(command);
  inv.args = std::move(args);
  auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
  auto got = answer->get_future();
  shell.invoke(std::move(inv), [answer](Result<nlohmann::ordered_json> r) { answer->set_value(std::move(r)); });
  return got;
}

// The answer; an error "{command} did not answer" after `patience` (only reached when the code under test hangs).
inline Result<nlohmann::ordered_json> page_call(shell::HeadlessShell& shell, const std::string& command,
                                                nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                                std::string window = "main",
                                                std::chrono::seconds patience = std::chrono::seconds(60)) {
  auto got = page_call_async(shell, command, std::move(args), std::move(window));
  if (got.wait_for(patience) != std::future_status::ready) return fail("{} did not answer", command);
  return got.get();
}

}  // namespace tovik::testing

// Which window's page listens for which event. A page subscribes through the event module's "listen" command;
// the shell delivers an event only to the windows listening for it. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::shell {

class EventListeners {
 public:
  void listen(std::string_view window, std::string_view event, std::uint64_t handler);
  // Answers whether the handler was listening.
  bool unlisten(std::string_view window, std::string_view event, std::uint64_t handler);
  // The window's page is gone (closed, reloaded or navigated away): its subscriptions end with it.
  void forget_window(std::string_view window);
  bool listening(std::string_view window, std::string_view event) const;
  // The windows with at least one handler for event, by label.
  std::vector<std::string> windows_for(std::string_view event) const;
  // Runs ready once, as soon as window listens for event: at once (on the calling thread) when it already does,
  // else on the thread of the listen() that subscribes it.
  void when_listening(std::string_view window, std::string_view event, std::function<void()> ready);

 private:
  mutable std::mutex mutex_;
  // window -> event -> handler ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> by_window_;
  struct Waiter {
    std::string window, event;
    std::function<void()> ready;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace tovik::shell

/*
 * Maps each window to its events and their handler ids, and keeps callbacks that wait for a first
 * subscription, all under one mutex. Subscribing releases the waiters of that window and event.
 * Unsubscribing prunes whatever becomes empty, so an event key that is present means somebody
 * listens, and the queries test only for the key.
 */
#include "shell/event_listeners.h"

namespace tovik::shell {

void EventListeners::listen(std::string_view window, std::string_view event, std::uint64_t handler) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // Ids form a set: one subscribed twice is held once, and a single unlisten() ends it.
    by_window_[std::string(window)][std::string(event)].insert(handler);
    std::erase_if(waiters_, [&](Waiter& w) {
      if (w.window != window || w.event != event) return false;
      ready.push_back(std::move(w.ready));
      return true;
    });
  }
  // Run after unlocking, since a callback may call back into this object.
  for (auto& r : ready) r();
}

void EventListeners::when_listening(std::string_view window, std::string_view event, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    auto w = by_window_.find(window);
    // Checked and queued under one lock, so a listen() on another thread cannot slip in between
    // and leave the waiter behind.
    if (w == by_window_.end() || !w->second.contains(event)) {
      waiters_.push_back({std::string(window), std::string(event), std::move(ready)});
      return;
    }
  }
  ready();
}

bool EventListeners::unlisten(std::string_view window, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  auto w = by_window_.find(window);
  if (w == by_window_.end()) return false;
  auto e = w->second.find(event);
  if (e == w->second.end()) return false;
  bool was = e->second.erase(handler) > 0;
  // Left in place, an empty set would make listening() and windows_for() still report the window.
  if (e->second.empty()) w->second.erase(e);
  if (w->second.empty()) by_window_.erase(w);
  return was;
}

void EventListeners::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto w = by_window_.find(window); w != by_window_.end()) by_window_.erase(w);
}

bool EventListeners::listening(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto w = by_window_.find(window);
  return w != by_window_.end() && w->second.contains(event);
}

std::vector<std::string> EventListeners::windows_for(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [window, events] : by_window_)
    if (events.contains(event)) out.push_back(window);
  return out;
}

}  // namespace tovik::shell

// The events on their way to one page, in the order they were emitted.
//
// An event of one script is run at once when nothing is ahead of it. The scripts of a long event (its pieces, then
// the rest) are run one at a time, each once the page has taken the one before, so that the page draws frames and
// answers input between them; what is emitted meanwhile waits behind them, and so do the answers to the page's
// calls: an answer never overtakes an event sent before it (a turn's answer comes after the turn's text).
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovik::shell {

class PageEvents : public std::enable_shared_from_this<PageEvents> {
 public:
  explicit PageEvents(WebKitWebView* view) : view_(view) {}

  // Main thread only.
  void push(std::shared_ptr<const std::vector<std::string>> scripts);
  // Runs the action (an answer to the page) once everything sent before it has been run; at once when nothing is.
  void then(std::function<void()> action);
  // The view is gone: what waits is dropped, and nothing more runs.
  void close();

 private:
  void pump();
  static void on_taken(GObject* view, GAsyncResult* result, gpointer data);

  WebKitWebView* view_;
  struct Item {
    std::shared_ptr<const std::vector<std::string>> scripts;  // or, when null:
    std::function<void()> action;
  };
  std::deque<Item> queue_;
  std::size_t next_ = 0;  // the next script of the event at the front
  bool waiting_ = false;  // a script of a long event has not been taken yet
};

}  // namespace tovik::shell

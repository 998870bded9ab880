// The events on their way to one page, in the order they were emitted.
//
// One script runs in the page at a time: the next is sent once the page has taken the one before, so that the page
// draws frames and answers input between them. Short events emitted meanwhile are joined into one script (up to
// kBatchSize bytes), so that a flood of small events costs the page a few long-enough tasks instead of one task and
// one message each; a long event's scripts (its pieces, then the rest) go one by one. The answers to the page's
// calls wait behind what was sent before them: an answer never overtakes an event (a turn's answer comes after the
// turn's text).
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
  // The most short events' script text joined into one script. Running a script's events is one task the page
  // cannot break; a key typed meanwhile waits for it (a megabyte of them took 200 ms and more on a busy machine).
  static constexpr std::size_t kBatchSize = 1 << 16;

  explicit PageEvents(WebKitWebView* view) : view_(view) {}

  // Main thread only.
  void push(std::shared_ptr<const std::vector<std::string>> scripts);
  // Runs the action (an answer to the page) once everything sent before it has been run; at once when nothing is.
  void then(std::function<void()> action);
  // The view is gone: what waits is dropped, and nothing more runs.
  void close();

 private:
  void pump();
  void run(const std::string& script);
  static void on_taken(GObject* view, GAsyncResult* result, gpointer data);

  struct Item {
    std::string batch;                                        // short events joined, or:
    std::shared_ptr<const std::vector<std::string>> scripts;  // a long event's scripts, or:
    std::function<void()> action;
  };
  WebKitWebView* view_;
  std::deque<Item> queue_;
  std::size_t next_ = 0;  // the next script of the long event at the front
  bool waiting_ = false;  // the page has not taken the last script yet
};

}  // namespace tovik::shell

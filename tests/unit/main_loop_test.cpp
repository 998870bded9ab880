#include "shell/gtk/main_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tovik::shell {
namespace {

// A loop of its own, run on this thread until `done` says so.
struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }
  template <class Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(context, TRUE);
  }
};

gboolean note_source(gpointer data) {
  auto* what = static_cast<std::pair<std::vector<std::string>*, const char*>*>(data);
  what->first->push_back(what->second);
  return G_SOURCE_REMOVE;
}

// Work posted from another thread runs on the loop's thread, in the order posted.
TEST(MainLoopPost, RunsOnTheLoopInTheOrderPosted) {
  Loop loop;
  std::vector<int> ran;
  bool wrong_thread = false;
  const auto loop_thread = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) {
      post_to_loop(
          [&, i] {
            if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
            ran.push_back(i);
          },
          loop.context);
    }
  });
  poster.join();
  loop.run_until([&] { return ran.size() == 1000; });
  EXPECT_FALSE(wrong_thread);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
}

// A burst of posted work waits for what the windows need meanwhile: input, a message of the web engine (a page's
// frame handed over) and a redraw that are ready while the burst is queued run before any of it.
TEST(MainLoopPost, ABurstWaitsForInputTheEnginesMessagesAndTheDrawing) {
  struct Case {
    const char* what;
    int priority;
  };
  for (const Case& c : {Case{"input", G_PRIORITY_DEFAULT}, Case{"engine message", G_PRIORITY_HIGH_IDLE},
                        Case{"redraw", G_PRIORITY_HIGH_IDLE + 20}}) {
    SCOPED_TRACE(c.what);
    Loop loop;
    std::vector<std::string> order;
    std::thread poster([&] {
      for (int i = 0; i < 100; ++i) post_to_loop([&, i] { order.push_back("job " + std::to_string(i)); }, loop.context);
    });
    poster.join();
    std::pair<std::vector<std::string>*, const char*> note{&order, c.what};
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, c.priority);
    g_source_set_callback(s, note_source, &note, nullptr);
    g_source_attach(s, loop.context);
    g_source_unref(s);
    loop.run_until([&] { return order.size() == 101; });
    EXPECT_EQ(order.front(), c.what);
    EXPECT_EQ(order.back(), "job 99");
  }
}

}  // namespace
}  // namespace tovik::shell

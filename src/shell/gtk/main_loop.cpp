#include "shell/gtk/main_loop.h"

#include <utility>

namespace tovik::shell {
namespace {

struct PostedJob {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<PostedJob*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedJob*>(data); }

}  // namespace

void post_to_loop(std::function<void()> job, GMainContext* context) {
  // Sources of one priority are dispatched in the order they were attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, kPostedPriority);
  g_source_set_callback(source, run_posted, new PostedJob{std::move(job)}, free_posted);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace tovik::shell

/*
 * Feeds one page its scripts through a queue, with one script in flight at a time. push and then
 * add items and call pump, which sends scripts until waiting_ is set and runs actions as they
 * reach the front. When WebKit reports a script done, on_taken clears waiting_ and pumps again, so
 * the queue drains itself.
 */
#include "shell/gtk/page_events.h"

#include "core/log.h"

namespace tovik::shell {

namespace {
constexpr std::string_view kPageEventsTarget = "vantor_tovik_lib::shell::window";
}  // namespace

void PageEvents::push(std::shared_ptr<const std::vector<std::string>> scripts) {
  if (!view_ || !scripts || scripts->empty()) return;
  if (scripts->size() > 1) {
    queue_.push_back({{}, std::move(scripts), {}});
  } else {
    const std::string& script = scripts->front();
    Item* open = queue_.empty() ? nullptr : &queue_.back();
    // A single script joins only a batch at the back, so it never passes a long event or an
    // action. A batch of 65,000 bytes takes a script of 535 but not one of 536.
    if (open && !open->scripts && !open->action && open->batch.size() + script.size() < kBatchSize) {
      open->batch += '\n';
      open->batch += script;
    } else {
      queue_.push_back({script, nullptr, {}});
    }
  }
  pump();
}

void PageEvents::then(std::function<void()> action) {
  if (!view_ || (queue_.empty() && !waiting_)) return action();
  queue_.push_back({{}, nullptr, std::move(action)});
  pump();
}

void PageEvents::close() {
  view_ = nullptr;
  queue_.clear();
  next_ = 0;
}

void PageEvents::run(const std::string& script) {
  waiting_ = true;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_taken, new std::weak_ptr<PageEvents>(weak_from_this()));
}

void PageEvents::pump() {
  while (view_ && !waiting_ && !queue_.empty()) {
    Item& front = queue_.front();
    if (front.action) {
      // Moved out and popped first, because the action may call push or then and so re-enter pump.
      auto action = std::move(front.action);
      queue_.pop_front();
      action();
    } else if (!front.scripts) {
      const std::string batch = std::move(front.batch);
      queue_.pop_front();
      run(batch);
    } else {
      run((*front.scripts)[next_]);
      if (++next_ == front.scripts->size()) {
        queue_.pop_front();
        next_ = 0;
      }
    }
  }
}

void PageEvents::on_taken(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<PageEvents>> owner(static_cast<std::weak_ptr<PageEvents>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::warn(kPageEventsTarget, "event script failed", {{"error", std::string(error->message)}});
    g_error_free(error);
  }
  // The weak pointer lets a completion arrive after the queue's owner has dropped it.
  auto events = owner->lock();
  if (!events) return;
  events->waiting_ = false;
  events->pump();
}

}  // namespace tovik::shell

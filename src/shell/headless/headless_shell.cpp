#include "shell/headless/headless_shell.h"

namespace tovik::shell {

HeadlessShell::HeadlessShell(const std::vector<context::WindowConfig>& windows) {
  for (const auto& w : windows) {
    if (!w.create) continue;
    HeadlessWindow hw;
    hw.label = w.label;
    hw.visible = w.visible;
    hw.decorations = w.decorations;
    hw.size = {w.width, w.height};
    windows_[w.label] = hw;
  }
}

void HeadlessShell::add_window(std::string label, bool visible) {
  std::lock_guard lock(mutex_);
  HeadlessWindow w;
  w.label = label;
  w.visible = visible;
  windows_[label] = w;
}

void HeadlessShell::set_window_event_hook(WindowEventHook hook) { hook_ = std::move(hook); }
void HeadlessShell::set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

void HeadlessShell::fail_requests(std::string label, bool on) {
  std::lock_guard lock(mutex_);
  failing_[std::move(label)] = on;
}

CloseRequest HeadlessShell::fire(std::string_view label, const WindowEvent& ev) {
  CloseRequest req;
  if (hook_) hook_(*this, label, ev, req);
  return req;
}

void HeadlessShell::invoke(Invocation inv, Responder::Fn on_answer) {
  route_invocation(*this, plugins_, dispatcher_, std::move(inv), Responder(std::move(on_answer)));
}

size_t HeadlessShell::run_posted() {
  size_t n = 0;
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
    ++n;
  }
  return n;
}

std::vector<std::string> HeadlessShell::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

HeadlessWindow HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? HeadlessWindow{} : it->second;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

Result<void> HeadlessShell::request(std::string_view verb, std::string_view label,
                                    const std::function<void(HeadlessWindow&)>& f) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::string(verb) + " " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  if (auto fi = failing_.find(label); fi != failing_.end() && fi->second)
    return fail("{} failed for window {}", std::string(verb), std::string(label));
  f(it->second);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> HeadlessShell::show(std::string_view label) {
  return request("show", label, [](HeadlessWindow& w) { w.visible = true; });
}

Result<void> HeadlessShell::hide(std::string_view label) {
  return request("hide", label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<void> HeadlessShell::set_focus(std::string_view label) {
  return request("focus", label, [](HeadlessWindow& w) { w.focused = true; });
}

Result<void> HeadlessShell::unminimize(std::string_view label) {
  return request("unminimize", label, [](HeadlessWindow& w) { w.minimized = false; });
}

Result<void> HeadlessShell::set_size(std::string_view label, Size size) {
  return request("size", label, [size](HeadlessWindow& w) { w.size = size; });
}

Result<void> HeadlessShell::set_position(std::string_view label, Position pos) {
  return request("position", label, [pos](HeadlessWindow& w) { w.position = pos; });
}

Result<void> HeadlessShell::set_decorations(std::string_view label, bool on) {
  return request("decorations", label, [on](HeadlessWindow& w) { w.decorations = on; });
}

Result<bool> HeadlessShell::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: {}", std::string(label));
  return it->second.visible;
}

void HeadlessShell::emit(std::string_view event, nlohmann::ordered_json payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload)});
}

Result<void> HeadlessShell::eval_script(std::string_view label, std::string script) {
  return request("eval", label, [&script](HeadlessWindow& w) { w.scripts.push_back(std::move(script)); });
}

void HeadlessShell::post_main(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(job));
}

// The test thread plays the main thread.
bool HeadlessShell::on_main_thread() const { return true; }

void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void HeadlessShell::restart() {
  std::lock_guard lock(mutex_);
  restarted_ = true;
  exit_code_ = 0;
}

}  // namespace tovik::shell

// Plays the application's quit for the end-to-end test of the windows during a quit: a GTK window that asks for a
// frame at each tick of its frame clock and counts the frames it draws, and the tray's quit
// (desktop::quit_application) with the stand-in chat agent (tests/fixtures/fake_acp_core) running in CORE_DIR. The
// agent's scenario ends it only once the file "go" is in its folder, which this program writes when its window has
// drawn 10 frames since the quit began; the agent's end is given far longer than that takes. A quit that holds the
// main thread draws nothing meanwhile: the agent is then killed once its time is up, and the count is 0.
//
// Usage: tovik_quit_harness CORE_DIR. Prints "draws during the quit <n>" once the quit is over, then exits 0.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "acp/start.h"
#include "core/runtime.h"
#include "desktop/tray_menu.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace {

using namespace tovik;

constexpr int kDrawsToGo = 10;

struct Harness {
  std::filesystem::path core;
  shell::HeadlessShell shell;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
  std::shared_ptr<state::AppState> state;
  std::atomic<int> started{0};  // 1 ready, -1 failed
  std::string failure;
  bool quitting = false;
  long draws = 0;
  long draws_at_quit = 0;
  bool go_written = false;
};

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  ++h->draws;
  cairo_set_source_rgb(cr, (h->draws % 2) ? 0.2 : 0.8, 0.4, 0.6);
  cairo_paint(cr);
  if (h->quitting && !h->go_written && h->draws - h->draws_at_quit >= kDrawsToGo) {
    std::ofstream(h->core / "go") << "go";
    h->go_written = true;
  }
  return FALSE;
}

gboolean on_tick(GtkWidget* widget, GdkFrameClock*, gpointer) {
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

gboolean on_poll(gpointer data) {
  auto* h = static_cast<Harness*>(data);
  if (h->started.load() < 0) {
    std::printf("start failed: %s\n", h->failure.c_str());
    std::fflush(stdout);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (h->started.load() == 1 && !h->quitting) {
    h->quitting = true;
    h->draws_at_quit = h->draws;
    std::printf("quitting\n");
    std::fflush(stdout);
    desktop::quit_application(h->shell);
  }
  if (h->quitting && h->shell.exit_code()) {
    std::printf("draws during the quit %ld\n", h->draws - h->draws_at_quit);
    std::fflush(stdout);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  Harness h;
  h.core = argv[1];
  h.shell.managed().manage(h.runtime);
  h.state = std::make_shared<state::AppState>(h.core, h.core, h.core / "no-sales-agent", h.core / "no-sales-agent.db",
                                              "key", std::nullopt);
  h.shell.managed().manage(h.state);
  acp::AcpStartOptions options;
  options.client.terminate_after = std::chrono::seconds(60);
  options.client.kill_after = std::chrono::seconds(60);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), &h);
  gtk_widget_add_tick_callback(area, on_tick, nullptr, nullptr);
  gtk_widget_show_all(window);

  h.runtime->spawn([](Harness& harness, acp::AcpStartOptions o) -> rt::Task<void> {
    auto started = co_await acp::start_acp_adapter(harness.shell, harness.state, o);
    if (!started) harness.failure = started.error().text();
    harness.started = started ? 1 : -1;
  }(h, options));
  g_timeout_add(10, on_poll, &h);
  gtk_main();
  h.runtime->shutdown();
  // As the program ends: what the toolkit keeps until the process goes is not freed.
  std::fflush(nullptr);
  std::_Exit(h.started.load() == 1 ? 0 : 1);
}

// The microphone permission: which addresses count as the application's own, and the command against a headless
// shell whose main-thread jobs the test runs, drops or leaves waiting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands.h"
#include "app/microphone_permission.h"
#include "shell/headless/headless_shell.h"
#include "shell/origin.h"
#include "support/pumped_shell.h"

namespace tovik::app {
namespace {

using namespace std::chrono_literals;

// Accepted addresses come back as bare scheme and host, without path, query or fragment. The rows
// treat case unevenly: an upper-case scheme is folded to lower case, but an upper-case host gets
// nullopt. Any port gets nullopt too, even the empty one in "app.localhost:/".
TEST(TrustedAppOrigin, OnlyTheApplicationsOwnSchemeAndHost) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"tovik-app://app.localhost/", "tovik-app://app.localhost"},
      {"tovik-app://app.localhost", "tovik-app://app.localhost"},
      {"tovik-app://app.localhost/index.html?x=1#chat", "tovik-app://app.localhost"},
      {"TOVIK-APP://app.localhost/", "tovik-app://app.localhost"},
      {"tovik-app://app.localhost:8080/", std::nullopt},
      {"tovik-app://app.localhost:/", std::nullopt},
      {"tovik-app://app.localhost.evil.example/", std::nullopt},
      {"tovik-app://xapp.localhost/", std::nullopt},
      {"tovik-app://APP.localhost/", std::nullopt},
      {"tovik-app://user@app.localhost/", std::nullopt},
      {"tovik-app:app.localhost/", std::nullopt},
      {"tovik-apps://app.localhost/", std::nullopt},
      {"http://app.localhost/", std::nullopt},
      {"https://app.localhost/", std::nullopt},
      {"http://localhost:1420/", std::nullopt},  // the development server
      {"http://127.0.0.1:39100/top.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(shell::trusted_app_origin(url), want) << url;
}

// The rows show the command posting up to two main-thread jobs: the first reads the window's
// address, the second grants the permission. A wrong window is refused before anything is posted,
// and a foreign address after the first job.
TEST(MicrophonePermission, CommandAnswersAndAllowsOnlyTheMainWindowsOwnOrigin) {
  enum class Job { run, drop, leave };
  struct Row {
    std::string name;
    std::string window;
    std::string url;
    std::vector<Job> jobs;  // what the main loop does with each job the command posts, in order
    std::string want;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"main, own page", "main", "tovik-app://app.localhost/chat?x#y", {Job::run, Job::run}, "ok: true", true},
      {"pet-overlay", "pet-overlay", "", {}, "microphone permission can only be prepared for the main window", false},
      {"tray-menu", "tray-menu", "", {}, "microphone permission can only be prepared for the main window", false},
      {"development server",
       "main",
       "http://localhost:1420/",
       {Job::run},
       "refusing microphone permission for untrusted origin: http://localhost:1420/",
       false},
      {"address not read", "main", "", {Job::drop}, "read microphone request origin: the main thread dropped", false},
      {"grant dropped",
       "main",
       "tovik-app://app.localhost/",
       {Job::run, Job::drop},
       "WebView2 microphone permission update was canceled",
       false},
      {"grant never runs",
       "main",
       "tovik-app://app.localhost/",
       {Job::run, Job::leave},
       "timed out updating WebView2 microphone permission",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tovik::testing::PumpedShell shell;
    for (const char* label : {"main", "tray-menu", "pet-overlay"}) shell.add_window(label, true);
    if (!r.url.empty()) shell.set_window_url("main", r.url);
    auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 2});
    shell.managed().manage(runtime);
    // The short limit matters to the row whose grant is left waiting, because its answer comes
    // only when the time runs out.
    shell.managed().manage(std::make_shared<MicrophonePermissionTimings>(MicrophonePermissionTimings{200ms}));
    shell.set_dispatcher(invoke_handler);
    // A promise can't be copied, so the callback holds it through a shared_ptr, which also keeps
    // it alive for as long as the callback exists.
    auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto answer = promise->get_future();
    shell::Invocation inv;
    inv.window = r.window;
    inv.command = "prepare_microphone_permission";
    inv.args = nlohmann::ordered_json::object();
    shell.invoke(std::move(inv), [promise](Result<nlohmann::ordered_json> a) { promise->set_value(std::move(a)); });
    // The second job appears only after the first was handled, so the loop waits for a running
    // total: 1, act, then 2, act. Job::leave matches neither branch and stays queued.
    for (std::size_t i = 0; i < r.jobs.size(); ++i) {
      ASSERT_TRUE(shell.wait_posted(i + 1));
      if (r.jobs[i] == Job::run) {
        EXPECT_EQ(shell.run_posted(1), 1u);
      } else if (r.jobs[i] == Job::drop) {
        EXPECT_EQ(shell.drop_posted(), 1u);
      }
    }
    // This blocks until the command answers. By now the listed jobs are dealt with, so only the
    // row with the waiting grant has to sit out the limit.
    auto got = answer.get();
    const std::string text = got ? "ok: " + got->dump() : got.error().text();
    // Only the start is compared, so a row may leave out the tail of an error text.
    EXPECT_TRUE(text.starts_with(r.want)) << text;
    // The exact count shows that a refused request posts nothing further: the development server
    // row stops at 1, with no grant job behind it.
    EXPECT_EQ(shell.posted(), r.jobs.size());
    // A grant left waiting past the limit still lands later; the answer was already given.
    shell.run_posted();
    // The job left in the queue was run just above, so this row ends with the origin granted
    // although its answer was a timeout.
    const bool late = !r.jobs.empty() && r.jobs.back() == Job::leave;
    EXPECT_EQ(shell.microphone_origins(),
              r.allowed || late ? std::vector<std::string>{"tovik-app://app.localhost"} : std::vector<std::string>{});
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace tovik::app

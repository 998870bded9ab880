#include "app/microphone_permission.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.h"
#include "shell/main_thread.h"
#include "shell/origin.h"

namespace tovik::app {
namespace {

// The reply of the main-thread job: nothing for success, else the error text.
using PermissionReply = std::optional<std::string>;

// A one-time reply channel shared by whoever may answer: the first send takes the sender out, a later one finds the
// slot empty and is dropped. When every holder is gone without a send, the receiver learns that nothing will come.
class PermissionReplySlot {
 public:
  explicit PermissionReplySlot(rt::oneshot::Sender<PermissionReply> sender) : sender_(std::move(sender)) {}

  void send(PermissionReply reply) {
    std::optional<rt::oneshot::Sender<PermissionReply>> sender;
    {
      std::lock_guard lock(mutex_);
      sender.swap(sender_);
    }
    if (sender) sender->send(std::move(reply));
  }

 private:
  std::mutex mutex_;
  std::optional<rt::oneshot::Sender<PermissionReply>> sender_;
};

MicrophonePermissionTimings timings_of(shell::Shell& shell) {
  if (auto managed = shell.managed().get<MicrophonePermissionTimings>()) return *managed;
  return {};
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> prepare_microphone_permission_command(command::CommandCall& call) {
  shell::Shell* shell = call.shell;
  if (call.inv.window != "main") co_return fail("microphone permission can only be prepared for the main window");

  Result<std::string> url;
  try {
    url = co_await shell::on_main(*shell, [shell] { return shell->web_view_url("main"); });
  } catch (const std::exception& e) {
    url = fail(std::string(e.what()));
  }
  if (!url) co_return fail("read microphone request origin: {}", url.error().text());

  const auto origin = shell::trusted_app_origin(*url);
  if (!origin) co_return fail("refusing microphone permission for untrusted origin: {}", *url);

  const MicrophonePermissionTimings timings = timings_of(*shell);
  auto [tx, rx] = rt::oneshot::channel<PermissionReply>();
  auto slot = std::make_shared<PermissionReplySlot>(std::move(tx));
  // The job owns the origin and the only handle of the slot: a job the main loop drops unrun closes the channel.
  shell->post_main([shell, slot, origin = *origin] {
    auto allowed = shell->allow_microphone(origin);
    slot->send(allowed ? PermissionReply{} : PermissionReply{allowed.error().text()});
  });
  slot.reset();

  auto reply = co_await rt::with_timeout(rx.recv(), timings.reply);
  if (!reply) co_return fail("timed out updating WebView2 microphone permission");
  if (!*reply) co_return fail("WebView2 microphone permission update was canceled");
  if (**reply) co_return fail(std::move(***reply));
  co_return nlohmann::ordered_json(true);
}

}  // namespace tovik::app

// One running instance per user: the first start owns a lock file and listens on a Unix-domain socket in a
// private per-user folder; a second start hands its command line and working folder to the first and exits.
//
// The listener runs on a thread of its own, serves the second starts that are talking to it side by side (each
// within its deadline) and hands each received start to the callback given to listen(); the callback is expected
// to post to the main thread itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace tovik::shell {

struct SecondStart {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
};

struct SingleInstanceTimings {
  // How long a second start keeps trying to reach a first instance that holds the lock but is not listening yet.
  std::chrono::milliseconds connect_deadline{5000};
  std::chrono::milliseconds connect_retry{50};
  // How long either side waits for the other to finish talking.
  std::chrono::milliseconds io_deadline{5000};
  // The whole time the running instance gives one second start to send its message; one that takes longer is
  // dropped. Starts are served side by side, so a slow one never holds up the next.
  std::chrono::milliseconds serve_deadline{2000};
  // How long the listener stops accepting after the system had no descriptor for a new connection.
  std::chrono::milliseconds accept_backoff{250};
};

// A peer may hand over its start only when it runs as the same user.
bool peer_allowed(uid_t peer, uid_t self);

class SingleInstance {
 public:
  enum class Role { First, Second };

  // Takes the lock in folder (which must be a private 0700 folder we own) under the given name.
  // First: this process is the running instance; call listen(). Second: call forward().
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder, const std::string& name,
                                                         SingleInstanceTimings timings = {});
  ~SingleInstance();

  Role role() const { return role_; }

  // First instance: starts accepting second starts.
  Result<void> listen(std::function<void(SecondStart)> on_second_start);
  // Second instance: hands this start over and waits for the first to take it.
  Result<void> forward(const SecondStart& start);
  // Stops listening and gives the lock up (before a restart, so the new process becomes the first).
  void release();

  struct State;

 private:
  SingleInstance() = default;
  Role role_ = Role::First;
  std::shared_ptr<State> state_;
};

// The command line and working folder of this process; the folder as the user named it ($PWD when that is the
// same folder: a link such as the installation's "current" is kept, see platform::start_folder).
SecondStart current_start();

}  // namespace tovik::shell

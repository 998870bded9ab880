// Plays the application for the job tests. Placed under the keeper KEEPER first, as the program's main does ("-":
// none), it sets up the job, starts a child of the job (child_probe.py MODE: the child starts a grandchild of its
// own), records the child in the child registry REGISTRY when one is given, starts a child outside the job that
// sleeps, prints "pids <own> <child> <grandchild> <outsider>", then waits for the end of its input and exits
// normally. A test ends it either way: by closing its input, or by a signal (SIGKILL as a crash would).
//
// With MODE "die-in-start:MICROSECONDS" the helper kills itself that long after it asked for the child, without a
// word: an application killed in the middle of a child's start.
//
// Usage: tovik_job_helper KEEPER PYTHON CHILD_PROBE MODE [REGISTRY]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "children/child_registry.h"
#include "children/job_object.h"
#include "platform/job_keeper.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace tovik;
  if (argc != 5 && argc != 6) return 2;
  if (std::string(argv[1]) != "-") platform::start_under_keeper(argv[1]);
  std::string mode = argv[4];
  const std::string die_in_start = "die-in-start:";
  if (mode.starts_with(die_in_start)) {
    const auto delay = std::chrono::microseconds(std::atol(mode.c_str() + die_in_start.size()));
    std::thread([delay] {
      std::this_thread::sleep_for(delay);
      ::kill(::getpid(), SIGKILL);
    }).detach();
    mode = "stubborn";
  }
  children::init_job_object();
  platform::Command cmd(argv[2]);
  cmd.arg(argv[3]).arg(mode).stdout_stream(platform::Stdio::piped());
  children::prepare_for_job(cmd);
  auto child = platform::spawn(std::move(cmd));
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
    return 4;
  }
  children::assign_to_job_object(*child);
  if (argc == 6) children::record_child_pid(argv[5], child->id());
  platform::Command plain(argv[2]);
  plain.arg(argv[3]).arg("sleep").stdout_stream(platform::Stdio::piped());
  auto outsider = platform::spawn(std::move(plain));
  if (!outsider) return 5;
  const auto first_line = [](platform::UniqueFd fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  std::string family = first_line(child->take_stdout());    // "pids <child> <grandchild>"
  std::string other = first_line(outsider->take_stdout());  // "pid <outsider>"
  std::printf("pids %d %s %s\n", static_cast<int>(::getpid()), family.substr(5).c_str(), other.substr(4).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

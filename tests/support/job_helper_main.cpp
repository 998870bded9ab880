// Plays the application for the job tests: sets up the job, starts a child in it (the child starts a
// grandchild of its own), records the child in the child registry REGISTRY when one is given, prints "pids
// <child> <grandchild>", then waits for the end of its input and exits normally. A test ends it either way: by
// closing its input, or by killing it as a crash would.
//
// With --guard in place of REGISTRY the child is not in the job: its group is tied to the helper's life by a guard
// process instead (platform::Command::end_group_with_application), as the chat adapter's is.
//
// Usage: tovik_job_helper PYTHON CHILD_PROBE [REGISTRY | --guard]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "children/child_registry.h"
#include "children/job_object.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace tovik;
  if (argc != 3 && argc != 4) return 2;
  const bool guard = argc == 4 && std::string(argv[3]) == "--guard";
  if (!guard && !children::init_job_object()) return 3;
  platform::Command cmd(argv[1]);
  cmd.arg(argv[2]).arg("family").stdout_stream(platform::Stdio::piped());
  if (guard) cmd.end_group_with_application();
  else children::prepare_for_job(cmd);
  auto child = platform::spawn(std::move(cmd));
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
    return 4;
  }
  if (!guard) children::assign_to_job_object(*child);
  if (argc == 4 && !guard) children::record_child_pid(argv[3], child->id());
  auto out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

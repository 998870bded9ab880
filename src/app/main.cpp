#include "app/run.h"
#include "platform/job_keeper.h"

int main() {
  // Before anything else opens a file or starts a thread.
  tovik::platform::open_missing_standard_streams();
  tovik::platform::start_under_keeper(tovik::platform::keeper_beside_executable());
  tovik::app::run();
}

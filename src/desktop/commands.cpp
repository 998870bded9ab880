#include "desktop/commands.h"

#include <cerrno>
#include <new>
#include <utility>

#include "desktop/staging.h"
#include "platform/process.h"

namespace tovik::desktop {
namespace {

// A staging step that cannot get the memory for its content fails like the system call would.
template <typename F>
Result<nlohmann::ordered_json> staged_answer(F&& stage) {
  try {
    StagedFile staged = TRY(stage());
    return json::to_json(staged);
  } catch (const std::bad_alloc&) {
    return fail("stage file: {}", platform::os_error_text(ENOMEM));
  }
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> stage_file_buffer_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<StageFileBufferInput>("input"));
  // A large file takes long to decode or copy: the work goes to the blocking pool, and the window never waits
  // for it. Plain pointers into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
  const StageFileBufferInput* in = &input;
  auto answer = co_await rt::run_blocking([in] { return staged_answer([in] { return stage_file_buffer(*in); }); });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> stage_file_path_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<StageFilePathInput>("input"));
  const StageFilePathInput* in = &input;
  auto answer = co_await rt::run_blocking([in] { return staged_answer([in] { return stage_file_path(*in); }); });
  co_return answer;
}

}  // namespace tovik::desktop

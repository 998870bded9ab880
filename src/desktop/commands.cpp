#include "desktop/commands.h"

#include <cerrno>
#include <new>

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

Result<nlohmann::ordered_json> stage_file_buffer_command(command::CommandCall& call) {
  auto input = TRY(call.args().get<StageFileBufferInput>("input"));
  return staged_answer([&] { return stage_file_buffer(input); });
}

Result<nlohmann::ordered_json> stage_file_path_command(command::CommandCall& call) {
  auto input = TRY(call.args().get<StageFilePathInput>("input"));
  return staged_answer([&] { return stage_file_path(input); });
}

}  // namespace tovik::desktop

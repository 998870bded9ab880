/*
 * Takes the page's named arguments out of a call, runs the matching file function and turns its
 * result into the JSON answer. Except for the dropped-path command, which runs in place, the
 * handlers are coroutines: they read their arguments first, so a bad one ends the call before file
 * work starts, then lend pointers to those locals to a lambda on the blocking pool. The suspended
 * frame owns the values until the work is done, which keeps the pointers valid. Running out of
 * memory is caught within the pool work, so it comes back as an ordinary failure.
 */
#include "desktop/commands.h"

#include <cerrno>
#include <new>
#include <utility>

#include "desktop/files.h"
#include "desktop/image_cache.h"
#include "desktop/staging.h"
#include "desktop/thumbnails.h"
#include "platform/process.h"

namespace tovik::desktop {
namespace {

// A staging step that cannot get the memory for its content fails like the system call would.
template <typename F>
Result<nlohmann::ordered_json> staged_answer(F&& stage) {
  // Both the staging and the JSON conversion allocate, so the one handler spans the two.
  try {
    // A failure that the stage reports itself goes out with its own text; the "stage file" prefix
    // below belongs to running out of memory alone.
    StagedFile staged = TRY(stage());
    return json::to_json(staged);
  } catch (const std::bad_alloc&) {
    return fail("stage file: {}", platform::os_error_text(ENOMEM));
  }
}

// A file command's whole work, with running out of memory answered as the system would word it under `step`.
template <typename F>
Result<nlohmann::ordered_json> guarded(std::string_view step, F&& work) {
  // Only bad_alloc is translated. A failure returned by work passes through unchanged, so step is
  // not put in front of a text that already names its step.
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail("{}: {}", step, platform::os_error_text(ENOMEM));
  }
}

}  // namespace

rt::Task<Result<nlohmann::ordered_json>> stage_file_buffer_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<StageFileBufferInput>("input"));
  // A large file takes long to decode or copy: the work goes to the blocking pool, and the window never waits
  // for it. Plain pointers into the frame: g++ 12 mishandles lambda captures with destructors inside a co_await.
  const StageFileBufferInput* in = &input;
  // Both lambdas capture nothing but the pointer, which has no destructor; the input itself stays
  // in this coroutine's frame.
  auto answer = co_await rt::run_blocking([in] { return staged_answer([in] { return stage_file_buffer(*in); }); });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> stage_file_path_command(command::CommandCall& call) {
  auto input = CO_TRY(call.args().get<StageFilePathInput>("input"));
  const StageFilePathInput* in = &input;
  // The same lending as for a buffer: input must remain a local of this coroutine, since the pool
  // reads it through the pointer.
  auto answer = co_await rt::run_blocking([in] { return staged_answer([in] { return stage_file_path(*in); }); });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> read_file_as_data_url_command(command::CommandCall& call) {
  auto args = call.args();
  auto path = CO_TRY(args.get<std::string>("path"));
  auto mime_type = CO_TRY(args.get<std::string>("mimeType"));
  const std::string* p = &path;
  const std::string* m = &mime_type;
  auto answer = co_await rt::run_blocking([p, m] {
    // Capturing by reference is enough here: guarded calls this lambda before it returns, while
    // the outer lambda's copies of p and m still exist.
    return guarded("read file", [&]() -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json(TRY(read_file_as_data_url(*p, *m)));
    });
  });
  co_return answer;
}

Result<nlohmann::ordered_json> inspect_dropped_paths_command(command::CommandCall& call) {
  // A call without a usable list fails here; an empty list is valid and gives an empty JSON array.
  const auto paths = TRY(call.args().get<std::vector<std::string>>("paths"));
  auto answer = nlohmann::ordered_json::array();
  for (const auto& entry : inspect_dropped_paths(paths)) answer.push_back(json::to_json(entry));
  return answer;
}

rt::Task<Result<nlohmann::ordered_json>> write_export_file_command(command::CommandCall& call) {
  auto args = call.args();
  auto path = CO_TRY(args.get<std::string>("path"));
  auto content = CO_TRY(args.get<std::string>("content"));
  const std::string* p = &path;
  const std::string* c = &content;
  auto answer = co_await rt::run_blocking([p, c] {
    return guarded("write file", [&]() -> Result<nlohmann::ordered_json> {
      TRY(write_export_file(*p, *c));
      // The write has no value to give back, so success is a JSON null, distinct from a failed
      // Result.
      return nlohmann::ordered_json(nullptr);
    });
  });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> read_file_thumbnail_as_data_url_command(command::CommandCall& call) {
  auto args = call.args();
  auto path = CO_TRY(args.get<std::string>("path"));
  // An absent maxEdge is not an error. It stays nullopt down to the thumbnail function, so no
  // default size is chosen here.
  const auto max_edge = CO_TRY(args.opt<std::uint32_t>("maxEdge"));
  const std::string* p = &path;
  // The page's number is read as 32 bits and widened to what the thumbnail function takes. The
  // optional of a plain number has no destructor to run, so it can be captured by value.
  const std::optional<std::uint64_t> edge = max_edge ? std::optional<std::uint64_t>(*max_edge) : std::nullopt;
  auto answer = co_await rt::run_blocking([p, edge] {
    return guarded("decode image", [&]() -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json(TRY(read_file_thumbnail_as_data_url(*p, edge)));
    });
  });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> save_market_agent_upload_command(command::CommandCall& call) {
  auto args = call.args();
  auto file_name = CO_TRY(args.get<std::string>("fileName"));
  auto data = CO_TRY(args.get<std::vector<std::uint8_t>>("data"));
  const std::string* n = &file_name;
  // The upload's bytes are lent, not copied again, however large they are.
  const std::vector<std::uint8_t>* d = &data;
  auto answer = co_await rt::run_blocking([n, d] {
    return guarded("write upload", [&]() -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json(TRY(save_market_agent_upload(*n, *d)));
    });
  });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> save_market_agent_generated_command(command::CommandCall& call) {
  auto args = call.args();
  auto feature = CO_TRY(args.get<std::string>("feature"));
  auto task_id = CO_TRY(args.get<std::string>("taskId"));
  const auto index = CO_TRY(args.get<std::uint32_t>("index"));
  auto src_path = CO_TRY(args.get<std::string>("srcPath"));
  // The optional is kept as it came, because absent and empty differ: without a name one is built
  // from feature, task and index, while an empty string is a given name and ends up as
  // "image.bin".
  auto file_name = CO_TRY(args.opt<std::string>("fileName"));
  const std::string* f = &feature;
  const std::string* t = &task_id;
  const std::string* s = &src_path;
  const std::optional<std::string>* n = &file_name;
  // The index is a plain number and is captured by value; the strings and the optional go as
  // pointers into the frame.
  auto answer = co_await rt::run_blocking([f, t, index, s, n] {
    return guarded("write generated", [&]() -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json(TRY(save_market_agent_generated(*f, *t, index, *s, *n)));
    });
  });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> save_market_agent_generated_data_url_command(command::CommandCall& call) {
  auto args = call.args();
  auto feature = CO_TRY(args.get<std::string>("feature"));
  auto task_id = CO_TRY(args.get<std::string>("taskId"));
  // The name is required here, unlike in the command above, so the page sends no index to build
  // one from.
  auto file_name = CO_TRY(args.get<std::string>("fileName"));
  auto data_url = CO_TRY(args.get<std::string>("dataUrl"));
  const std::string* f = &feature;
  const std::string* t = &task_id;
  const std::string* n = &file_name;
  const std::string* u = &data_url;
  auto answer = co_await rt::run_blocking([f, t, n, u] {
    return guarded("write rendered image", [&]() -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json(TRY(save_market_agent_generated_data_url(*f, *t, *n, *u)));
    });
  });
  co_return answer;
}

rt::Task<Result<nlohmann::ordered_json>> delete_market_agent_image_command(command::CommandCall& call) {
  auto path = CO_TRY(call.args().get<std::string>("path"));
  const std::string* p = &path;
  auto answer = co_await rt::run_blocking([p] {
    return guarded("delete image", [&]() -> Result<nlohmann::ordered_json> {
      // Null is also the answer when the image is already gone, provided its nearest existing
      // folder lies in the cache.
      TRY(delete_market_agent_image(*p));
      return nlohmann::ordered_json(nullptr);
    });
  });
  co_return answer;
}

}  // namespace tovik::desktop

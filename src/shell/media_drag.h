// Dragging one local file out of a window to another program.
//
// The drag runs on the main thread inside the toolkit's drag loop while the command that asked for it waits on
// a one-shot channel. The channel's sending end sits in a shared answer slot, so that exactly one answer is sent:
// whoever takes the sender first (the drag's end, or the path that reports a drag that could not start) sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/result.h"

namespace tovik::shell {

// A success text ("dropped" or "cancelled") or a failure text.
using DragAnswer = Result<std::string>;

struct DragAnswerSlot {
  std::mutex mutex;
  std::optional<rt::oneshot::Sender<DragAnswer>> sender;

  // Takes the sender out and sends answer through it; false when the slot was already empty (answered before)
  // or the receiver is gone.
  bool send(DragAnswer answer);
};

// The drag's completion: "cancelled" when the drag ended without a drop, else "dropped". A slot that was already
// answered, or whose receiver has given up, takes nothing and reports nothing.
void drag_result_name(DragAnswerSlot& slot, bool cancelled);

// What a window drags: one file, and the image shown under the pointer (RGBA, 4 bytes per pixel, rows from the
// top; empty: the toolkit's default).
struct FileDragRequest {
  std::filesystem::path path;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::vector<std::uint8_t> image_rgba;
};

}  // namespace tovik::shell

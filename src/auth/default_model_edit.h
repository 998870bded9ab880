// The edit of the agent's "config.yaml" that sets its default model: one line of the top-level "model:" block,
// the rest of the text kept byte for byte.
//
// Only the direct children of the top-level "model:" block are looked at (the lines indented as its first child
// is): a "default:" among them is replaced, with whatever its value held on the lines below it; without one the
// default line goes directly below "model:", at the children's indentation (two spaces when there are none). A
// scalar on the "model:" line itself (the default model in the older form, with the lines it continues on) is
// dropped so that the line opens the block. Without a top-level "model:" key the block is appended. Text inside
// block scalars, other settings' "model:" blocks and keys that merely begin with "model:" are never touched.
//
// A byte-order mark at the start of the text is kept there; the edit and its check read the text after it.
//
// The edit is then checked as the agent reads the file (YAML 1.1): both texts must parse, and every key except
// model.default must read the same before and after, while model.default reads as the model. Otherwise the edit
// is refused with the reason, and nothing is to be written.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tovik::auth {

// The text with `model` as its default model. `model` must hold no line break nor NUL. Errors (the reasons):
// "the text as read does not parse: {}", "the new text does not parse: {}", "the text as read is not a mapping",
// "model holds {what}, not a block a default can go into" (a list, a tagged value, a flow mapping with other
// keys), "the top level uses a merge key", "model uses a merge key", "the edit would change {key}", "the edit does not make {model} the default".
Result<std::string> set_default_model(std::string_view text, std::string_view model);

}  // namespace tovik::auth

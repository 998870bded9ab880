// Reading a YAML document into the document model (core/yaml_document.h) with libyaml.
//
// Aliases are resolved into copies (anchors are not written back); explicit tags are kept except the standard
// ones that only name the node's kind (!!str, !!int, !!float, !!bool, !!null, !!map, !!seq). Keys may be any
// value. A text with more than one document, a mapping with a repeated key, or an alias that expands beyond
// the node budget is refused.
//
// Plain scalars are resolved as core/yaml_scalar.h describes.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "core/yaml_document.h"

namespace tovik::yaml {

// How far a document may grow while aliases are expanded and how deep it may nest.
struct ParseLimits {
  std::size_t max_nodes = 1'000'000;
  std::size_t max_depth = 512;
};

// Parses text holding at most one document; a text with none (blank, or comments only) gives null.
Result<Value> parse(std::string_view text, const ParseLimits& limits = {});

}  // namespace tovik::yaml

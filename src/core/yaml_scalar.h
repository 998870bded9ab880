// Plain scalars as a YAML 1.1 reader (the agent's) resolves them: "yes" and "off" are booleans, "0777" is an octal
// integer, "1.10" a float, "2001-12-14" a timestamp; and the rule for quoting strings so that they keep their
// meaning for YAML 1.1 and 1.2 readers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/yaml_document.h"

namespace tovik::yaml {

// What a YAML 1.1 reader makes of a plain scalar: Null, Bool, Int, Float, Timestamp or String.
Kind resolve_plain_yaml11(std::string_view text);
// Whether a string must be quoted so that neither a YAML 1.1 nor a YAML 1.2 reader takes it for another type.
bool string_needs_quotes(std::string_view text);

// A YAML 1.1 boolean's value ("yes", "Off", "TRUE" and the like); nothing when the text is not one.
std::optional<bool> bool_yaml11(std::string_view text);
// Whether the text is a YAML 1.1 integer: binary, octal, decimal, hexadecimal or base 60, with "_" between digits.
bool int_yaml11(std::string_view text);
// Whether the text is a YAML 1.1 float, ".nan" and ".inf" included.
bool float_yaml11(std::string_view text);
// The value of a YAML 1.1 integer; empty when it does not fit 64 bits.
std::optional<std::int64_t> int_value_yaml11(std::string_view text);
// The value of a YAML 1.1 float (an integer's text also reads as one).
std::optional<double> float_value_yaml11(std::string_view text);
// A float's text in a form a YAML 1.1 reader takes for a float: ".nan", ".inf", "-.inf", else with a fraction
// point and a signed exponent when there is one.
std::string format_float(double d);

}  // namespace tovik::yaml

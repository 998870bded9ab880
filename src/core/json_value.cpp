/*
 * Turns a JSON token event, or a value already parsed, into the short wording used in reader error
 * messages, and passes over values nobody wants. A parsed value is first mapped onto an event, so
 * both inputs share one wording. The skipping frame keeps only a depth count and builds nothing of
 * what it passes.
 */
#include "core/json_value.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace tovik::json {
namespace {

// The shortest text that reads back as the same number, always with a fraction or an exponent.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // fmt gives 1e20 as 1e+20, which loses its plus here, and 2.0 as 2, which gains .0 below so that
  // it does not look like an integer.
  if (auto plus = s.find("e+"); plus != std::string::npos) s.erase(plus + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_found(const Event& e) {
  switch (e.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Bool:
      return fmt::format("boolean `{}`", e.boolean);
    case EventKind::Int:
      return fmt::format("integer `{}`", e.integer);
    case EventKind::Uint:
      return fmt::format("integer `{}`", e.unsigned_integer);
    case EventKind::Float:
      return fmt::format("floating point `{}`", float_text(e.floating));
    case EventKind::String:
      return "string " + core::debug_quote(e.text ? *e.text : std::string());
    case EventKind::BeginObject:
      return "map";
    case EventKind::BeginArray:
      return "sequence";
    case EventKind::Key:
      return "key";
    case EventKind::EndObject:
      return "end of map";
    case EventKind::EndArray:
      return "end of sequence";
  }
  return "value";
}

std::string describe_found(const nlohmann::ordered_json& v) {
  using V = nlohmann::ordered_json::value_t;
  Event e;
  std::string text;
  switch (v.type()) {
    case V::boolean:
      e.kind = EventKind::Bool, e.boolean = v.get<bool>();
      break;
    case V::number_integer:
      e.kind = EventKind::Int, e.integer = v.get<std::int64_t>();
      break;
    case V::number_unsigned:
      e.kind = EventKind::Uint, e.unsigned_integer = v.get<std::uint64_t>();
      break;
    case V::number_float:
      e.kind = EventKind::Float, e.floating = v.get<double>();
      break;
    case V::string:
      text = v.get_ref<const std::string&>();
      // The event only points at the text, so this local copy must live until the call at the end
      // has built the message.
      e.kind = EventKind::String, e.text = &text;
      break;
    case V::object:
      e.kind = EventKind::BeginObject;
      break;
    case V::array:
    case V::binary:
      e.kind = EventKind::BeginArray;
      break;
    default:
      e.kind = EventKind::Null;
      break;
  }
  return describe_found(e);
}

// depth_ starts at 1 for the opening event that skip_value() has already taken. For [1,[2]] the
// inner array raises it to 2, its end lowers it to 1, and the last end reaches 0 and closes the
// frame.
Step SkipFrame::on(Event& e) {
  if (e.kind == EventKind::BeginObject || e.kind == EventKind::BeginArray) {
    ++depth_;
  } else if (e.kind == EventKind::EndObject || e.kind == EventKind::EndArray) {
    if (--depth_ == 0) return Step::close();
  }
  return Step::done();
}

}  // namespace tovik::json

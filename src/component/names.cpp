/*
 * Accepts a name for use as a single path component, with one rule shared by agent ids and
 * versions.
 */
#include "component/names.h"

namespace tovik::component {
namespace {

bool usable_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps non-ASCII names usable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

Result<void> check_agent_id(std::string_view id) {
  if (!usable_name(id)) return fail("invalid agent id '{}'", id);
  return {};
}

Result<void> check_version(std::string_view version) {
  if (!usable_name(version)) return fail("invalid version '{}'", version);
  return {};
}

}  // namespace tovik::component

// Compact JSON text written at once into room made for it.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::json {

namespace detail {
// About the length of value's compact JSON text, a little over for the escapes a text usually has.
template <typename J>
std::size_t text_size_hint(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const std::size_t n = value.template get_ref<const std::string&>().size();
      return n + n / 8 + 2;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + text_size_hint(it.value());
      return n;
    }
    case nlohmann::json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += 1 + text_size_hint(item);
      return n;
    }
    default:
      return 24;
  }
}
}  // namespace detail

// value.dump(-1, ' ', false, replace): its compact JSON text, bytes that are not UTF-8 written as U+FFFD (for an
// ordered_json, json::dump_compact in core/json_record.h writes with this). The text is written into room made for
// it at once: dump() grows its string as it writes, and for a text of megabytes that copied it about twice over and
// touched twice its memory.
template <typename J>
std::string compact_text(const J& value) {
  std::string out;
  out.reserve(detail::text_size_hint(value));
  nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return out;
}

}  // namespace tovik::json

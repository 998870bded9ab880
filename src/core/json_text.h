// Compact JSON text written at once into room made for it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::json {

namespace detail {
// The digits of n, and a sign.
inline std::size_t integer_text_size(std::uint64_t n, bool negative) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits + (negative ? 1 : 0);
}

// The length of value's compact JSON text for a number, a boolean or null, exactly; for a text, a little over for
// the escapes a text usually has. A scalar is written in its own length: room of a fixed size for each held a list
// of a million one-digit numbers in twelve times its text.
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
    case nlohmann::json::value_t::null:
      return 4;
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? 4 : 5;
    case nlohmann::json::value_t::number_integer: {
      const auto n = value.template get<std::int64_t>();
      // The magnitude of the most negative number does not fit its own type.
      const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      return integer_text_size(magnitude, n < 0);
    }
    case nlohmann::json::value_t::number_unsigned:
      return integer_text_size(value.template get<std::uint64_t>(), false);
    case nlohmann::json::value_t::number_float: {
      const auto x = value.template get<double>();
      if (!std::isfinite(x)) return 4;  // written as null
      std::array<char, 64> digits{};
      return static_cast<std::size_t>(nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), x) -
                                      digits.data());
    }
    case nlohmann::json::value_t::binary:  // {"bytes":[...],"subtype":...}: rare, its bytes at most "255," each
      return 4 * value.get_binary().size() + 32;
    default:
      return 11;  // "<discarded>"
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

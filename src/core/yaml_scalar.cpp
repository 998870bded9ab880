/*
 * Decides which YAML 1.1 type a plain scalar has, computes integer and float values, and writes
 * floats back as text. The classifiers look only at the shape of the text and keep no state;
 * resolve_plain_yaml11 tries them in turn and falls back to String. The integer conversion relies
 * on int_yaml11 having accepted the text, as it doesn't check digits against the base.
 * string_needs_quotes adds the YAML 1.2 forms, so a string is left bare only if neither version
 * reads it as something else.
 */
#include "core/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

namespace tovik::yaml {
namespace {

// Compares the range directly, so the answer doesn't depend on the locale, and bytes outside ASCII
// are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An empty plain scalar, as after a key with no value, counts as null.
bool is_null_yaml11(std::string_view s) { return s.empty() || one_of(s, {"~", "null", "Null", "NULL"}); }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// All characters of s (at least one) satisfy pred.
template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// ":" [0-5]? [0-9], repeated at least once, consuming the whole of s.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n == 0 || n > 2) return false;
    // With two digits the first may be at most 5: ":5:59" passes, ":60" fails here, and ":599"
    // fails above for having three digits.
    if (n == 2 && s[0] > '5') return false;
    s.remove_prefix(n);
  }
  return true;
}

// [eE][-+][0-9]+ (the sign is required in YAML 1.1), or nothing.
bool exponent_yaml11(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != 'e' && s[0] != 'E') return false;
  if (s.size() < 3 || (s[1] != '-' && s[1] != '+')) return false;
  return all_of_nonempty(s.substr(2), is_digit);
}

// Counts digits in [min, max] at the front of s and removes them.
bool take_digits(std::string_view& s, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < s.size() && n < max && is_digit(s[n])) ++n;
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Checks the shape and not the calendar, so 2001-99-99 counts as a timestamp.
bool timestamp_yaml11(std::string_view s) {
  // A bare date needs two-digit months and days. A ten-character text that fails part way has
  // already lost its front, but no match is missed below, since the long form takes at least 16
  // characters.
  if (s.size() == 10 && take_digits(s, 4, 4) && take_char(s, '-') && take_digits(s, 2, 2) && take_char(s, '-') &&
      take_digits(s, 2, 2) && s.empty())
    return true;
  if (!(take_digits(s, 4, 4) && take_char(s, '-') && take_digits(s, 1, 2) && take_char(s, '-') && take_digits(s, 1, 2)))
    return false;
  if (!s.empty() && (s[0] == 'T' || s[0] == 't')) {
    s.remove_prefix(1);
  } else {
    // Without a T there must be at least one blank before the time. A date such as 2001-1-1 ends
    // here with none and stays a string.
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  if (!(take_digits(s, 1, 2) && take_char(s, ':') && take_digits(s, 2, 2) && take_char(s, ':') && take_digits(s, 2, 2)))
    return false;
  // The point may stand without digits after it; with a minimum of 0, take_digits can't fail here.
  if (take_char(s, '.')) take_digits(s, 0, std::string_view::npos);
  std::size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  if (n == s.size()) return true;  // trailing blanks alone do not count: the zone is optional with its blanks
  s.remove_prefix(n);
  if (take_char(s, 'Z')) return s.empty();
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return false;
  s.remove_prefix(1);
  // The offset has one or two hour digits and optional minutes, as in -5 or +05:30.
  if (!take_digits(s, 1, 2)) return false;
  if (take_char(s, ':') && !take_digits(s, 2, 2)) return false;
  return s.empty();
}

// The YAML 1.2 core schema's non-string plain scalars.
bool non_string_yaml12(std::string_view text) {
  if (is_null_yaml11(text) || one_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return true;
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return true;
  // The octal and hexadecimal forms take no sign in this schema, so they are tested on the full
  // text before the sign is stripped.
  if (text.starts_with("0o")) return all_of_nonempty(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (text.starts_with("0x")) return all_of_nonempty(text.substr(2), is_hex);
  std::string_view s = strip_sign(text);
  if (one_of(s, {".inf", ".Inf", ".INF"})) return true;
  // [0-9]+ ( . [0-9]* )? | . [0-9]+   then  ( [eE] [-+]? [0-9]+ )?
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  bool digits = n > 0;
  if (n < s.size() && s[n] == '.') {
    ++n;
    std::size_t f = n;
    while (n < s.size() && is_digit(s[n])) ++n;
    digits = digits || n > f;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" are numbers, "." and
  // "-." are not.
  if (!digits) return false;
  if (n == s.size()) return true;
  if (s[n] != 'e' && s[n] != 'E') return false;
  ++n;
  if (n < s.size() && (s[n] == '-' || s[n] == '+')) ++n;
  return all_of_nonempty(s.substr(n), is_digit);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

}  // namespace

std::optional<bool> bool_yaml11(std::string_view s) {
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

bool int_yaml11(std::string_view text) {
  std::string_view s = strip_sign(text);
  if (s.empty()) return false;
  // Wraps a digit test so that it accepts underscores as well.
  auto digit_or_us = [](auto pred) { return [pred](char c) { return c == '_' || pred(c); }; };
  if (s.starts_with("0b"))
    return all_of_nonempty(s.substr(2), digit_or_us([](char c) { return c == '0' || c == '1'; }));
  if (s.starts_with("0x")) return all_of_nonempty(s.substr(2), digit_or_us(is_hex));
  if (s == "0") return true;
  // A leading zero means octal, so every later digit must be 0 to 7: 0777 is an integer, while 089
  // is not.
  if (s[0] == '0') return all_of_nonempty(s.substr(1), digit_or_us([](char c) { return c >= '0' && c <= '7'; }));
  if (s[0] < '1' || s[0] > '9') return false;
  std::size_t n = 1;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  // What follows the leading digits must be a complete base 60 tail, so 1:30 is an integer but
  // 1:75 is not.
  return n == s.size() || sexagesimal_tail(s.substr(n));
}

bool float_yaml11(std::string_view text) {
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view s = strip_sign(text);
  if (one_of(s, {".inf", ".Inf", ".INF"})) return true;
  if (s.empty()) return false;
  if (s[0] == '.') {
    // ".5" and ".5e+3", without a sign.
    if (s.size() != text.size() || s.size() < 2 || !is_digit(s[1])) return false;
    std::size_t n = 2;
    while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
    return exponent_yaml11(s.substr(n));
  }
  if (!is_digit(s[0])) return false;
  std::size_t n = 1;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  if (n < s.size() && s[n] == ':') {
    // Base 60 with a fraction: 190:20:30.15
    std::size_t dot = s.find('.', n);
    // The point is required, as base 60 without one is an integer. In 1:30.5 the tail checked is
    // ":30", and the 5 is left for the fraction.
    if (dot == std::string_view::npos || !sexagesimal_tail(s.substr(n, dot - n))) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                       [](char c) { return is_digit(c) || c == '_'; });
  }
  // An exponent alone doesn't make a float in YAML 1.1: 1e3 has no point and resolves to a string.
  if (n == s.size() || s[n] != '.') return false;
  ++n;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  return exponent_yaml11(s.substr(n));
}

// Value of a YAML 1.1 integer; empty when it does not fit 64 bits.
std::optional<std::int64_t> int_value_yaml11(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string s = without_underscores(strip_sign(text));
  // Magnitudes are accumulated as unsigned so that the most negative value still fits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  auto accumulate = [&](std::string_view digits, unsigned base) {
    for (char c : digits) {
      // Setting bit 0x20 turns an upper-case letter into lower case, so both F and f give 15.
      unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      if (__builtin_mul_overflow(magnitude, base, &magnitude) || __builtin_add_overflow(magnitude, d, &magnitude) ||
          magnitude > kLimit)
        return false;
    }
    return true;
  };
  bool ok;
  if (s.starts_with("0b")) {
    // Underscores are already gone, so "0b_" has shrunk to "0b"; the size check then gives no
    // value instead of 0.
    ok = s.size() > 2 && accumulate(std::string_view(s).substr(2), 2);
  } else if (s.starts_with("0x")) {
    ok = s.size() > 2 && accumulate(std::string_view(s).substr(2), 16);
  } else if (s.find(':') != std::string::npos) {
    // Base 60: every part is a digit of the number.
    ok = true;
    std::string_view rest = s;
    // Each turn multiplies the total so far by 60 and adds the next part. For 1:30:15 it goes 1,
    // then 60 + 30 = 90, then 5400 + 15 = 5415. The total is parked in before, because accumulate
    // needs magnitude to start at 0 for each part.
    while (ok && !rest.empty()) {
      std::size_t colon = rest.find(':');
      std::uint64_t before = 0;
      ok = !__builtin_mul_overflow(magnitude, 60u, &before);
      magnitude = 0;
      ok = ok && accumulate(rest.substr(0, colon), 10) && !__builtin_add_overflow(magnitude, before, &magnitude) &&
           magnitude <= kLimit;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  } else if (s.size() > 1 && s[0] == '0') {
    // Base 8, so 0777 gives 511. A lone 0 has size 1 and takes the decimal branch below.
    ok = accumulate(std::string_view(s).substr(1), 8);
  } else {
    ok = !s.empty() && accumulate(s, 10);
  }
  if (!ok) return std::nullopt;
  // 2^63 is valid only with a minus sign, and it is returned directly because it doesn't fit the
  // signed type before negation.
  if (magnitude == kLimit) {
    if (!negative) return std::nullopt;
    return std::numeric_limits<std::int64_t>::min();
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<double> float_value_yaml11(std::string_view text) {
  std::string s = without_underscores(text);
  double sign = 1;
  std::string_view v = s;
  // The sign is taken off by hand because std::from_chars doesn't accept a leading plus.
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  std::string lower;
  for (char c : v) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string_view::npos) {
    double total = 0;
    std::string_view rest = v;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      double d = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), d);
      if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
      // The sign is applied after the sum: -1:30.5 is -(60 + 30.5) = -90.5, whereas a negative
      // first part would give -29.5.
      total = total * 60 + d;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return sign * total;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec == std::errc::result_out_of_range) return sign * std::numeric_limits<double>::infinity();
  // Text left over after the number means that the whole is not a number, so no value is returned.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return sign * d;
}

std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", d);
  // A YAML 1.1 float needs a fraction point, and an exponent with a sign.
  std::size_t e = s.find_first_of("eE");
  std::string mantissa = s.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : s.substr(e + 1);
  // fmt writes 1.0 as "1" and 1e20 as "1e+20". Without the added ".0" the first would be read back
  // as an integer and the second as a string.
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent.empty()) return mantissa;
  if (exponent[0] != '-' && exponent[0] != '+') exponent.insert(0, "+");
  return mantissa + "e" + exponent;
}

Kind resolve_plain_yaml11(std::string_view text) {
  if (is_null_yaml11(text)) return Kind::Null;
  if (bool_yaml11(text)) return Kind::Bool;
  if (int_yaml11(text)) return Kind::Int;
  if (float_yaml11(text)) return Kind::Float;
  if (timestamp_yaml11(text)) return Kind::Timestamp;
  return Kind::String;
}

bool string_needs_quotes(std::string_view text) {
  // The final list holds words that resolve to String here but are special to other YAML 1.1
  // readers: the one-letter booleans, the merge key and the default value key. The 1.2 test
  // catches texts such as 1e3 and 0o17.
  return resolve_plain_yaml11(text) != Kind::String || non_string_yaml12(text) ||
         one_of(text, {"y", "Y", "n", "N", "<<", "="});
}

}  // namespace tovik::yaml

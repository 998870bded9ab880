#include "core/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

namespace tovik::yaml {

// ---------------------------------------------------------------------------------------------------------------
// Plain-scalar resolution

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_null_yaml11(std::string_view s) { return s.empty() || one_of(s, {"~", "null", "Null", "NULL"}); }

std::optional<bool> bool_yaml11(std::string_view s) {
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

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
    if (n == 2 && s[0] > '5') return false;
    s.remove_prefix(n);
  }
  return true;
}

bool int_yaml11(std::string_view text) {
  std::string_view s = strip_sign(text);
  if (s.empty()) return false;
  auto digit_or_us = [](auto pred) { return [pred](char c) { return c == '_' || pred(c); }; };
  if (s.starts_with("0b"))
    return all_of_nonempty(s.substr(2), digit_or_us([](char c) { return c == '0' || c == '1'; }));
  if (s.starts_with("0x")) return all_of_nonempty(s.substr(2), digit_or_us(is_hex));
  if (s == "0") return true;
  if (s[0] == '0') return all_of_nonempty(s.substr(1), digit_or_us([](char c) { return c >= '0' && c <= '7'; }));
  if (s[0] < '1' || s[0] > '9') return false;
  std::size_t n = 1;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  return n == s.size() || sexagesimal_tail(s.substr(n));
}

// [eE][-+][0-9]+ (the sign is required in YAML 1.1), or nothing.
bool exponent_yaml11(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != 'e' && s[0] != 'E') return false;
  if (s.size() < 3 || (s[1] != '-' && s[1] != '+')) return false;
  return all_of_nonempty(s.substr(2), is_digit);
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
    if (dot == std::string_view::npos || !sexagesimal_tail(s.substr(n, dot - n))) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                       [](char c) { return is_digit(c) || c == '_'; });
  }
  if (n == s.size() || s[n] != '.') return false;
  ++n;
  while (n < s.size() && (is_digit(s[n]) || s[n] == '_')) ++n;
  return exponent_yaml11(s.substr(n));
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

bool timestamp_yaml11(std::string_view s) {
  if (s.size() == 10 && take_digits(s, 4, 4) && take_char(s, '-') && take_digits(s, 2, 2) && take_char(s, '-') &&
      take_digits(s, 2, 2) && s.empty())
    return true;
  if (!(take_digits(s, 4, 4) && take_char(s, '-') && take_digits(s, 1, 2) && take_char(s, '-') && take_digits(s, 1, 2)))
    return false;
  if (!s.empty() && (s[0] == 'T' || s[0] == 't')) {
    s.remove_prefix(1);
  } else {
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  if (!(take_digits(s, 1, 2) && take_char(s, ':') && take_digits(s, 2, 2) && take_char(s, ':') && take_digits(s, 2, 2)))
    return false;
  if (take_char(s, '.')) take_digits(s, 0, std::string_view::npos);
  std::size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  if (n == s.size()) return true;  // trailing blanks alone do not count: the zone is optional with its blanks
  s.remove_prefix(n);
  if (take_char(s, 'Z')) return s.empty();
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return false;
  s.remove_prefix(1);
  if (!take_digits(s, 1, 2)) return false;
  if (take_char(s, ':') && !take_digits(s, 2, 2)) return false;
  return s.empty();
}

// The YAML 1.2 core schema's non-string plain scalars.
bool non_string_yaml12(std::string_view text) {
  if (is_null_yaml11(text) || one_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return true;
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return true;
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

// Value of a YAML 1.1 integer; empty when it does not fit 64 bits.
std::optional<std::int64_t> int_value_yaml11(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string s = without_underscores(strip_sign(text));
  // Magnitudes are accumulated as unsigned so that the most negative value still fits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  auto accumulate = [&](std::string_view digits, unsigned base) {
    for (char c : digits) {
      unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      if (__builtin_mul_overflow(magnitude, base, &magnitude) || __builtin_add_overflow(magnitude, d, &magnitude) ||
          magnitude > kLimit)
        return false;
    }
    return true;
  };
  bool ok;
  if (s.starts_with("0b")) {
    ok = s.size() > 2 && accumulate(std::string_view(s).substr(2), 2);
  } else if (s.starts_with("0x")) {
    ok = s.size() > 2 && accumulate(std::string_view(s).substr(2), 16);
  } else if (s.find(':') != std::string::npos) {
    // Base 60: every part is a digit of the number.
    ok = true;
    std::string_view rest = s;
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
    ok = accumulate(std::string_view(s).substr(1), 8);
  } else {
    ok = !s.empty() && accumulate(s, 10);
  }
  if (!ok) return std::nullopt;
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
      total = total * 60 + d;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return sign * total;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec == std::errc::result_out_of_range) return sign * std::numeric_limits<double>::infinity();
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
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent.empty()) return mantissa;
  if (exponent[0] != '-' && exponent[0] != '+') exponent.insert(0, "+");
  return mantissa + "e" + exponent;
}

}  // namespace

Kind resolve_plain_yaml11(std::string_view text) {
  if (is_null_yaml11(text)) return Kind::Null;
  if (bool_yaml11(text)) return Kind::Bool;
  if (int_yaml11(text)) return Kind::Int;
  if (float_yaml11(text)) return Kind::Float;
  if (timestamp_yaml11(text)) return Kind::Timestamp;
  return Kind::String;
}

bool string_needs_quotes(std::string_view text) {
  return resolve_plain_yaml11(text) != Kind::String || non_string_yaml12(text) ||
         one_of(text, {"y", "Y", "n", "N", "<<", "="});
}

// ---------------------------------------------------------------------------------------------------------------
// Mapping

Mapping::Mapping() = default;
Mapping::Mapping(const Mapping&) = default;
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(const Mapping&) = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

std::size_t Mapping::size() const { return entries_.size(); }
bool Mapping::empty() const { return entries_.empty(); }

namespace {
bool is_string_key(const Value& key, std::string_view name) {
  const std::string* s = key.as_string();
  return s && *s == name;
}
}  // namespace

Value* Mapping::find(std::string_view key) {
  for (auto& e : entries_)
    if (is_string_key(e.key, key)) return &e.value;
  return nullptr;
}
const Value* Mapping::find(std::string_view key) const { return const_cast<Mapping*>(this)->find(key); }

Value* Mapping::find(const Value& key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}
const Value* Mapping::find(const Value& key) const { return const_cast<Mapping*>(this)->find(key); }

Value& Mapping::insert(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
  return entries_.back().value;
}

Value& Mapping::insert(std::string_view key, Value value) {
  return insert(Value::string(std::string(key)), std::move(value));
}

bool Mapping::swap_remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!is_string_key(entries_[i].key, key)) continue;
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }
  return false;
}

bool Mapping::shift_remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!is_string_key(it->key, key)) continue;
    entries_.erase(it);
    return true;
  }
  return false;
}

std::vector<MapEntry>::iterator Mapping::begin() { return entries_.begin(); }
std::vector<MapEntry>::iterator Mapping::end() { return entries_.end(); }
std::vector<MapEntry>::const_iterator Mapping::begin() const { return entries_.begin(); }
std::vector<MapEntry>::const_iterator Mapping::end() const { return entries_.end(); }

bool operator==(const Mapping& a, const Mapping& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i)
    if (!(a.entries_[i].key == b.entries_[i].key) || !(a.entries_[i].value == b.entries_[i].value)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  v.int_fits_ = true;
  v.text_ = fmt::format("{}", i);
  return v;
}

Value Value::real(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = d;
  v.text_ = format_float(d);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.plain_ = false;
  v.text_ = std::move(s);
  return v;
}

Value Value::sequence(Sequence items) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

Value Value::mapping(Mapping m) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.map_ = std::move(m);
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.kind_ = Kind::Tagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

Value Value::plain(std::string text) {
  Value v;
  v.kind_ = resolve_plain_yaml11(text);
  v.plain_ = true;
  switch (v.kind_) {
    case Kind::Bool:
      v.b_ = *bool_yaml11(text);
      break;
    case Kind::Int: {
      auto i = int_value_yaml11(text);
      v.int_fits_ = i.has_value();
      v.i_ = i.value_or(0);
      break;
    }
    case Kind::Float:
      v.f_ = float_value_yaml11(text).value_or(0);
      break;
    default:
      break;
  }
  v.text_ = std::move(text);
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::Bool) return std::nullopt;
  return b_;
}

std::optional<std::int64_t> Value::as_int() const {
  if (kind_ != Kind::Int || !int_fits_) return std::nullopt;
  return i_;
}

std::optional<double> Value::as_float() const {
  if (kind_ != Kind::Float) return std::nullopt;
  return f_;
}

const std::string& Value::scalar_text() const {
  static const std::string empty;
  return is_scalar() ? text_ : empty;
}

const std::string& Value::tag() const {
  static const std::string empty;
  return kind_ == Kind::Tagged ? text_ : empty;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->items_.front();
  return *v;
}

const Value& Value::untagged() const { return const_cast<Value*>(this)->untagged(); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Int:
      if (a.int_fits_ && b.int_fits_) return a.i_ == b.i_;
      return a.int_fits_ == b.int_fits_ && a.text_ == b.text_;
    case Kind::Float:
      return a.f_ == b.f_ || (std::isnan(a.f_) && std::isnan(b.f_));
    case Kind::Timestamp:
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Sequence:
      return a.items_ == b.items_;
    case Kind::Mapping:
      return a.map_ == b.map_;
    case Kind::Tagged:
      return a.text_ == b.text_ && a.items_ == b.items_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Parsing

namespace {

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

std::string where(const yaml_mark_t& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

std::string cstr(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::size_t count_nodes(const Value& v) {
  std::size_t n = 1;
  if (const Sequence* s = v.as_sequence()) {
    for (const auto& item : *s) n += count_nodes(item);
  } else if (const Mapping* m = v.as_mapping()) {
    for (const auto& e : *m) n += count_nodes(e.key) + count_nodes(e.value);
  } else if (const Value* inner = v.tagged_value()) {
    n += count_nodes(*inner);
  }
  return n;
}

// A key's identity for the repeated-key check; empty for collections, which are compared one by one.
std::string key_identity(const Value& key) {
  switch (key.kind()) {
    case Kind::Null:
      return "n";
    case Kind::Bool:
      return key.as_bool().value() ? "b1" : "b0";
    case Kind::Int:
      if (auto i = key.as_int()) return fmt::format("i{}", *i);
      return "I" + key.scalar_text();
    case Kind::Float: {
      double d = key.as_float().value();
      return std::isnan(d) ? "fnan" : fmt::format("f{}", d == 0 ? 0.0 : d);
    }
    case Kind::Timestamp:
      return "t" + key.scalar_text();
    case Kind::String:
      return "s" + key.scalar_text();
    default:
      return {};
  }
}

std::string describe_key(const Value& key) {
  if (key.is_scalar()) return fmt::format("\"{}\"", key.scalar_text());
  return "(a complex key)";
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

  Result<Value> run(std::string_view text) {
    ParserHandle h;
    yaml_parser_set_input_string(&h.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int documents = 0;
    std::optional<Value> root;
    while (true) {
      EventHandle ev;
      if (!yaml_parser_parse(&h.parser, &ev.event)) return parser_error(h.parser);
      ev.live = true;
      yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return root ? std::move(*root) : Value();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return fail("the file holds more than one YAML document (the second starts at {})", where(e.start_mark));
          anchors_.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          root = std::move(doc_root_);
          break;
        case YAML_SCALAR_EVENT: {
          auto v = TRY(scalar(e));
          TRY(deliver(std::move(v), cstr(e.data.scalar.anchor), e.start_mark, 1));
          break;
        }
        case YAML_ALIAS_EVENT:
          TRY(alias(e));
          break;
        case YAML_SEQUENCE_START_EVENT:
          TRY(open(Kind::Sequence, cstr(e.data.sequence_start.tag), cstr(e.data.sequence_start.anchor), e.start_mark));
          break;
        case YAML_MAPPING_START_EVENT:
          TRY(open(Kind::Mapping, cstr(e.data.mapping_start.tag), cstr(e.data.mapping_start.anchor), e.start_mark));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          TRY(close());
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    Value value;
    std::string tag;  // kept as a wrapper when the collection closes
    std::string anchor;
    yaml_mark_t start{};
    std::size_t nodes = 1;
    std::optional<Value> pending_key;
    yaml_mark_t key_mark{};
    std::unordered_set<std::string> scalar_keys;
  };

  static Result<Value> parser_error(const yaml_parser_t& p) {
    std::string msg = p.problem ? p.problem : "unknown YAML error";
    if (p.problem_mark.line || p.problem_mark.column || p.problem_mark.index) msg += " at " + where(p.problem_mark);
    if (p.context) msg += fmt::format(" ({} at {})", p.context, where(p.context_mark));
    if (p.error == YAML_READER_ERROR)
      msg = fmt::format("{} at byte {}", p.problem ? p.problem : "invalid input", p.problem_offset);
    return fail(std::move(msg));
  }

  static Result<Value> scalar(const yaml_event_t& e) {
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    std::string tag = cstr(e.data.scalar.tag);
    bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    auto untagged = [&] { return plain ? Value::plain(text) : Value::string(text); };
    if (tag.empty()) return untagged();
    if (tag == "!") return Value::string(text);
    if (!tag.starts_with(kCoreTagPrefix)) return Value::tagged(tag, untagged());
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    auto invalid = [&] { return fail("invalid !!{} value \"{}\" at {}", name, text, where(e.start_mark)); };
    if (name == "str") return Value::string(text);
    if (name == "null") return Value();
    if (name == "bool") {
      auto b = bool_yaml11(text);
      if (!b) return invalid();
      return Value::boolean(*b);
    }
    if (name == "int") {
      if (!int_yaml11(text)) return invalid();
      return Value::plain(text);
    }
    if (name == "float") {
      if (float_yaml11(text)) return Value::plain(text);
      if (!int_yaml11(text)) return invalid();
      auto d = float_value_yaml11(text);
      if (!d) return invalid();
      return Value::real(*d);
    }
    return Value::tagged(tag, untagged());
  }

  Result<void> check_budget(std::size_t add, const yaml_mark_t& mark) {
    nodes_ += add;
    if (nodes_ > limits_.max_nodes)
      return fail("the document grows beyond {} nodes (aliases expanded) at {}", limits_.max_nodes, where(mark));
    return {};
  }

  Result<void> open(Kind kind, std::string tag, std::string anchor, const yaml_mark_t& mark) {
    if (stack_.size() >= limits_.max_depth)
      return fail("the document nests deeper than {} levels at {}", limits_.max_depth, where(mark));
    TRY(check_budget(1, mark));
    Frame f;
    f.value = kind == Kind::Sequence ? Value::sequence() : Value::mapping();
    std::string_view core = kind == Kind::Sequence ? "seq" : "map";
    if (!tag.empty() && tag != "!" && tag != std::string(kCoreTagPrefix) + std::string(core)) f.tag = std::move(tag);
    if (!anchor.empty()) open_anchors_.insert(anchor);
    f.anchor = std::move(anchor);
    f.start = mark;
    stack_.push_back(std::move(f));
    return {};
  }

  Result<void> close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.pending_key) return fail("a mapping ends with a key and no value");
    Value v = f.tag.empty() ? std::move(f.value) : Value::tagged(std::move(f.tag), std::move(f.value));
    if (!f.anchor.empty()) open_anchors_.erase(f.anchor);
    // The collection's nodes were counted as they arrived.
    return deliver(std::move(v), f.anchor, f.start, 0, f.nodes);
  }

  Result<void> alias(const yaml_event_t& e) {
    std::string name = cstr(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      if (open_anchors_.count(name))
        return fail("alias *{} at {} refers to a node that contains it", name, where(e.start_mark));
      return fail("alias *{} at {} names no anchor", name, where(e.start_mark));
    }
    TRY(check_budget(it->second.nodes, e.start_mark));
    return deliver(Value(it->second.value), "", e.start_mark, 0, it->second.nodes);
  }

  // Hands a finished node to its parent. `fresh` nodes are counted against the budget here; `nodes` is the
  // node's whole size, carried up to the parent frame.
  Result<void> deliver(Value v, const std::string& anchor, const yaml_mark_t& mark, std::size_t fresh,
                       std::size_t nodes = 1) {
    if (fresh) TRY(check_budget(fresh, mark));
    if (!anchor.empty()) anchors_[anchor] = Anchored{v, nodes};
    if (stack_.empty()) {
      doc_root_ = std::move(v);
      return {};
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    Value& parent = top.value;
    if (Sequence* s = parent.as_sequence()) {
      s->push_back(std::move(v));
      return {};
    }
    Mapping& m = *parent.as_mapping();
    if (!top.pending_key) {
      top.pending_key = std::move(v);
      top.key_mark = mark;
      return {};
    }
    Value key = std::move(*top.pending_key);
    top.pending_key.reset();
    std::string id = key_identity(key);
    bool repeated = id.empty() ? m.find(key) != nullptr : !top.scalar_keys.insert(id).second;
    if (repeated) return fail("repeated key {} in a mapping at {}", describe_key(key), where(top.key_mark));
    m.insert(std::move(key), std::move(v));
    return {};
  }

  struct Anchored {
    Value value;
    std::size_t nodes = 1;
  };

  const ParseLimits& limits_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::set<std::string> open_anchors_;
  Value doc_root_;
  std::size_t nodes_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseLimits& limits) {
  TreeBuilder builder(limits);
  return builder.run(text);
}

// ---------------------------------------------------------------------------------------------------------------
// Emitting

namespace {

struct EmitterHandle {
  yaml_emitter_t emitter;
  EmitterHandle() { yaml_emitter_initialize(&emitter); }
  ~EmitterHandle() { yaml_emitter_delete(&emitter); }
  EmitterHandle(const EmitterHandle&) = delete;
  EmitterHandle& operator=(const EmitterHandle&) = delete;
};

int append_output(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* ychars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

class TreeEmitter {
 public:
  Result<std::string> run(const Value& root) {
    EmitterHandle h;
    std::string out;
    yaml_emitter_set_output(&h.emitter, append_output, &out);
    yaml_emitter_set_encoding(&h.emitter, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&h.emitter, 1);
    yaml_emitter_set_indent(&h.emitter, 2);
    yaml_emitter_set_width(&h.emitter, -1);
    yaml_emitter_set_break(&h.emitter, YAML_LN_BREAK);
    emitter_ = &h.emitter;

    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    TRY(emit(e));
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    TRY(emit(e));
    TRY(node(root, ""));
    yaml_document_end_event_initialize(&e, 1);
    TRY(emit(e));
    yaml_stream_end_event_initialize(&e);
    TRY(emit(e));
    return out;
  }

 private:
  Result<void> emit(yaml_event_t& e) {
    if (!yaml_emitter_emit(emitter_, &e)) {
      return fail("{}", emitter_->problem ? emitter_->problem : "the YAML emitter failed");
    }
    return {};
  }

  Result<void> scalar(const std::string& text, const std::string& tag, bool plain_implicit, bool quoted_implicit,
                      yaml_scalar_style_t style) {
    yaml_event_t e;
    if (!yaml_scalar_event_initialize(&e, nullptr, tag.empty() ? nullptr : ychars(tag), ychars(text),
                                      static_cast<int>(text.size()), plain_implicit, quoted_implicit, style))
      return fail("a string is not valid UTF-8");
    return emit(e);
  }

  // `tag` is the tag of an enclosing tagged value, written on this node.
  Result<void> node(const Value& v, const std::string& tag) {
    bool implicit = tag.empty();
    switch (v.kind()) {
      case Kind::Tagged: {
        if (!implicit) return fail("a tagged value holds another tagged value directly");
        return node(*v.tagged_value(), v.tag());
      }
      case Kind::Sequence: {
        yaml_event_t e;
        yaml_sequence_start_event_initialize(&e, nullptr, implicit ? nullptr : ychars(tag), implicit,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        TRY(emit(e));
        for (const auto& item : *v.as_sequence()) TRY(node(item, ""));
        yaml_sequence_end_event_initialize(&e);
        return emit(e);
      }
      case Kind::Mapping: {
        yaml_event_t e;
        yaml_mapping_start_event_initialize(&e, nullptr, implicit ? nullptr : ychars(tag), implicit,
                                            YAML_BLOCK_MAPPING_STYLE);
        TRY(emit(e));
        for (const auto& entry : *v.as_mapping()) {
          TRY(node(entry.key, ""));
          TRY(node(entry.value, ""));
        }
        yaml_mapping_end_event_initialize(&e);
        return emit(e);
      }
      case Kind::String: {
        const std::string& text = v.scalar_text();
        bool multiline = text.find('\n') != std::string::npos;
        if (!implicit) return scalar(text, tag, 0, 0, multiline ? YAML_LITERAL_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
        if (v.written_plain()) return scalar(text, "", 1, 1, YAML_PLAIN_SCALAR_STYLE);
        return scalar(text, "", string_needs_quotes(text) ? 0 : 1, 1,
                      multiline ? YAML_LITERAL_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
      }
      default: {
        // Null, booleans, numbers and timestamps: their text, unquoted.
        std::string text = v.scalar_text();
        if (text.empty()) text = "null";
        return scalar(text, tag, implicit, 0, YAML_PLAIN_SCALAR_STYLE);
      }
    }
  }

  yaml_emitter_t* emitter_ = nullptr;
};

}  // namespace

Result<std::string> emit(const Value& value) {
  TreeEmitter e;
  return e.run(value);
}

}  // namespace tovik::yaml

#include "auth/default_model_edit.h"

#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/yaml_document.h"
#include "core/yaml_reader.h"

namespace tovik::auth {
// A namespace of its own: the helpers' short names are used by other files compiled in the same batch.
namespace default_model_lines {
namespace {

using yaml::Mapping;
using yaml::Value;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// Leading spaces: the indentation YAML counts (a tab never indents).
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_blank(std::string_view line) { return trim(line).empty(); }
bool is_comment(std::string_view line) { return trim(line).starts_with('#'); }
// A line that holds content: neither blank nor a comment.
bool holds_content(std::string_view line) { return !is_blank(line) && !is_comment(line); }

// When `text` (a line from its first non-space character on) begins with the mapping key `key`, plain or quoted:
// the offset just past the key's colon. "model:fallback: x" is the key "model:fallback", not "model".
std::optional<std::size_t> key_end(std::string_view text, std::string_view key) {
  std::size_t n = 0;
  for (std::string_view open : {"", "\"", "'"}) {
    if (!text.starts_with(open)) continue;
    std::string_view rest = text.substr(open.size());
    if (!rest.starts_with(key) || !rest.substr(key.size()).starts_with(open)) continue;
    n = open.size() * 2 + key.size();
    break;
  }
  if (n == 0) return std::nullopt;
  while (n < text.size() && is_blank_char(text[n])) ++n;
  if (n >= text.size() || text[n] != ':') return std::nullopt;
  ++n;
  if (n < text.size() && !is_blank_char(text[n])) return std::nullopt;
  return n;
}

// What follows the top-level "model:" key on its own line.
enum class ModelLine { OpensBlock, HoldsValue };

ModelLine model_line_form(std::string_view rest) {
  rest = trim(rest);
  // An anchor and a tag may stand before the value, or alone before the block.
  for (int k = 0; k < 2 && (rest.starts_with('&') || rest.starts_with('!')); ++k) {
    const auto gap = rest.find_first_of(" \t");
    rest = gap == std::string_view::npos ? std::string_view() : trim(rest.substr(gap));
  }
  return rest.empty() || rest.starts_with('#') ? ModelLine::OpensBlock : ModelLine::HoldsValue;
}

std::string yaml_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> split_lines(std::string_view content) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < content.size();) {
    auto nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(content.substr(pos));
      break;
    }
    std::string line(content.substr(pos, nl - pos));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

struct Edited {
  std::string text;
  bool value_dropped = false;  // the "model:" line's own value went
};

// The line edit alone; the check comes after it. model_is_block: the document as read holds a mapping at "model".
Edited edit_lines(std::string_view content, std::string_view model, bool model_is_block) {
  const std::string value = "default: " + yaml_quoted(model);
  auto appended = [&] {
    std::string out(content);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + "model:\n  " + value + "\n";
  };
  std::vector<std::string> lines = split_lines(content);

  // The top-level key: at the first column, as no line inside a block scalar or a nested block can be.
  std::optional<std::size_t> top;
  std::size_t after_key = 0;
  for (std::size_t i = 0; i < lines.size() && !top; ++i) {
    if (lines[i].empty() || is_blank_char(lines[i].front())) continue;
    if (auto end = key_end(lines[i], "model")) {
      top = i;
      after_key = *end;
    }
  }
  if (!top) return {appended()};

  const std::size_t m = *top;
  bool dropped = false;
  const std::string_view own = trim(std::string_view(lines[m]).substr(after_key));
  // An anchor or a tag alone belongs to the block below, or, without one, to an empty scalar that goes.
  const bool properties_of_a_scalar = !model_is_block && (own.starts_with('&') || own.starts_with('!'));
  if (model_line_form(own) == ModelLine::HoldsValue || properties_of_a_scalar) {
    // The older form: the value and the indented lines it continues on go; the line opens the block.
    lines[m] = "model:";
    dropped = true;
    std::size_t end = m + 1;
    for (std::size_t i = m + 1; i < lines.size(); ++i) {
      if (is_blank(lines[i])) continue;
      if (!is_blank_char(lines[i].front())) break;
      end = i + 1;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(m + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // The block: up to the next line with content at the first column. Its direct children are the lines indented
  // as the first of them is; deeper lines belong to their values.
  std::size_t block_end = m + 1;
  while (block_end < lines.size() && !(holds_content(lines[block_end]) && indent_of(lines[block_end]) == 0))
    ++block_end;
  std::optional<std::size_t> child_indent;
  for (std::size_t i = m + 1; i < block_end && !child_indent; ++i)
    if (holds_content(lines[i])) child_indent = indent_of(lines[i]);
  const std::size_t indent = child_indent.value_or(2);
  const std::string default_line = std::string(indent, ' ') + value;

  std::optional<std::size_t> old_default;
  for (std::size_t i = m + 1; i < block_end && !old_default; ++i) {
    const std::string_view line = lines[i];
    if (!holds_content(line) || indent_of(line) != indent) continue;
    if (key_end(line.substr(indent), "default")) old_default = i;
  }
  if (old_default) {
    // The old value's lines below it: those indented deeper, up to the last of them (the blank lines and the
    // comments no deeper than the key after it stay).
    const std::size_t d = *old_default;
    std::size_t end = d + 1;
    for (std::size_t i = d + 1; i < block_end; ++i) {
      if (is_blank(lines[i])) continue;
      if (indent_of(lines[i]) > indent) end = i + 1;
      else if (!is_comment(lines[i])) break;
    }
    lines[d] = default_line;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(d + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(m + 1), default_line);
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (content.ends_with('\n')) out += '\n';
  return {std::move(out), dropped};
}

std::string key_text(const Value& key) {
  if (key.is_scalar()) return key.scalar_text();
  return "a key that is not a scalar";
}

// Every entry of `before` reads the same in `after`, and `after` holds no other.
Result<void> same_entries(const Mapping& before, const Mapping& after, std::string_view where) {
  const auto named = [&](const Value& key) {
    return where.empty() ? key_text(key) : fmt::format("{}.{}", where, key_text(key));
  };
  for (const auto& [key, value] : before) {
    const Value* now = after.find(key);
    if (now == nullptr || !(*now == value)) return fail("the edit would change {}", named(key));
  }
  for (const auto& [key, value] : after) {
    if (before.find(key) == nullptr) return fail("the edit would change {}", named(key));
  }
  return {};
}

std::string_view kind_text(const Value& v) {
  switch (v.kind()) {
    case yaml::Kind::Sequence:
      return "a list";
    case yaml::Kind::Tagged:
      return "a tagged value";
    default:
      return "a value";
  }
}

bool has_merge_key(const Mapping& m) { return m.contains("<<"); }

}  // namespace
}  // namespace default_model_lines

Result<std::string> set_default_model(std::string_view text, std::string_view model) {
  using namespace default_model_lines;
  // A byte-order mark at the start is no part of the document (the agent's reader skips it there): the lines are
  // edited without it, and it is kept in front of the result.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = text.starts_with(kByteOrderMark);
  if (marked) text.remove_prefix(kByteOrderMark.size());
  auto before_doc = yaml::parse(text);
  if (!before_doc) return fail("the text as read does not parse: {}", before_doc.error().text());
  if (!before_doc->is_null() && !before_doc->is_mapping()) return fail("the text as read is not a mapping");
  const Mapping before = before_doc->is_null() ? Mapping() : *before_doc->as_mapping();
  // Keys merged in are read by the agent but not seen here: what the edit does to them cannot be checked.
  if (has_merge_key(before)) return fail("the top level uses a merge key");
  const Value* old_model = before.find("model");
  const bool model_block = old_model != nullptr && old_model->is_mapping();
  if (old_model != nullptr && !model_block && !old_model->is_scalar())
    return fail("model holds {}, not a block a default can go into", kind_text(*old_model));
  if (model_block && has_merge_key(*old_model->as_mapping())) return fail("model uses a merge key");

  Edited edited = edit_lines(text, model, model_block);
  if (model_block && edited.value_dropped) {
    // A flow mapping on the "model:" line: replaced whole, which is right only when it holds no other key.
    Mapping others = *old_model->as_mapping();
    others.shift_remove("default");
    if (!others.empty()) return fail("model holds a flow mapping, not a block a default can go into");
  }
  auto after_doc = yaml::parse(edited.text);
  if (!after_doc) return fail("the new text does not parse: {}", after_doc.error().text());
  if (!after_doc->is_mapping()) return fail("the edit does not make {} the default", model);
  const Mapping& after = *after_doc->as_mapping();

  const Value* new_model = after.find("model");
  const Value* set = new_model && new_model->is_mapping() ? new_model->as_mapping()->find("default") : nullptr;
  if (set == nullptr || set->as_string() == nullptr || *set->as_string() != model)
    return fail("the edit does not make {} the default", model);

  Mapping before_rest = before;
  before_rest.shift_remove("model");
  Mapping after_rest = after;
  after_rest.shift_remove("model");
  TRY(same_entries(before_rest, after_rest, {}));
  // The older form's scalar was the default itself; a block keeps every key but its default.
  Mapping old_children = model_block ? *old_model->as_mapping() : Mapping();
  old_children.shift_remove("default");
  Mapping new_children = *new_model->as_mapping();
  new_children.shift_remove("default");
  if (!model_block && !old_children.empty()) return fail("the edit would change model");
  TRY(same_entries(old_children, new_children, "model"));
  if (marked) edited.text.insert(0, kByteOrderMark);
  return std::move(edited.text);
}

}  // namespace tovik::auth

#include "shell/event_delivery.h"

#include <algorithm>
#include <cstring>

#include "shell/bridge_script.h"

namespace tovik::shell {

namespace {

using Json = nlohmann::ordered_json;

// A string of the payload long enough to be sent in pieces.
struct LongString {
  Json path;           // the keys and indexes that lead to it from the payload
  Json* node;          // where it is in the payload
  std::string quoted;  // its JSON text, quotes included
  int part = -1;       // the number of its pieces on the page, when it is sent in pieces
  // Set when it is written as the text around another long string's JSON text: that string, and where it begins.
  int holds = -1;
  std::size_t at = 0;
  bool held = false;  // another long string holds its JSON text
};

void collect(Json& node, Json& path, std::size_t min_size, std::vector<LongString>& out) {
  if (node.is_string()) {
    if (node.get_ref<const std::string&>().size() >= min_size) out.push_back({path, &node, {}});
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      path.push_back(it.key());
      collect(it.value(), path, min_size, out);
      path.erase(path.size() - 1);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      path.push_back(i);
      collect(node[i], path, min_size, out);
      path.erase(path.size() - 1);
    }
  }
}

// Where needle first occurs in hay. The C library's memmem (the two-way algorithm) takes time linear in the two
// lengths whatever the texts hold.
std::size_t find_text(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* found = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - hay.data()) : std::string_view::npos;
}

// Whether the payload holds a string of more than size bytes: its JSON text is then longer than that too.
bool holds_longer_string(const Json& node, std::size_t size) {
  if (node.is_string()) return node.get_ref<const std::string&>().size() > size;
  if (node.is_object() || node.is_array()) {
    for (const auto& item : node)
      if (holds_longer_string(item, size)) return true;
  }
  return false;
}

// The JSON text of a string without its quotes, cut into pieces of at most size bytes, each one a JSON string's
// text of its own: no cut falls inside an escape or inside a character.
std::vector<std::string_view> cut_escaped(std::string_view text, std::size_t size) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (text.size() - from > size) {
    const std::size_t target = from + size;
    std::size_t cut = from;
    while (true) {
      const void* found = std::memchr(text.data() + cut, '\\', target - cut);
      if (!found) {
        cut = target;
        break;
      }
      const std::size_t slash = static_cast<const char*>(found) - text.data();
      const std::size_t end = slash + (slash + 1 < text.size() && text[slash + 1] == 'u' ? 6 : 2);
      if (end > target) {
        cut = slash;
        break;
      }
      cut = end;
      if (cut == target) break;
    }
    while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == from) cut = target;  // not reached for a size of 16 or more
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::string part_script(int part, std::string_view escaped_piece) {
  std::string script = "window.__TOVIK_IPC__ && window.__TOVIK_IPC__.part(";
  script += std::to_string(part);
  script += ",\"";
  script += escaped_piece;
  script += "\");";
  return script;
}

}  // namespace

std::vector<std::string> event_scripts(std::string_view event, nlohmann::ordered_json payload, std::size_t piece_size) {
  piece_size = std::max<std::size_t>(piece_size, 16);
  // A payload with a string longer than a piece is not written whole only to be measured.
  if (!holds_longer_string(payload, piece_size)) {
    std::string whole = json::dump_compact(payload);
    if (whole.size() <= piece_size) return {event_script_of_text(event, whole)};  // its text made once
  }

  std::vector<LongString> strings;
  Json path = Json::array();
  collect(payload, path, std::max<std::size_t>(piece_size / 8, 16), strings);
  for (auto& s : strings) s.quoted = json::dump_compact(*s.node);

  // The longest first: each may be written around the JSON text of a shorter one that is sent on its own.
  std::vector<std::size_t> order(strings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return strings[a].quoted.size() > strings[b].quoted.size(); });
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    auto& outer = strings[order[oi]];
    if (outer.held) continue;
    const std::string& value = outer.node->get_ref<const std::string&>();
    for (std::size_t oj = oi + 1; oj < order.size(); ++oj) {
      auto& inner = strings[order[oj]];
      if (inner.holds >= 0) continue;
      const std::string_view escaped = std::string_view(inner.quoted).substr(1, inner.quoted.size() - 2);
      if (escaped.size() > value.size() || value.size() - escaped.size() > piece_size) continue;
      const std::size_t at = find_text(value, escaped);
      if (at == std::string_view::npos) continue;
      outer.holds = static_cast<int>(order[oj]);
      outer.at = at;
      inner.held = true;
      break;
    }
  }

  std::vector<std::string> scripts;
  int parts = 0;
  auto send_in_pieces = [&](std::string_view escaped) {
    const int part = parts++;
    for (auto piece : cut_escaped(escaped, piece_size)) scripts.push_back(part_script(part, piece));
    return part;
  };
  for (auto& s : strings) {
    if (s.holds >= 0) continue;
    s.part = send_in_pieces(std::string_view(s.quoted).substr(1, s.quoted.size() - 2));
  }
  Json fills = Json::array();
  for (auto& s : strings) {
    Json fill = Json::object();
    fill["path"] = std::move(s.path);
    if (s.holds < 0) {
      fill["part"] = s.part;
    } else {
      const auto& inner = strings[static_cast<std::size_t>(s.holds)];
      const std::string& value = s.node->get_ref<const std::string&>();
      const std::size_t escaped_size = inner.quoted.size() - 2;
      fill["pre"] = value.substr(0, s.at);
      fill["quotes"] = inner.part;
      fill["post"] = value.substr(s.at + escaped_size);
    }
    fills.push_back(std::move(fill));
  }
  for (auto& s : strings) {
    *s.node = nullptr;
    std::string().swap(s.quoted);
  }

  // What is left of the payload is one script too, unless it is still long (many shorter strings): then it goes
  // in pieces as well, and the page reads it as JSON.
  nlohmann::ordered_json name = std::string(event);
  std::string rest = json::dump_compact(payload);
  std::string last = "window.__TOVIK_IPC__ && window.__TOVIK_IPC__.deliver(" + json::dump_compact(name) + "," +
                     json::dump_compact(fills);
  if (rest.size() <= piece_size) {
    last += "," + rest + ");";
  } else {
    const std::string quoted_rest = json::dump_compact(Json(std::move(rest)));
    const int part = send_in_pieces(std::string_view(quoted_rest).substr(1, quoted_rest.size() - 2));
    last += ",null," + std::to_string(part) + ");";
  }
  scripts.push_back(std::move(last));
  return scripts;
}

}  // namespace tovik::shell

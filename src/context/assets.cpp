/*
 * Splits a policy at its semicolons, appends the page's hashes to the matching directives and
 * joins the parts again with "; ". Names are matched through a lower-case copy while the text
 * keeps its spelling. Empty directives drop out, even when there are no hashes to add.
 */
#include "context/assets.h"

#include <algorithm>

namespace tovik::context {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

struct Directive {
  std::string name;  // lower case
  std::string text;  // as written, trimmed
};

}  // namespace

std::string csp_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::vector<Directive> directives;
  std::string_view rest = policy;
  while (true) {
    const auto semi = rest.find(';');
    const auto part = trim(rest.substr(0, semi));
    if (!part.empty()) {
      const auto space = part.find_first_of(" \t\r\n\f");
      directives.push_back({lower(part.substr(0, space)), std::string(part)});
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }

  auto add = [&](std::string_view name, CspHash::Kind kind) {
    std::string sources;
    for (const auto& h : hashes) {
      if (h.kind != kind) continue;
      sources += ' ';
      sources += h.source;
    }
    // Without hashes of this kind the directive is neither extended nor created, so the policy's
    // own rule stays in force.
    if (sources.empty()) return;
    // Extends the first match only, since browsers ignore later duplicates of a directive.
    for (auto& d : directives) {
      if (d.name == name) {
        d.text += sources;
        return;
      }
    }
    std::string text(name);
    for (const auto& d : directives) {
      if (d.name == "default-src") {
        // With "default-src 'self'" and no "script-src", a script hash H gives "script-src 'self'
        // H". A "default-src" without sources adds nothing.
        const auto space = d.text.find_first_of(" \t\r\n\f");
        if (space != std::string::npos) text += " " + std::string(trim(std::string_view(d.text).substr(space)));
        break;
      }
    }
    directives.push_back({std::string(name), text + sources});
  };
  add("script-src", CspHash::Kind::Script);
  add("style-src", CspHash::Kind::Style);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.text;
  }
  return out;
}

}  // namespace tovik::context

/*
 * Cuts the engine's context menu down to the entries this shell shows, and prints a finished menu
 * as text. Each kept entry carries the index of the engine's item it came from, so a caller can
 * reuse that item, while an entry without an index has to be created.
 */
#include "shell/context_menu.h"

#include <algorithm>

namespace tovik::shell {
namespace {

bool editing_item(MenuItem item) {
  switch (item) {
    case MenuItem::kCut:
    case MenuItem::kCopy:
    case MenuItem::kPaste:
    case MenuItem::kSelectAll:
    case MenuItem::kSpellingGuess:
    case MenuItem::kNoGuessesFound:
    case MenuItem::kIgnoreSpelling:
    case MenuItem::kLearnSpelling:
    case MenuItem::kIgnoreGrammar:
      return true;
    case MenuItem::kSeparator:
    case MenuItem::kOther:
      return false;
  }
  // The switch has no default, so a compiler can warn when a new enumerator is not handled; this
  // line catches only values outside the enum.
  return false;
}

}  // namespace

std::vector<MenuEntry> menu_entries(const std::vector<MenuItem>& offered, MenuContext where) {
  std::vector<MenuEntry> out;
  if (!where.editable) {
    const MenuItem only = where.selection ? MenuItem::kCopy : MenuItem::kPaste;
    const auto at = std::ranges::find(offered, only);
    // Without an offered copy or paste the entry still appears, with no index, so this branch
    // returns exactly one entry whatever the engine offered.
    out.push_back({only, at == offered.end() ? std::nullopt : std::optional(std::size_t(at - offered.begin()))});
    return out;
  }
  bool pending_separator = false;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (offered[i] == MenuItem::kSeparator) {
      // A separator is only remembered here and written once another kept item follows, which
      // drops leading, trailing and doubled ones. Offered separator, cut, other, separator,
      // separator, copy, separator gives cut (index 1), a new separator, copy (index 5).
      pending_separator = !out.empty();
      continue;
    }
    if (!editing_item(offered[i])) continue;
    if (pending_separator) out.push_back({MenuItem::kSeparator, std::nullopt});
    pending_separator = false;
    out.push_back({offered[i], i});
  }
  return out;
}

std::string menu_entry_names(const std::vector<MenuEntry>& entries) {
  std::string out;
  for (const MenuEntry& entry : entries) {
    if (!out.empty()) out += ",";
    switch (entry.item) {
      case MenuItem::kCut:
        out += "cut";
        break;
      case MenuItem::kCopy:
        out += "copy";
        break;
      case MenuItem::kPaste:
        out += "paste";
        break;
      case MenuItem::kSelectAll:
        out += "select-all";
        break;
      case MenuItem::kSpellingGuess:
        out += "spelling-guess";
        break;
      case MenuItem::kNoGuessesFound:
        out += "no-guesses";
        break;
      case MenuItem::kIgnoreSpelling:
        out += "ignore-spelling";
        break;
      case MenuItem::kLearnSpelling:
        out += "learn-spelling";
        break;
      case MenuItem::kIgnoreGrammar:
        out += "ignore-grammar";
        break;
      case MenuItem::kSeparator:
        out += "-";
        break;
      case MenuItem::kOther:
        out += "other";
        break;
    }
  }
  return out;
}

}  // namespace tovik::shell

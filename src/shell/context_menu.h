// What the web view's context menu offers. The engine's own menu carries page navigation (back, forward, stop,
// reload) and items for links, images and media that make no sense in an application window; of it only the editing
// items stay: in a text field cut, copy, paste, select all and the spelling items, elsewhere copy when text is
// selected. Outside a text field with nothing selected the menu holds only paste: the page opens the menu there only
// over an element that takes pasted content (it cancels the right-click everywhere else), and that element gets the
// paste event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovik::shell {

// The items this shell knows, in the engine's terms; kOther is every item it drops.
enum class MenuItem {
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kSpellingGuess,
  kNoGuessesFound,
  kIgnoreSpelling,
  kLearnSpelling,
  kIgnoreGrammar,
  kSeparator,
  kOther,
};

// Where the pointer was: in an editable element, and over selected text.
struct MenuContext {
  bool editable = false;
  bool selection = false;
};

// One item of the menu shown: the engine's item at index from of what it offered, or (no index) a new item of
// the engine's own kind.
struct MenuEntry {
  MenuItem item = MenuItem::kOther;
  std::optional<std::size_t> from;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The menu to show, from the engine's items in their order: the kept items in the same order (separators only
// between kept items, never two in a row), or the one item the rule above gives. Empty: show no menu.
std::vector<MenuEntry> menu_entries(const std::vector<MenuItem>& offered, MenuContext where);

// The entries' names, comma-separated (for the log).
std::string menu_entry_names(const std::vector<MenuEntry>& entries);

}  // namespace tovik::shell

/*
 * Checks how the engine's offered context menu is cut down to the entries shown, and how those
 * entries are written as text for the log. Both tests pass the same field menu through
 * menu_entries; the first compares entries and positions, the second feeds the result to
 * menu_entry_names.
 */
#include "shell/context_menu.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovik::shell {
namespace {

using enum MenuItem;

// The engine's menu in a text field with a misspelt word, and on a page with a link and selected text.
const std::vector<MenuItem> kFieldMenu = {
    kSpellingGuess, kSpellingGuess, kSeparator, kIgnoreSpelling, kLearnSpelling, kSeparator, kOther, kSeparator, kCut,
    kCopy,          kPaste,         kOther,     kSeparator,      kSelectAll,     kSeparator, kOther, kOther};
// Expected entries refer to positions in this list, with kCopy at 7, so inserting or moving an
// item means renumbering them.
const std::vector<MenuItem> kPageMenu = {kOther, kOther,     kSeparator, kOther,     kOther,
                                         kOther, kSeparator, kCopy,      kSeparator, kOther};

TEST(ContextMenu, KeepsOnlyTheEditingItemsInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<MenuItem> offered;
    MenuContext where;
    // An entry's second value is its index in offered, counting separators and dropped items: kCut
    // is 8 in kFieldMenu. It stays empty for separators and for entries the engine did not offer.
    std::vector<MenuEntry> shown;
  };
  const Case cases[] = {
      {"a text field keeps the spelling and editing items, one separator between groups",
       kFieldMenu,
       {.editable = true, .selection = true},
       {{kSpellingGuess, 0},
        {kSpellingGuess, 1},
        {kSeparator, {}},
        {kIgnoreSpelling, 3},
        {kLearnSpelling, 4},
        {kSeparator, {}},
        {kCut, 8},
        {kCopy, 9},
        {kPaste, 10},
        {kSeparator, {}},
        {kSelectAll, 13}}},
      {"a field whose menu starts and ends with dropped items has no separator at either end",
       {kOther, kSeparator, kPaste, kSeparator, kOther},
       {.editable = true},
       {{kPaste, 2}}},
      {"selected text on the page: the engine's copy and nothing else", kPageMenu, {.selection = true}, {{kCopy, 7}}},
      {"selected text where the engine offers no copy: a new one", {kOther}, {.selection = true}, {{kCopy, {}}}},
      {"nothing selected outside a field: paste (the page opens no menu there but over a paste target)",
       kPageMenu,
       {},
       {{kPaste, {}}}},
      {"a field whose engine menu has nothing to edit shows no menu",
       {kOther, kSeparator, kOther},
       {.editable = true},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(menu_entries(c.offered, c.where), c.shown);
  }
}

TEST(ContextMenu, NamesItsItemsForTheLog) {
  // With selection unset, cut and copy still appear, since a field keeps what the engine offered.
  // The separators around the dropped item at index 6 merge into one "-".
  EXPECT_EQ(menu_entry_names(menu_entries(kFieldMenu, {.editable = true})),
            "spelling-guess,spelling-guess,-,ignore-spelling,learn-spelling,-,cut,copy,paste,-,select-all");
  EXPECT_EQ(menu_entry_names({}), "");
}

}  // namespace
}  // namespace tovik::shell

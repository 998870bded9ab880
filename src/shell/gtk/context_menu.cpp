/*
 * Rebuilds the web engine's context menu each time it is about to appear. The signal handler sorts
 * the offered items into kinds, gives these and the click's context to menu_entries, and fills the
 * emptied menu from the entries that come back. An entry that points to an offered item reuses it;
 * the others get a new item. When no entry comes back, the menu is suppressed.
 */
#include "shell/gtk/context_menu.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "shell/context_menu.h"

namespace tovik::shell {
namespace {

constexpr std::string_view kMenuTarget = "vantor_tovik_lib::shell::context_menu";

MenuItem kind_of(WebKitContextMenuItem* item) {
  // Tested first: a separator has no stock action to switch on and would end up as kOther.
  if (webkit_context_menu_item_is_separator(item)) return MenuItem::kSeparator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuItem::kCut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuItem::kCopy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuItem::kPaste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuItem::kSelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return MenuItem::kSpellingGuess;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return MenuItem::kNoGuessesFound;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return MenuItem::kIgnoreSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return MenuItem::kLearnSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return MenuItem::kIgnoreGrammar;
    default:
      return MenuItem::kOther;
  }
}

// A new item of the kind (only copy and paste are ever made anew, besides separators).
WebKitContextMenuItem* new_item(MenuItem kind) {
  switch (kind) {
    case MenuItem::kSeparator:
      return webkit_context_menu_item_new_separator();
    case MenuItem::kCopy:
      return webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_COPY);
    // Every kind besides separator and copy becomes a paste item here, so another kind made anew
    // needs a case of its own.
    default:
      return webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_PASTE);
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  std::vector<WebKitContextMenuItem*> offered;
  std::vector<MenuItem> kinds;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    // Both vectors grow together, so a position in kinds is also the position in offered;
    // entry.from relies on that.
    offered.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    kinds.push_back(kind_of(offered.back()));
  }
  const MenuContext where{webkit_hit_test_result_context_is_editable(hit) != FALSE,
                          webkit_hit_test_result_context_is_selection(hit) != FALSE};
  const auto entries = menu_entries(kinds, where);

  // The engine's items kept are held across the clearing of the menu; new items are floating until appended.
  std::vector<WebKitContextMenuItem*> shown;
  // With Cut, Reload and Copy offered, an entry whose from is 2 reuses the engine's Copy item.
  for (const auto& entry : entries)
    shown.push_back(entry.from ? WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(offered[*entry.from])) : new_item(entry.item));
  webkit_context_menu_remove_all(menu);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    webkit_context_menu_append(menu, shown[i]);
    // The menu now has its own reference, so the one taken above is given back. A new item's
    // floating reference was taken over by the menu, and an unref here would be one too many.
    if (entries[i].from) g_object_unref(shown[i]);
  }
  log::debug(kMenuTarget, entries.empty() ? "context menu not shown" : "context menu shown",
             {{"label", *label},
              {"editable", where.editable ? "true" : "false"},
              {"selection", where.selection ? "true" : "false"},
              {"items", menu_entry_names(entries)}});
  // TRUE tells WebKit that the signal is dealt with and no menu should show; FALSE lets it show
  // the menu as rebuilt.
  return entries.empty() ? TRUE : FALSE;
}

}  // namespace

void follow_context_menu(WebKitWebView* view, const std::string* label) {
  // The pointer itself is the handler's data, not a copy of the string. The cast only satisfies
  // the signal API's non-const parameter; the handler reads it as const again.
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), const_cast<std::string*>(label));
}

}  // namespace tovik::shell

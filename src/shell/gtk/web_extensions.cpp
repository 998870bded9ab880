/*
 * Points a web context at the extension library that lies beside the running executable, asks the
 * web processes for a memory release, and logs their answers. The set-up has to succeed first: it
 * installs both the directory and the signal handler that a later answer comes back through.
 */
#include "shell/gtk/web_extensions.h"

#include <string>
#include <system_error>

#include "core/log.h"

namespace tovik::shell {
namespace {

constexpr std::string_view kExtensionTarget = "vantor_tovik_lib::shell::web_extension";
constexpr const char* kReleaseMessage = "release-memory";
constexpr const char* kReleasedMessage = "memory-released";

// What the extension tells after a release: the pages it knows, whether the engine released its caches and compiled
// code, whether the script heap was collected (and whether in full, at once), whether the allocator's free pages
// went back, and the process's anonymous memory before and after, in KiB.
gboolean on_extension_message(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  // FALSE leaves a message of another name to further handlers; TRUE, also given for a malformed
  // answer, ends its handling here.
  if (std::string_view(webkit_user_message_get_name(message)) != kReleasedMessage) return FALSE;
  GVariant* told = webkit_user_message_get_parameters(message);
  // The type is checked first because g_variant_get fills its arguments by the format string
  // alone. The string must stay the same as the tuple the extension builds.
  if (!told || !g_variant_is_of_type(told, G_VARIANT_TYPE("(ubbbbtt)"))) {
    log::warn(kExtensionTarget, "page memory release: an answer of another form");
    return TRUE;
  }
  guint32 pages = 0;
  // A "b" in the format writes a gboolean, which is an int, so these cannot be C++ bools.
  gboolean caches = FALSE, collected = FALSE, in_full = FALSE, allocator = FALSE;
  guint64 before = 0, after = 0;
  g_variant_get(told, "(ubbbbtt)", &pages, &caches, &collected, &in_full, &allocator, &before, &after);
  log::info(kExtensionTarget, "page memory released",
            {{"pages", std::to_string(pages)},
             {"caches", caches ? "true" : "false"},
             {"collected", collected ? (in_full ? "full" : "asked") : "no"},
             {"allocator", allocator ? "true" : "false"},
             {"anonymous_kib_before", std::to_string(before)},
             {"anonymous_kib_after", std::to_string(after)}});
  return TRUE;
}

}  // namespace

std::filesystem::path web_extensions_folder(const std::filesystem::path& program) {
  // For example, /opt/app/bin/prog gives /opt/app/bin/web-extensions.
  return program.parent_path() / kWebExtensionsFolder;
}

bool use_web_extensions(WebKitWebContext* context) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed readlink leaves the folder empty, which skips the file check below and selects the
  // other text for the log.
  const auto folder = ec ? std::filesystem::path() : web_extensions_folder(program);
  if (folder.empty() || !std::filesystem::is_regular_file(folder / kMemoryReleaseLibrary, ec)) {
    log::info(kExtensionTarget, "no web extension: the web process keeps its memory until it collects on its own",
              {{"expected", folder.empty() ? std::string("(the program's own file is not known)")
                                           : (folder / kMemoryReleaseLibrary).string()}});
    return false;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  // A second call for the same context would connect the handler twice and log each answer twice.
  g_signal_connect(context, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  return true;
}

void ask_memory_release(WebKitWebContext* context) {
  // Returns without waiting: each web process that answers does so by its own message, handled in
  // on_extension_message.
  webkit_web_context_send_message_to_all_extensions(context, webkit_user_message_new(kReleaseMessage, nullptr));
}

}  // namespace tovik::shell

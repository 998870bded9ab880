// The web process's side of giving memory back: a WebKit web process extension, loaded by the web process from the
// folder the GTK shell names (shell/gtk/web_extensions.h), that answers one message of the program's.
//
// On "release-memory" it has the engine drop what it keeps for speed (its memory pressure handler's critical release,
// run once: compiled code, font, glyph and layout caches, style and selector caches), collects the script heap in
// full at once, hands the script engine's allocator's free pages back to the system and trims the C library's heap,
// then tells the program "memory-released" with what it did and the process's anonymous memory before and after.
// The engine collects a page's script heap only as the page allocates: a page that has gone idle after a session
// closed keeps every object of the closed log until it next does something, and the allocator keeps the pages it
// freed. Nothing here runs page script or touches a page's document.
//
// Built on its own, without the sanitizers of a test build: it runs in WebKit's web process, which has no sanitizer
// runtime.
#include <dlfcn.h>
#include <malloc.h>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace {

constexpr const char* kReleaseMessage = "release-memory";
constexpr const char* kReleasedMessage = "memory-released";

// The script engine's own entry points for the two steps; looked up when first needed, so that an engine without one
// of them only skips that step. The collection of the whole heap, done before this call returns:
using SyncCollectFn = void (*)(JSContextRef);
// WTF::releaseFastMallocFreeMemory(): the allocator's free pages back to the system.
using ReleaseFreeFn = void (*)();
// WTF::MemoryPressureHandler::singleton() and its releaseMemory(Critical, Synchronous): the web process's own
// handler of memory pressure (the engine's release of its caches and compiled code, then a collection), asked once
// here rather than on the handler's poll. Both arguments are one-byte enumerations.
using PressureHandlerFn = void* (*)();
using PressureReleaseFn = void (*)(void*, bool critical, bool synchronous);

struct Engine {
  SyncCollectFn sync_collect = nullptr;
  ReleaseFreeFn release_free = nullptr;
  PressureHandlerFn pressure_handler = nullptr;
  PressureReleaseFn pressure_release = nullptr;
};

const Engine& engine() {
  static const Engine found = [] {
    Engine e;
    e.sync_collect = reinterpret_cast<SyncCollectFn>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    e.release_free = reinterpret_cast<ReleaseFreeFn>(dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
    e.pressure_handler =
        reinterpret_cast<PressureHandlerFn>(dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
    e.pressure_release = reinterpret_cast<PressureReleaseFn>(
        dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
    return e;
  }();
  return found;
}

// The pages of this web process, from their creation until they are gone.
std::set<WebKitWebPage*> pages;

void forget_page(gpointer, GObject* gone) { pages.erase(reinterpret_cast<WebKitWebPage*>(gone)); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (pages.insert(page).second) g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
}

// The process's anonymous memory in KiB (RssAnon of /proc/self/status), 0 when it cannot be read.
guint64 anonymous_kib() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The engine's C API context of the page's main frame. Both calls are deprecated in favour of the GLib script API,
// which gives no way to the C API's collection.
JSGlobalContextRef script_context(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef ctx = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return ctx;
}

// The pages of one web process share one script heap: a collection through any page's context collects them all.
// Answers whether a collection was made.
bool collect_script_heap() {
  for (WebKitWebPage* page : pages) {
    JSGlobalContextRef ctx = script_context(page);
    if (!ctx) continue;
    if (engine().sync_collect) engine().sync_collect(ctx);
    else JSGarbageCollect(ctx);  // only hastens the next collection
    return true;
  }
  return false;
}

gboolean on_user_message(WebKitWebExtension* extension, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kReleaseMessage) != 0) return FALSE;
  const guint64 before = anonymous_kib();
  const bool caches = engine().pressure_handler && engine().pressure_release;
  if (caches) engine().pressure_release(engine().pressure_handler(), /*critical=*/true, /*synchronous=*/true);
  const bool collected = collect_script_heap();
  if (engine().release_free) engine().release_free();
  malloc_trim(0);
  const guint64 after = anonymous_kib();
  GVariant* told =
      g_variant_new("(ubbbbtt)", static_cast<guint32>(pages.size()), caches, collected,
                    collected && engine().sync_collect != nullptr, engine().release_free != nullptr, before, after);
  webkit_web_extension_send_message_to_context(extension, webkit_user_message_new(kReleasedMessage, told), nullptr,
                                               nullptr, nullptr);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

// The program's web process extension (shell/gtk/web_extension/): where it is found, and the one thing the program
// asks of it, to give the web process's memory back.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string_view>

namespace tovik::shell {

// The extension's folder beside the program ("web-extensions" in the program's own folder: the build folder, or
// /usr/lib/vantor-tovik of an installation), and the library's file name in it.
inline constexpr std::string_view kWebExtensionsFolder = "web-extensions";
inline constexpr std::string_view kMemoryReleaseLibrary = "libtovik-memory-release.so";

// The folder of program, the running program's own file (the folder holds the extension when it is there).
std::filesystem::path web_extensions_folder(const std::filesystem::path& program);

// Tells the web context to load the extension from the folder beside the running program, and logs what each web
// process tells back after a release. Answers false, with one line logged, when the folder or the library is
// missing: the program then runs without it. Call before the context's first web view is made.
bool use_web_extensions(WebKitWebContext* context);

// Asks every web process of the context to give back its memory ("release-memory"). Main thread only.
void ask_memory_release(WebKitWebContext* context);

}  // namespace tovik::shell

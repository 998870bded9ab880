// Lists of files handed over by other programs. Files dropped on a window: the shell takes drops of local file URIs
// itself (the web view never sees them) and sends the window "window:file-drop" with the dropped paths. Files
// copied in a file manager: the page asks for the clipboard's list (Shell::read_clipboard_file_paths).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::shell {

// The local paths of a "text/uri-list" (RFC 2483): one URI a line, "#" lines are comments. Only "file:" URIs of
// this machine (no host, or "localhost") count; their percent escapes are decoded. A URI that is not one, or whose
// path holds an escaped NUL or "/" in a bad place, is left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

// The local paths of the desktop's list of copied files ("x-special/gnome-copied-files"): a first line "copy" or
// "cut", then one URI a line, read as local_paths_from_uri_list reads them. Empty when the first line is neither.
std::vector<std::string> local_paths_from_copied_files(std::string_view copied_files);

}  // namespace tovik::shell

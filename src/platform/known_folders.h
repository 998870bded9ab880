// The user's folders: home, roaming and local application data, and the private temporary and cache folders.
//
// Every function reads the environment afresh on each call, so a caller (or a test) that changes $HOME or the
// XDG variables sees the change at once. Nothing is cached.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tovik::platform {

// The user's home folder: $HOME when set and not empty, else the home folder of our user's passwd entry.
Result<std::filesystem::path> home_dir();

// Per-user settings data: $XDG_CONFIG_HOME when set to a non-empty absolute path, else ~/.config.
// Neither created nor checked.
Result<std::filesystem::path> roaming_data_dir();

// Per-user local data: $XDG_DATA_HOME when set to a non-empty absolute path, else ~/.local/share.
// Neither created nor checked.
Result<std::filesystem::path> local_data_dir();

// Per-user state that outlives a run but is not worth keeping like data (logs): $XDG_STATE_HOME when set to a
// non-empty absolute path, else ~/.local/state. Neither created nor checked.
Result<std::filesystem::path> local_state_dir();

// The temporary folder of this application, private to our user: $XDG_RUNTIME_DIR/vantor-tovik when
// $XDG_RUNTIME_DIR is set to a non-empty absolute path, else /tmp/vantor-tovik-<uid>. Created with mode 0700
// when missing. A folder that exists but is not a real directory (a symbolic link is refused) owned by our
// user with mode 0700 is refused, since another user could read or plant files in it.
Result<std::filesystem::path> private_temp_dir();

// The cache folder of this application, on disk and private to our user, for what is too large for the temporary
// folder (which may live in memory) and is removed once used: $XDG_CACHE_HOME/vantor-tovik when $XDG_CACHE_HOME is
// set to a non-empty absolute path, else ~/.cache/vantor-tovik. Created with mode 0700 when missing (missing
// ancestors too); a folder of ours that others may enter (made by an earlier version) is narrowed to 0700. One that
// is not a real directory owned by our user is refused.
Result<std::filesystem::path> private_cache_dir();

}  // namespace tovik::platform

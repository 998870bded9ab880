#include "auth/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/file_read.h"
#include "platform/known_folders.h"
#include "state/app_state.h"
#include "state/environment.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreTarget = "vantor_tovik_lib::auth::store";
constexpr std::string_view kCommandsTarget = "vantor_tovik_lib::commands";
constexpr std::string_view kCorruptSuffix = ".corrupt";

// Orders every read-then-write of the session file within the process.
std::mutex g_write_mutex;

AuthError store_error(std::string message) { return AuthError::auth_store(std::move(message)); }

// Creates dir and the missing folders above it, each owner-only.
AuthResult<void> create_dirs(const fs::path& dir, const fs::path& reported) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(store_error(fmt::format("create dir {}: {}", reported.string(), std::strerror(EEXIST))));
  }
  if (errno != ENOENT) {
    return std::unexpected(store_error(fmt::format("create dir {}: {}", reported.string(), std::strerror(errno))));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_dirs(dir.parent_path(), reported); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(store_error(fmt::format("create dir {}: {}", reported.string(), std::strerror(errno))));
  }
  return {};
}

// read_store_file, telling a file whose content is not a session (damaged) from a read the system refused.
AuthResult<StoreFile> read_store(const fs::path& path, bool& damaged) {
  damaged = false;
  auto text = read_store_text(path);
  if (!text) {
    switch (text.error().fault) {
      case StoreTextFailure::Fault::Missing:
        log::info(kStoreTarget, "auth.json not found \u2014 fresh start", {{"path", path}});
        return StoreFile{};
      case StoreTextFailure::Fault::NotUtf8:
        damaged = true;
        break;
      case StoreTextFailure::Fault::Io:
        break;
    }
    return std::unexpected(store_error("read auth.json: " + text.error().system_error));
  }
  auto store = json::read_json<StoreFile>(*text);
  if (!store) {
    damaged = true;
    return std::unexpected(store_error("parse auth.json: " + store.error().text()));
  }
  return std::move(*store);
}

// The store in the file for a save or a clear. A damaged file is moved aside (the write that follows puts a sound
// one in its place); a read the system refused ends the operation with nothing written.
AuthResult<StoreFile> read_for_update(const fs::path& path) {
  bool damaged = false;
  auto store = read_store(path, damaged);
  if (store || !damaged) return store;
  const fs::path aside = path.parent_path() / (path.filename().string() + std::string(kCorruptSuffix));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log::warn(kStoreTarget, "failed to move damaged auth.json aside",
              {{"path", path}, {"error", log::plain(std::strerror(errno))}});
    return store;
  }
  log::warn(kStoreTarget, "damaged auth.json moved aside (continuing)",
            {{"path", path}, {"moved_to", aside}, {"error", log::plain(store.error().detail())}});
  return StoreFile{};
}

// clear_session with the write lock already held.
AuthResult<void> clear_locked(const fs::path& path) {
  log::info(kStoreTarget, "clearing auth session", {{"path", path}});
  StoreFile store = TRY(read_for_update(path));
  store.current_user.reset();
  return write_store_file(path, store);
}

}  // namespace

PersistedAuthUser to_persisted(const state::CurrentUser& user) {
  return PersistedAuthUser{user.token, false,       user.user_id, user.email,
                           user.name,  user.avatar, user.is_new,  user.gateway_model_list};
}

state::CurrentUser to_current_user(PersistedAuthUser user) {
  state::CurrentUser out;
  out.token = std::move(user.token);
  out.user_id = user.user_id;
  out.email = std::move(user.email);
  out.name = std::move(user.name);
  out.avatar = std::move(user.avatar);
  out.is_new = user.is_new;
  out.gateway_model_list = std::move(user.gateway_model_list);
  return out;
}

std::expected<std::string, StoreTextFailure> read_store_text(const fs::path& path) {
  using Fault = StoreTextFailure::Fault;
  auto out = platform::read_whole_file(path);
  if (!out) {
    const int err = out.error();
    return std::unexpected(StoreTextFailure{err == ENOENT ? Fault::Missing : Fault::Io, std::strerror(err)});
  }
  if (!core::valid_utf8(*out)) return std::unexpected(StoreTextFailure{Fault::NotUtf8, "the file is not valid UTF-8"});
  return std::move(*out);
}

AuthResult<fs::path> auth_store_path() {
  if (auto path = state::startup_auth_store_path()) return *path;
  auto roaming = platform::roaming_data_dir();
  return std::unexpected(store_error(
      fmt::format("resolve auth store path: {}", roaming ? "no roaming data folder" : roaming.error().text())));
}

AuthResult<StoreFile> read_store_file(const fs::path& path) {
  bool damaged = false;
  return read_store(path, damaged);
}

AuthResult<void> write_store_file(const fs::path& path, const StoreFile& store) {
  if (path.has_parent_path()) {
    if (auto made = create_dirs(path.parent_path(), path.parent_path()); !made) return made;
  }
  std::string text;
  try {
    text = json::dump_pretty(json::to_json(store));
  } catch (const std::exception& e) {
    return std::unexpected(store_error(fmt::format("serialize: {}", e.what())));
  }
  core::AtomicWriteOptions options;
  options.secret = true;
  if (auto written = core::atomic_write(path, text, options); !written) {
    const auto& e = written.error();
    const bool renaming = e.stage == core::AtomicWriteError::Stage::Rename;
    return std::unexpected(store_error(fmt::format("{}: {}", renaming ? "rename tmp" : "write tmp", e.system_error)));
  }
  log::info(kStoreTarget, "auth store written",
            {{"path", path}, {"bytes", text.size()}, {"has_user", store.current_user.has_value()}});
  return {};
}

AuthResult<std::optional<state::CurrentUser>> load_session() {
  const fs::path path = TRY(auth_store_path());
  return load_session(path);
}

AuthResult<std::optional<state::CurrentUser>> load_session(const fs::path& path) {
  log::info(kStoreTarget, "loading auth session", {{"path", path}});
  StoreFile store = TRY(read_store_file(path));
  if (!store.current_user) {
    log::info(kStoreTarget, "no currentUser in auth store", {{"path", path}});
    return std::optional<state::CurrentUser>();
  }
  if (store.current_user->token.empty()) {
    log::warn(kStoreTarget, "persisted token is empty", {{"path", path}});
    return std::optional<state::CurrentUser>();
  }
  auto user = to_current_user(std::move(*store.current_user));
  log::info(kStoreTarget, "auth session restored", {{"path", path}, {"user_id", user.user_id}, {"email", user.email}});
  return std::optional<state::CurrentUser>(std::move(user));
}

AuthResult<void> save_session(const state::CurrentUser& user) {
  const fs::path path = TRY(auth_store_path());
  return save_session(path, user);
}

AuthResult<void> save_session(const fs::path& path, const state::CurrentUser& user) {
  log::info(kStoreTarget, "saving auth session", {{"path", path}, {"user_id", user.user_id}, {"email", user.email}});
  std::lock_guard lock(g_write_mutex);
  StoreFile store = TRY(read_for_update(path));
  store.current_user = to_persisted(user);
  return write_store_file(path, store);
}

AuthResult<void> clear_session() {
  const fs::path path = TRY(auth_store_path());
  return clear_session(path);
}

AuthResult<void> clear_session(const fs::path& path) {
  std::lock_guard lock(g_write_mutex);
  return clear_locked(path);
}

AuthResult<void> clear_session_if_matches(const state::AuthUser& expected) {
  const fs::path path = TRY(auth_store_path());
  return clear_session_if_matches(path, expected);
}

AuthResult<void> clear_session_if_matches(const fs::path& path, const state::AuthUser& expected) {
  std::lock_guard lock(g_write_mutex);
  const std::optional<state::CurrentUser> stored = TRY(load_session(path));
  if (!stored) return {};
  if (state::to_auth_user(*stored) != expected) {
    log::info(kStoreTarget, "skip clear: a different user is signed in");
    return {};
  }
  return clear_locked(path);
}

rt::Task<Result<nlohmann::ordered_json>> auth_get_user_command(command::CommandCall& call) {
  std::optional<state::AuthUser> user;
  if (auto state = call.shell->managed().get<state::AppState>()) {
    auto current = co_await state->current_user.read();
    if (*current) user = state::to_auth_user(**current);
  } else {
    log::info(kCommandsTarget, "auth_get_user: AppState not managed yet, reading from disk");
    auto loaded = co_await rt::run_blocking([] { return auth::load_auth_session_at_startup(); });
    if (loaded) user = state::to_auth_user(*loaded);
  }
  if (!user) co_return nlohmann::ordered_json(nullptr);
  co_return json::to_json(*user);
}

namespace {

constexpr std::string_view kStateTarget = "vantor_tovik_lib::state";

// The session file's layout as the start-up read sees it.
struct StartupStoreFile {
  std::optional<state::CurrentUser> current_user;
};
constexpr auto json_record(json::Tag<StartupStoreFile>) {
  return json::record<StartupStoreFile>("StoreFile", json::field<&StartupStoreFile::current_user>("currentUser"));
}

}  // namespace

std::optional<state::CurrentUser> load_auth_session_at_startup() {
  auto path = state::startup_auth_store_path();
  if (!path) return std::nullopt;

  auto text = read_store_text(*path);
  if (!text) {
    if (text.error().fault == StoreTextFailure::Fault::Missing) {
      log::info(kStateTarget, "no auth.json \u2014 fresh start", {{"path", *path}});
    } else {
      log::warn(kStateTarget, "failed to read auth.json",
                {{"path", *path}, {"error", log::plain(text.error().system_error)}});
    }
    return std::nullopt;
  }

  auto store = json::read_json<StartupStoreFile>(*text);
  if (!store) {
    log::warn(kStateTarget, "failed to parse auth.json", {{"path", *path}, {"error", store.error()}});
    return std::nullopt;
  }
  if (!store->current_user) return std::nullopt;

  auto& user = *store->current_user;
  if (user.token.empty()) {
    log::warn(kStateTarget, "empty token in auth.json", {{"path", *path}});
    return std::nullopt;
  }
  log::info(kStateTarget, "auth session loaded at startup",
            {{"path", *path}, {"user_id", user.user_id}, {"email", user.email}});
  return std::move(user);
}

}  // namespace tovik::auth

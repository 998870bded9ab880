// The session store: the signed-in user kept across restarts in "auth.json" (pretty-printed JSON, mode 0600) in
// the application's data folder for the running environment, and the page's `auth_get_user` command.
//
// Every operation reads or writes the file afresh; nothing is kept in memory. Saves and clears are serialised
// within the process (each is one read-then-write under one lock) and replace the file atomically through
// "auth.json.tmp". A file whose content cannot be read as a session (not UTF-8, not the layout below) makes
// `load_session` fail; a save or a clear first moves it aside to "auth.json.corrupt" and then goes on, so a
// damaged file never blocks a later sign-in or sign-out.
//
// Layout:
//   {
//     "currentUser": {"token": ..., "tokenEncrypted": false, "userId": ..., "email": ..., "name": ...,
//                     "avatar": ..., "isNew": ..., "gatewayModelList": [ {GatewayModelEntry}, ... ]}  (or null)
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_error.h"
#include "command/command.h"
#include "core/json_record.h"
#include "state/user_records.h"

namespace tovik::auth {

// The user as the session file holds it. "tokenEncrypted" is always written false and never looked at.
struct PersistedAuthUser {
  std::string token;
  bool token_encrypted = false;
  std::int64_t user_id = 0;
  std::string email;
  std::string name;
  std::string avatar;
  bool is_new = false;
  std::vector<state::GatewayModelEntry> gateway_model_list;
  friend bool operator==(const PersistedAuthUser&, const PersistedAuthUser&) = default;
};
constexpr auto json_record(json::Tag<PersistedAuthUser>) {
  using R = PersistedAuthUser;
  return json::record<R>("PersistedAuthUser", json::field<&R::token>("token"),
                         json::defaulted<&R::token_encrypted>("tokenEncrypted"), json::field<&R::user_id>("userId"),
                         json::field<&R::email>("email"), json::field<&R::name>("name"),
                         json::field<&R::avatar>("avatar"), json::field<&R::is_new>("isNew"),
                         json::defaulted<&R::gateway_model_list>("gatewayModelList"));
}

// The whole file.
struct StoreFile {
  std::optional<PersistedAuthUser> current_user;
  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};
constexpr auto json_record(json::Tag<StoreFile>) {
  return json::record<StoreFile>("StoreFile", json::field<&StoreFile::current_user>("currentUser"));
}

PersistedAuthUser to_persisted(const state::CurrentUser& user);
// The lumeral fields come back as none.
state::CurrentUser to_current_user(PersistedAuthUser user);

// Why the session file's text could not be had.
struct StoreTextFailure {
  enum class Fault {
    Missing,  // no file
    Io,       // the system refused the read (a folder in its place, a file where a folder should be...)
    NotUtf8,  // read, but the bytes are not UTF-8 text
  };
  Fault fault = Fault::Io;
  std::string system_error;  // the system's text, or "the file is not valid UTF-8"
};
// The whole file as UTF-8 text. The one read of the session file: the start-up read uses it too.
std::expected<std::string, StoreTextFailure> read_store_text(const std::filesystem::path& path);

// Where the session file lives: "auth.json" in the roaming data folder joined with the running environment's
// identifier (the same path the start-up read uses and the children are given). Fails with
// "resolve auth store path: {}" when there is no roaming data folder.
AuthResult<std::filesystem::path> auth_store_path();

// The store in the file; an empty store when there is no file. Errors: "read auth.json: {}", "parse auth.json: {}".
AuthResult<StoreFile> read_store_file(const std::filesystem::path& path);
// Creates missing folders (0700), writes the pretty text to "auth.json.tmp" (0600) and renames it over the file.
// Errors: "create dir {}: {}", "serialize: {}", "write tmp: {}", "rename tmp: {}".
AuthResult<void> write_store_file(const std::filesystem::path& path, const StoreFile& store);

// The stored user, or none (no file, no user, or an empty token). A damaged file fails.
AuthResult<std::optional<state::CurrentUser>> load_session();
AuthResult<std::optional<state::CurrentUser>> load_session(const std::filesystem::path& path);
// Stores user as the signed-in user, replacing whoever was stored.
AuthResult<void> save_session(const state::CurrentUser& user);
AuthResult<void> save_session(const std::filesystem::path& path, const state::CurrentUser& user);
// Stores "currentUser": null (creating the file when there is none).
AuthResult<void> clear_session();
AuthResult<void> clear_session(const std::filesystem::path& path);

// Clears the stored session only when it still holds exactly `expected` (userId, isNew, email, name and avatar,
// strings byte for byte). No stored user, or one with an empty token: nothing is cleared. A file that cannot be
// read fails and is left as it is. The comparison and the clear are one step under the store's write lock, so a
// user saved by a sign-in meanwhile is never cleared by mistake.
AuthResult<void> clear_session_if_matches(const state::AuthUser& expected);
AuthResult<void> clear_session_if_matches(const std::filesystem::path& path, const state::AuthUser& expected);

// auth_get_user: the signed-in user as an AuthUser, or null. No arguments; never fails. Before the application
// state exists it answers from the session file.
rt::Task<Result<nlohmann::ordered_json>> auth_get_user_command(command::CommandCall& call);

// Reads the session file before the application state exists. Never fails: a missing, unreadable or malformed
// file, no user and an empty token all answer none (logged under "vantor_tovik_lib::state").
std::optional<state::CurrentUser> load_auth_session_at_startup();

}  // namespace tovik::auth

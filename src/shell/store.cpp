/*
 * Keeps each store's JSON object in memory after the first use and writes the whole file again on
 * each change. The public methods take the store's mutex and then go through data_locked(), which
 * loads the file if needed; changes end in save_locked() and are undone in memory if that fails.
 * StoreRegistry hands out one shared Store per name, so that users of a file share its mutex and
 * its data.
 */
#include "shell/store.h"

#include <system_error>

#include "core/atomic_write.h"
#include "core/json_record.h"
#include "platform/file_read.h"

namespace tovik::shell {

// The caller must hold mutex_, and the pointer is good only while it does, as reload() empties
// data_. A missing file counts as an empty object and is not created here. A failed read leaves
// data_ empty, so the next call tries again.
Result<nlohmann::ordered_json*> Store::data_locked() {
  if (data_) return &*data_;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    data_ = nlohmann::ordered_json::object();
    return &*data_;
  }
  auto text = platform::read_whole_file(file_);
  if (!text) return fail("read store {}: cannot open the file", file_.string());
  auto parsed = json::parse_tree<nlohmann::ordered_json>(*text);
  // A damaged file is reported and left as it is: nothing is written over it until it reads again.
  if (!parsed && json::nesting_too_deep(parsed.error()))
    return fail("read store {}: {}", file_.string(), parsed.error().text());
  if (!parsed) return fail("read store {}: the file is not valid JSON", file_.string());
  if (!parsed->is_object()) return fail("read store {}: the file does not hold a JSON object", file_.string());
  data_ = std::move(*parsed);
  return &*data_;
}

// Needs mutex_ held and data_ loaded, since it dereferences data_ unchecked.
Result<void> Store::save_locked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return fail("create store folder {}: {}", file_.parent_path().string(), ec.message());
  core::AtomicWriteOptions options;
  auto written =
      core::atomic_write(file_, data_->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), options);
  if (!written) return fail(written.error().to_error().context("save store " + file_.string()));
  return {};
}

Result<std::optional<nlohmann::ordered_json>> Store::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto* data = TRY(data_locked());
  auto it = data->find(key);
  if (it == data->end()) return std::optional<nlohmann::ordered_json>();
  // A copy, usable after the lock is gone. A stored null comes back as a value, unlike a missing
  // key.
  return std::optional<nlohmann::ordered_json>(*it);
}

Result<void> Store::set(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  auto* data = TRY(data_locked());
  // Put back if saving fails, so that later reads do not show a value that was never saved.
  auto before = *data;
  (*data)[key] = std::move(value);
  if (auto saved = save_locked(); !saved) {
    *data = std::move(before);
    return saved;
  }
  return {};
}

Result<bool> Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto* data = TRY(data_locked());
  auto it = data->find(key);
  // Nothing changed, so nothing is written.
  if (it == data->end()) return false;
  auto before = *data;
  data->erase(it);
  if (auto saved = save_locked(); !saved) {
    *data = std::move(before);
    return std::unexpected(saved.error());
  }
  return true;
}

Result<void> Store::clear() {
  std::lock_guard lock(mutex_);
  // Loading comes first even here, so a damaged file makes clear() fail instead of being
  // overwritten.
  auto* data = TRY(data_locked());
  auto before = *data;
  *data = nlohmann::ordered_json::object();
  if (auto saved = save_locked(); !saved) {
    *data = std::move(before);
    return saved;
  }
  return {};
}

Result<nlohmann::ordered_json> Store::entries() {
  std::lock_guard lock(mutex_);
  return *TRY(data_locked());
}

Result<void> Store::reload() {
  std::lock_guard lock(mutex_);
  data_.reset();
  TRY(data_locked());
  return {};
}

Result<std::shared_ptr<Store>> StoreRegistry::open(const std::string& name) {
  std::filesystem::path p(name);
  if (name.empty() || p.has_parent_path() || p.is_absolute() || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return fail("invalid store name {:?}: expected a file name", name);
  std::lock_guard lock(mutex_);
  // A second Store for the same file would have its own copy and overwrite the other's changes.
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  // Runs with the registry's mutex held, so folder_ must not call open(). If it fails, no entry is
  // added and a later call asks again.
  auto folder = TRY_CTX(folder_(), "application data folder");
  auto store = std::make_shared<Store>(folder / name);
  stores_[name] = store;
  return store;
}

}  // namespace tovik::shell

// The persistent key-value store: one JSON object per file in the application-data folder, opened by name
// ("ui-settings.json"), written atomically on every change. One lock per store file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tovik::shell {

class Store {
 public:
  explicit Store(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }

  Result<std::optional<nlohmann::ordered_json>> get(const std::string& key);
  Result<void> set(const std::string& key, nlohmann::ordered_json value);
  // Answers whether the key was there.
  Result<bool> remove(const std::string& key);
  Result<void> clear();
  // Every entry, as one JSON object.
  Result<nlohmann::ordered_json> entries();
  // Forgets what was read and reads the file again.
  Result<void> reload();

 private:
  Result<nlohmann::ordered_json*> data_locked();
  Result<void> save_locked();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<nlohmann::ordered_json> data_;
};

class StoreRegistry {
 public:
  // folder answers the application-data folder (asked again at every open of a new store).
  explicit StoreRegistry(std::function<Result<std::filesystem::path>()> folder) : folder_(std::move(folder)) {}

  // The store of that file name; a name with a folder part, "." or ".." is refused.
  Result<std::shared_ptr<Store>> open(const std::string& name);

 private:
  std::function<Result<std::filesystem::path>()> folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace tovik::shell

// State the application hands to the shell once, found again by its type (one value per type).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tovik::shell {

class ManagedState {
 public:
  // Keeps value under its type; a second value of the same type is ignored. Answers whether it was kept.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The value of type T, or null before it was handed over.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tovik::shell

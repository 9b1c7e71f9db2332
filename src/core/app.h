// The application handle. Everything that lives for the whole process and is looked up by
// type goes in here: the managed states and the platform services. It is filled before
// any thread but the main one starts and only read afterwards.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/panic.h"

namespace velmo::core {

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Places a value under its type; a second value of the same type replaces the first.
  template <class T>
  void provide(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    const std::type_index key(typeid(T));
    if (!entries_.contains(key)) order_.push_back(key);
    // Read-only values (placed as `const T`) are stored like the others and handed out const.
    entries_[key] = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
  }

  template <class T>
  T* find() const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> find_shared() const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // For values start-up always places; a missing one is a programming error.
  template <class T>
  T& get(std::source_location where = std::source_location::current()) const {
    T* value = find<T>();
    if (value == nullptr) fatal_missing_value(typeid(T), where);
    return *value;
  }

  // Types in the order they were first placed (start-up places the managed states in a
  // fixed order).
  std::vector<std::type_index> placement_order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
  std::vector<std::type_index> order_;
};

}  // namespace velmo::core

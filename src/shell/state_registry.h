// Managed state: one value of each type, each behind its own lock, reached by type from any
// thread. The registry's own lock is held only while a state is registered or looked up.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "states.h"

namespace kindrell::shell {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. The first registration of a type wins: a later
  // one leaves the first value in place and drops the new one (returns false).
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(typeid(T), nullptr);
    if (!inserted) return false;
    it->second = std::make_shared<Guarded<T>>(std::move(value));
    return true;
  }

  // The state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<Guarded<T>> get() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(typeid(T));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<Guarded<T>>(it->second);
  }

  // Releases every state (at exit), so states whose values close things on release do it now.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(states_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kindrell::shell

// Plain data of the host states that several areas share; the managed-state registry keeps each
// one behind its own lock (Guarded).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kindrell {

// One lock around one value: copy in, copy out, or run a short function under the lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The buddy-list window's inner size (logical pixels) and whether the main window shows the
// sign-on box.
struct Layout {
  static constexpr double kDefaultWidth = 300;
  static constexpr double kDefaultHeight = 620;
  double width = kDefaultWidth;
  double height = kDefaultHeight;
  bool sign_on = true;
};

// A conversation window's remembered rectangle.
struct Place {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Place&) const = default;
};

// Remembered places by window label.
using Places = std::map<std::string, Place>;

}  // namespace kindrell

#pragma once
// A value that is reached only through a handle holding its mutex, so that no caller can read or
// change it without the lock, and none can keep the lock past the handle's scope.

#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
 public:
  // The value with its mutex held for the handle's life.
  class Locked {
   public:
    explicit Locked(Guarded& g) : lock_(g.mu_), value_(g.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace qv

#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tolkaris::shell {

// A value behind one mutex with a broken mark: when an operation fails abnormally (an exception
// leaves while the lock is held), the state is marked broken for the rest of the run and later
// lock() calls give nothing, so commands report the state as unavailable instead of using it.
// Thread safety: every member may be called from any thread.
template <class T>
class GuardedState {
 public:
  class Guard {
   public:
    Guard(GuardedState& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) owner_->mark_broken();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    GuardedState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  GuardedState() = default;
  explicit GuardedState(T initial) : value_(std::move(initial)) {}
  GuardedState(const GuardedState&) = delete;
  GuardedState& operator=(const GuardedState&) = delete;

  // Empty when the state is broken.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_.load()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(lock));
  }

  [[nodiscard]] bool broken() const { return broken_.load(); }
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace tolkaris::shell

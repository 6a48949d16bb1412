#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolkaris::shell {

// A one-message channel between two threads. Each end notices when the other end is dropped: a
// send to a dropped receiver is refused, and a receiver whose sender is gone stops waiting.
// Thread safety: each end is used by one thread at a time; the two ends may live on different threads.
template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> message;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // False when the receiving end is gone (the message is dropped) or a message was already sent.
  bool send(T message) {
    if (!core_) return false;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->receiver_gone || core_->message) return false;
      core_->message.emplace(std::move(message));
    }
    core_->changed.notify_all();
    return true;
  }

  [[nodiscard]] bool receiver_gone() const {
    if (!core_) return true;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->receiver_gone;
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->sender_gone = true;
    }
    core_->changed.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The message, or nothing when `timeout` passed or the sender went away without sending.
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->changed.wait_for(lock, timeout, [this] { return core_->message.has_value() || core_->sender_gone; });
    if (!core_->message) return std::nullopt;
    std::optional<T> out = std::move(core_->message);
    core_->message.reset();
    return out;
  }

  // True once the sender went away without sending.
  [[nodiscard]] bool sender_gone() const {
    if (!core_) return true;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->sender_gone && !core_->message;
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->receiver_gone = true;
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace tolkaris::shell

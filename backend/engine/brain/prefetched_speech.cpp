/*
 * Passes one unit's speech from a fetch thread to a reader through a byte buffer under one mutex.
 * fetch() appends blocks and signals changed_; the reader's stream forwards to the private read(),
 * which sleeps on changed_ until there are bytes, an end or a cancel. A cancel wins over bytes
 * still buffered, while a fetch failure is reported only after them.
 */
#include "engine/brain/prefetched_speech.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tolkaris::engine {

class PrefetchedSpeech::Reader final : public net::HttpStream {
 public:
  explicit Reader(std::shared_ptr<PrefetchedSpeech> speech) : speech_(std::move(speech)) {}
  // Fixed, since the stream can be handed out before the real response exists; a failed fetch
  // shows up as an exception from read() instead.
  [[nodiscard]] long status() const override { return 200; }
  [[nodiscard]] const std::string& reason() const override { return reason_; }
  [[nodiscard]] const net::HeaderList& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override { return speech_->read(buffer, capacity); }
  void close() override { speech_->cancel(); }

 private:
  std::shared_ptr<PrefetchedSpeech> speech_;
  std::string reason_ = "OK";
  net::HeaderList headers_;
};

void PrefetchedSpeech::fetch(const Opener& open, const std::string& text, const std::function<void()>& on_change) {
  std::unique_ptr<net::HttpStream> response;
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
    }
    response = open(text);
    if (response) {
      {
        std::lock_guard lock(mutex_);
        // Published so that cancel() can close it. If the cancel came during open(), this stays
        // null and the loop below stops at its first check.
        if (!cancelled_) response_ = response.get();
      }
      std::vector<char> block(FETCH_BLOCK_BYTES);
      bool first = true;
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (cancelled_) break;
        }
        // Read without mutex_: cancel() holds it while closing the response, and would otherwise
        // wait for the very read it has to interrupt.
        const std::size_t got = response->read(block.data(), block.size());
        if (got == 0) break;
        {
          std::lock_guard lock(mutex_);
          bytes_.append(block.data(), got);
          received_ += got;
        }
        changed_.notify_all();
        if (first) {
          first = false;
          if (on_change) on_change();
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock before the response is closed and destroyed, so a later cancel()
    // cannot reach a dead object.
    response_ = nullptr;
    ended_ = true;
    // After a cancel the failure is dropped, because closing the response may itself have caused
    // it.
    if (!cancelled_) failure_ = failure;
  }
  changed_.notify_all();
  if (response) {
    try {
      response->close();
    } catch (...) {
      // The speech has been copied or abandoned; a failing close changes nothing for the unit.
    }
  }
  if (on_change) on_change();
}

void PrefetchedSpeech::cancel() noexcept {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Closing from here makes the fetch thread's blocked read return at once.
  if (response_ != nullptr) {
    try {
      response_->close();
    } catch (...) {
      // The fetch ends by its own read's failure instead.
    }
  }
  changed_.notify_all();
}

bool PrefetchedSpeech::ready() const {
  std::lock_guard lock(mutex_);
  return received_ > 0 || ended_ || cancelled_;
}

std::exception_ptr PrefetchedSpeech::failed_before_audio() const {
  std::lock_guard lock(mutex_);
  return received_ == 0 ? failure_ : nullptr;
}

std::size_t PrefetchedSpeech::unread_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_.size() - read_at_;
}

std::size_t PrefetchedSpeech::read_bytes() const {
  std::lock_guard lock(mutex_);
  // Not read_at_: that restarts from 0 whenever the played bytes are dropped.
  return received_ - (bytes_.size() - read_at_);
}

bool PrefetchedSpeech::complete() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Works only on an object already owned by a shared_ptr. The stream shares that ownership, so the
// buffer lives as long as its reader.
std::unique_ptr<net::HttpStream> PrefetchedSpeech::reader() { return std::make_unique<Reader>(shared_from_this()); }

std::size_t PrefetchedSpeech::read(char* buffer, std::size_t capacity) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return read_at_ < bytes_.size() || ended_ || cancelled_; });
  if (cancelled_) return 0;
  if (read_at_ == bytes_.size()) {
    if (failure_) std::rethrow_exception(failure_);
    return 0;
  }
  const std::size_t n = std::min(capacity, bytes_.size() - read_at_);
  std::memcpy(buffer, bytes_.data() + read_at_, n);
  read_at_ += n;
  // What was played is dropped once it is most of the buffer, so a long unit does not keep it.
  if (read_at_ > 65536 && read_at_ * 2 > bytes_.size()) {
    bytes_.erase(0, read_at_);
    read_at_ = 0;
  }
  return n;
}

}  // namespace tolkaris::engine

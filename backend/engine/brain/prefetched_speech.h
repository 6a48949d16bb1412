#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/net/http_client.h"

namespace tolkaris::engine {

// The speech of one unit, fetched ahead of its turn: a fetch thread copies the speech response into
// this buffer while the unit before it plays, and the player later reads it as a stream that waits
// for bytes still on their way. The buffer holds the whole unread speech of one text (about 96 kB
// per second at 24 kHz); the look-ahead keeps only a few units, so memory stays bounded.
//
// Thread safety: fetch() on one thread, the reader on another, everything else from any thread.
class PrefetchedSpeech : public std::enable_shared_from_this<PrefetchedSpeech> {
 public:
  using Opener = std::function<std::unique_ptr<net::HttpStream>(const std::string& text)>;
  static constexpr std::size_t FETCH_BLOCK_BYTES = 8192;

  // Opens the speech of `text` and copies it in until it ends, fails or cancel() is called.
  // `on_change` is called (on this thread) when the first bytes arrive and when the fetch ends.
  void fetch(const Opener& open, const std::string& text, const std::function<void()>& on_change);
  // Ends a fetch in progress (its response is closed, so a waiting read returns) and makes the
  // reader see the end at once. Idempotent.
  void cancel() noexcept;

  // True once there is something to play or nothing will come: bytes, the end, or a failure.
  [[nodiscard]] bool ready() const;
  // The fetch's failure, if it failed before a single byte arrived (the unit has nothing to play).
  [[nodiscard]] std::exception_ptr failed_before_audio() const;
  // Bytes received but not read yet.
  [[nodiscard]] std::size_t unread_bytes() const;
  // Bytes the reader has taken so far, from the first.
  [[nodiscard]] std::size_t read_bytes() const;
  [[nodiscard]] bool complete() const;

  // A stream over the buffer: read() waits for bytes, gives 0 at the end and rethrows the fetch's
  // failure after the bytes that came before it. One reader per buffer.
  std::unique_ptr<net::HttpStream> reader();

 private:
  class Reader;
  std::size_t read(char* buffer, std::size_t capacity);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::size_t read_at_ = 0;
  std::size_t received_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;
  net::HttpStream* response_ = nullptr;  // the open response while fetch() copies it
};

}  // namespace tolkaris::engine

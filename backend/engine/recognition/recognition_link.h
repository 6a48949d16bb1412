#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/recognition/recognition_address.h"
#include "engine/support/runtime_tasks.h"

namespace tolkaris::engine {

// One secure WebSocket connection to the recognition service.
//
// Each phase has its own time-out: the name look-up and TCP connect, the TLS handshake and the
// upgrade each get `phase_timeout` of open(); once open, a connection that delivers nothing (not
// even the answer to a ping) for `silence_timeout` breaks; close() ends within CLOSE_TIMEOUT. TLS
// verifies the chain against the engine's trust bundle and the host name, with SNI set for names.
// The token goes into the upgrade request only, never into a result or an error text.
//
// Writes are serialised: a send waits for the one before it. Messages read are capped at
// MAX_MESSAGE_BYTES; a larger one breaks the connection with that cause.
//
// Thread safety: every method on the executor of the `waits` handed in, which must outlive the
// link and anything it has running. Held by shared_ptr: its timers' handlers check it is alive.
class RecognitionLink : public std::enable_shared_from_this<RecognitionLink> {
 public:
  static constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
  // A results message is a few kilobytes; a larger one is a broken or hostile peer, and the
  // connection is dropped instead of buffering it.
  static constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{1} << 20;

  struct Options {
    std::chrono::milliseconds phase_timeout{10000};
    // None: a quiet connection stays open for as long as the peer keeps it.
    std::optional<std::chrono::milliseconds> silence_timeout;
  };

  // The outcome of open(): the error's text (empty when open) and a refused upgrade's HTTP status.
  struct Opening {
    std::string error;
    int http_status = 0;
    [[nodiscard]] bool open() const { return error.empty(); }
  };

  // One message read, or why the connection ended: `cause` is empty for a message. A close with
  // a normal code (or none) is a `normal_end`, not a failure.
  struct Reading {
    std::string text;
    std::string cause;
    bool normal_end = false;
  };

  explicit RecognitionLink(runtime::Waits& waits);
  ~RecognitionLink();
  RecognitionLink(const RecognitionLink&) = delete;
  RecognitionLink& operator=(const RecognitionLink&) = delete;

  // Connects to `address` and upgrades to `target` with the token as bearer. On failure the
  // socket is already closed. Once.
  boost::asio::awaitable<Opening> open(const RecognitionAddress& address, std::string target, std::string token,
                                       Options options);
  // Sends one binary message of samples (little-endian, as the host holds them) or one text
  // message. False when the connection is closing or the write failed.
  boost::asio::awaitable<bool> send_samples(std::span<const std::int16_t> samples);
  boost::asio::awaitable<bool> send_text(std::string_view text);
  // The next whole message, or the cause of the end. One reader at a time.
  boost::asio::awaitable<Reading> read();
  // Sends `message` every `interval` until the link closes. Run as a task of its own.
  boost::asio::awaitable<void> keep_alive(std::chrono::milliseconds interval, std::string message);
  // Ends the connection once, in at most about CLOSE_TIMEOUT: waiting writes give up, a write the
  // peer does not take is cut off, then the close handshake. A second call waits for the first.
  boost::asio::awaitable<void> close();
  // Cuts the connection at once: an opening under way fails at its current phase, reads and
  // writes end. close() still finishes it.
  void abort();

  [[nodiscard]] bool closing() const { return closing_; }

 private:
  struct Stream;
  boost::asio::awaitable<bool> send(const void* data, std::size_t bytes, bool text);
  void close_socket();

  runtime::Waits& waits_;
  std::unique_ptr<Stream> stream_;
  std::optional<std::chrono::milliseconds> silence_timeout_;
  bool opening_ = false;
  bool aborted_ = false;
  bool writing_ = false;
  bool keeping_alive_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace tolkaris::engine

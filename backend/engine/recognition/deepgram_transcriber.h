#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/audio/mic_stream.h"
#include "engine/recognition/recognition_link.h"
#include "engine/recognition/transcript_folder.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// Raised when the recognition token is empty at the first read of the snapshot stream.
inline constexpr std::string_view RECOGNITION_TOKEN_MISSING = "Speech recognition token is missing";

// A pull stream of transcript snapshots, read on the runtime's executor.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The next snapshot; nullopt once the stream has ended normally; throws when it failed.
  virtual boost::asio::awaitable<std::optional<TranscriptSnapshot>> next_snapshot() = 0;
  // Ends the stream from any thread; a next_snapshot() waiting at that moment returns nullopt promptly.
  virtual void stop() = 0;
  // When the audio at `audio_s` on the snapshots' clock was captured (monotonic seconds); none when
  // the source does not know. Read on the runtime's executor.
  [[nodiscard]] virtual std::optional<double> captured_at(double /*audio_s*/) const { return std::nullopt; }
  // The consumer has handled every final word ending no later than `audio_s` (plus the new-word
  // margin) and will never treat one as new again; later snapshots may leave them out, except the
  // newest `keep_newest` of them. Called on the runtime's executor.
  virtual void forget_through(double /*audio_s*/, std::size_t /*keep_newest*/) {}
};

// How the transcriber outlives a broken recognition connection. With `give_up_after` zero a drop
// ends the stream (an error close, a break or a bad message fails it; a normal close ends it).
struct ReconnectPolicy {
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{2000};
  // How long the service may stay away before the stream fails with the last connection error.
  std::chrono::milliseconds give_up_after{0};
  // A connection that delivers nothing, not even the answer to a ping, for this long is dropped.
  std::chrono::milliseconds silence_timeout{10000};
  // The most audio held for the next connection, captured while away or sent and not yet
  // recognised as final; the oldest goes first when it is full, and the drop is printed.
  std::chrono::seconds buffer_limit{30};

  // The policy of a live session: reconnect for up to `give_up_s` seconds; `silence_s` as above.
  static ReconnectPolicy live(double give_up_s, double silence_s);
};

// What the transcriber needs from its owner to reconnect. Both may be empty.
struct RecognitionHooks {
  // A fresh recognition token, asked for when the service refuses the current one. Blocking (runs
  // on an auxiliary thread); throws when none can be had.
  std::function<std::string()> fresh_token;
  // True when a connection dropped and a new one is being opened; false once it is open. Called on
  // the executor.
  std::function<void(bool reconnecting)> on_reconnecting;
};

// The query of the recognition connection for audio in `format`, form-encoded in its fixed order.
std::string recognition_query(const BrainRuntimeSettings& settings, const CaptureFormat& format);

// Streaming speech recognition over a secure WebSocket: sends the microphone's blocks (in the
// format the microphone opened), keeps the connection alive, and folds the service's results into
// snapshots.
//
// The connection opens at the first next_snapshot() (a failure there ends the stream); the next
// message is read only when the consumer asks for the next snapshot. When a later connection drops
// and the policy allows it, a new one is opened with backoff; the audio captured meanwhile and the
// audio not yet recognised as final are sent first on it, and its word times are shifted so that
// snapshots keep one continuous audio clock.
//
// Queue: blocks wait for the connection in a buffer of at most `buffer_limit` of audio; when it is
// full the oldest block is dropped. The address is `deepgram_url` of the settings
// ("wss://host:port/v1/listen"); each connection is a RecognitionLink, with its phase time-outs.
//
// Thread safety: next_snapshot() runs on `executor` (one consumer); stop() may be called from any
// thread, any number of times, and returns at once. The executor's context must outlive the
// transcriber, and the microphone must outlive it too: a thread of its own waits for the
// microphone's blocks, and the stream's end or the destructor joins it.
class DeepgramTranscriber final : public SnapshotSource {
 public:
  static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
  static constexpr std::chrono::seconds CLOSE_TIMEOUT = RecognitionLink::CLOSE_TIMEOUT;
  static constexpr const char* KEEPALIVE_MESSAGE = R"({"type": "KeepAlive"})";
  // A larger message drops the connection (and reconnects, as for any other break).
  static constexpr std::size_t MAX_MESSAGE_BYTES = RecognitionLink::MAX_MESSAGE_BYTES;
  // How long the destructor waits for the microphone thread before it says so (and still joins:
  // every wait of that thread ends within one microphone poll).
  static constexpr std::chrono::milliseconds PUMP_JOIN_DEADLINE{1000};

  DeepgramTranscriber(const BrainRuntimeSettings& settings, MicStream& mic, boost::asio::any_io_executor executor,
                      ReconnectPolicy policy = {}, RecognitionHooks hooks = {});
  ~DeepgramTranscriber() override;
  DeepgramTranscriber(const DeepgramTranscriber&) = delete;
  DeepgramTranscriber& operator=(const DeepgramTranscriber&) = delete;

  boost::asio::awaitable<std::optional<TranscriptSnapshot>> next_snapshot() override;
  // Sets the stop flag and ends the connection: senders cancelled, close handshake (at most 1 s),
  // which runs on the executor; the call itself never waits.
  void stop() override;
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] std::optional<double> captured_at(double audio_s) const override;
  void forget_through(double audio_s, std::size_t keep_newest) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolkaris::engine

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/audio/mic_stream.h"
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
};

// The query of the recognition connection, form-encoded in its fixed order.
std::string recognition_query(const BrainRuntimeSettings& settings);

// Streaming speech recognition over one secure WebSocket per session: sends the microphone's
// blocks, keeps the connection alive, and folds the service's results into snapshots.
//
// The connection opens at the first next_snapshot(); the next message is read only when the
// consumer asks for the next snapshot. The address is `deepgram_url` of the settings
// ("wss://host:port/v1/listen"); TLS verifies the chain against the engine's trust bundle and the
// host name, with SNI set.
//
// Thread safety: next_snapshot() runs on `executor` (one consumer); stop() may be called from any
// thread. The executor's context must outlive the transcriber. The microphone-queue waits run on
// an auxiliary thread the transcriber joins before its stream ends.
class DeepgramTranscriber final : public SnapshotSource {
 public:
  static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
  static constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
  static constexpr const char* KEEPALIVE_MESSAGE = R"({"type": "KeepAlive"})";

  DeepgramTranscriber(BrainRuntimeSettings& settings, MicStream& mic, boost::asio::any_io_executor executor);
  ~DeepgramTranscriber() override;
  DeepgramTranscriber(const DeepgramTranscriber&) = delete;
  DeepgramTranscriber& operator=(const DeepgramTranscriber&) = delete;

  boost::asio::awaitable<std::optional<TranscriptSnapshot>> next_snapshot() override;
  // Sets the stop flag and ends the connection: senders cancelled, close handshake (at most 1 s).
  void stop() override;
  [[nodiscard]] bool stopped() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolkaris::engine

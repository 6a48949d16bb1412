#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/live_recognizer.h"

namespace localcloud {

// What a worker hands to its connection: messages to send in order, and whether the stream is over
// (after "CloseStream", or with `error` when recognition could not start).
struct ListenDelivery {
  std::vector<nlohmann::json> messages;
  bool end = false;
  std::string error;
};

// One connection's recogniser on a thread of its own, so decoding never holds the I/O thread nor
// another connection. The worker loads its decoder on that thread, decodes the audio in arrival
// order and frees the decoder when it ends. Audio waits in a queue of at most two minutes of sound;
// past that the newest block is dropped (a client sends in real time, so only a stalled decoder
// fills it).
// Thread safety: every member may be called from any thread. `deliver` runs on the worker's
// thread, never after stop() has returned.
class ListenWorker {
 public:
  using Deliver = std::function<void(ListenDelivery)>;

  ListenWorker(ListenOptions options, Deliver deliver);
  ~ListenWorker();  // stop(), then joins the thread (bounded by one batch of decoding)
  ListenWorker(const ListenWorker&) = delete;
  ListenWorker& operator=(const ListenWorker&) = delete;

  void push_audio(const void* data, std::size_t size);
  void finalize();      // the open phrase ends now
  void close_stream();  // the open phrase ends, then the stream is over
  void stop();          // idempotent; queued work is dropped and nothing more is delivered
  // The thread has ended and its decoder is freed.
  [[nodiscard]] bool finished() const { return finished_.load(); }

 private:
  enum class Job { audio, finalize, close };
  void run();
  void hand_over(ListenDelivery delivery);

  ListenOptions options_;
  Deliver deliver_;
  std::size_t max_queued_bytes_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, std::string>> jobs_;
  std::size_t queued_bytes_ = 0;
  bool stopped_ = false;

  std::mutex deliver_mutex_;
  bool delivering_ = true;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace localcloud

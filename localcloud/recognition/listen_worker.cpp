/*
 * Runs a recogniser on its own thread, fed through a queue of audio blocks and control jobs.
 * Callers append under one mutex and wake the thread, which joins waiting audio into batches,
 * decodes them and hands the messages to the callback under a second mutex. Keeping the two apart
 * lets audio arrive while a delivery is under way.
 */
#include "recognition/listen_worker.h"

#include <exception>

namespace localcloud {
namespace {

constexpr double kMaxQueuedSeconds = 120.0;
// Audio decoded between two looks at the stop flag.
constexpr double kBatchSeconds = 0.2;

}  // namespace

// Samples take two bytes, so 16000 Hz mono allows 120 * 16000 * 1 * 2 = 3,840,000 queued bytes.
// The thread starts in the body, once every member it uses is initialised.
ListenWorker::ListenWorker(ListenOptions options, Deliver deliver)
    : options_(options),
      deliver_(std::move(deliver)),
      max_queued_bytes_(static_cast<std::size_t>(kMaxQueuedSeconds * options.sample_rate * options.channels * 2)) {
  thread_ = std::thread([this] { run(); });
}

ListenWorker::~ListenWorker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ListenWorker::push_audio(const void* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || queued_bytes_ + size > max_queued_bytes_) return;
    queued_bytes_ += size;
    jobs_.emplace_back(Job::audio, std::string(static_cast<const char*>(data), size));
  }
  wake_.notify_one();
}

void ListenWorker::finalize() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.emplace_back(Job::finalize, std::string());
  }
  wake_.notify_one();
}

void ListenWorker::close_stream() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.emplace_back(Job::close, std::string());
  }
  wake_.notify_one();
}

void ListenWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
    queued_bytes_ = 0;
  }
  wake_.notify_one();
  // Waits for a delivery in progress and shuts out later ones. The callback runs with this mutex
  // held, so it must not call stop() itself.
  std::lock_guard lock(deliver_mutex_);
  delivering_ = false;
}

void ListenWorker::hand_over(ListenDelivery delivery) {
  std::lock_guard lock(deliver_mutex_);
  if (delivering_) deliver_(std::move(delivery));
}

void ListenWorker::run() {
  // Marks the end however the thread leaves, after the recogniser (and its decoder) is gone.
  struct FinishMark {
    std::atomic<bool>& finished;
    ~FinishMark() { finished.store(true); }
  } finish_mark{finished_};
  try {
    // Built inside the try, so a decoder that fails to load reaches the connection as an error.
    LiveRecognizer recognizer(options_);
    // 16000 Hz mono gives 6400 bytes; the block that reaches the limit is still taken whole.
    const std::size_t batch_bytes =
        static_cast<std::size_t>(kBatchSeconds * options_.sample_rate * options_.channels * 2);
    for (;;) {
      std::string audio;
      Job job = Job::audio;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        // Blocks that waited are decoded together, a bounded batch at a time.
        while (!jobs_.empty() && jobs_.front().first == Job::audio && audio.size() < batch_bytes) {
          // Gathering ends at a control job, so a finalize takes effect after the audio queued
          // before it and ahead of what follows.
          queued_bytes_ -= jobs_.front().second.size();
          audio += jobs_.front().second;
          jobs_.pop_front();
        }
        if (audio.empty()) {
          job = jobs_.front().first;
          jobs_.pop_front();
        }
      }
      ListenDelivery delivery;
      if (!audio.empty()) {
        delivery.messages = recognizer.feed(reinterpret_cast<const unsigned char*>(audio.data()), audio.size());
      } else {
        delivery.messages = recognizer.finalize();
        delivery.end = job == Job::close;
      }
      // A close is delivered even without messages, because the connection waits for its end mark.
      if (!delivery.messages.empty() || delivery.end) hand_over(std::move(delivery));
      if (job == Job::close) return;
    }
  } catch (const std::exception& e) {
    hand_over(ListenDelivery{{}, true, e.what()});
  }
}

}  // namespace localcloud

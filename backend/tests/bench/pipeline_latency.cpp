// The engine's own added latency with the stand-ins answering at once:
//  (a) a final recognition result leaves the recognition stand-in -> its transcript event request starts;
//  (b) a commit answer has been received -> the translate request starts;
//  (c) the first speech bytes have been read -> the first samples are written to the output device.
// Prints figures; asserts nothing.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/audio/mic_stream.h"
#include "engine/brain/brain_decision_engine.h"
#include "engine/recognition/deepgram_transcriber.h"
#include "hosted/brain_routes.h"
#include "recognition/recognition_tokens.h"
#include "support/local_cloud_fixture.h"
#include "support/scripted_audio_layer.h"

namespace {

using namespace tolkaris;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// One probe point the engine reported and when. Stamps are matched by their text, such as "commit"
// or "translate_request".
struct Stamp {
  std::string point;
  Clock::time_point at;
};

// Finished lines wait here because stdout points to /dev/null while the measurements run; main
// prints them once it is restored.
std::vector<std::string> g_figures;

// Takes its own copy of the samples to sort, and reports an empty set as "no samples" rather than
// indexing into it. Quantile indexes are cut to whole numbers: with 20 samples the median is
// element 9 (0.5 * 19 = 9.5) and p90 is element 17 (17.1).
void print_figures(const char* name, std::vector<double> us) {
  char line[256];
  if (us.empty()) {
    std::snprintf(line, sizeof line, "%-56s no samples", name);
  } else {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::snprintf(line, sizeof line, "%-56s n=%3zu  median=%8.1f us  p90=%8.1f us  max=%8.1f us", name, us.size(),
                  at(0.5), at(0.9), us.back());
  }
  g_figures.emplace_back(line);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// An output device that notes when each stream receives its first samples.
class TimingAudioLayer final : public engine::AudioLayer {
 public:
  std::mutex mutex;
  std::vector<Clock::time_point> first_writes;

 protected:
  class Stream final : public engine::AudioStream {
   public:
    // The stream keeps a reference to the layer for its stamps, so the layer must outlive every
    // stream it opened.
    explicit Stream(TimingAudioLayer& layer) : layer_(layer) {}

   protected:
    void start_impl() override {}
    void stop_impl() override {}
    void close_impl() override {}
    bool is_active_impl() override { return true; }
    // The samples are discarded and the call returns at once, so figure (c) holds no device time.
    // Only the first write on a stream is stamped; later ones cost a single flag test.
    void write_impl(const std::int16_t*, unsigned long) override {
      if (!written_) {
        written_ = true;
        std::lock_guard lock(layer_.mutex);
        layer_.first_writes.push_back(Clock::now());
      }
    }

   private:
    TimingAudioLayer& layer_;
    bool written_ = false;
  };

  bool available_impl() const override { return true; }
  std::string init_error_impl() const override { return {}; }
  std::vector<engine::AudioDeviceInfo> devices_impl() override { return {device_info_impl(0)}; }
  engine::AudioDeviceInfo device_info_impl(int) override { return {0, "Headphones", 0, 2, 24000.0, "bench", {}}; }
  std::optional<int> default_input_device_impl() override { return std::nullopt; }
  std::optional<int> default_output_device_impl() override { return 0; }
  std::optional<std::string> check_input_format_impl(const engine::InputStreamParams&) override { return "no input"; }
  std::unique_ptr<engine::AudioStream> open_input_impl(const engine::InputStreamParams&,
                                                       engine::InputCallback) override {
    throw engine::AudioError("no input");
  }
  std::unique_ptr<engine::AudioStream> open_output_impl(const engine::OutputStreamParams&) override {
    return std::make_unique<Stream>(*this);
  }
};

// A speech stream that notes when its first bytes have been read.
class TimedStream final : public net::HttpStream {
 public:
  // Owns the wrapped stream but only refers to the list of stamps, which must outlive it.
  TimedStream(std::unique_ptr<net::HttpStream> inner, std::vector<Clock::time_point>& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  long status() const override { return inner_->status(); }
  const std::string& reason() const override { return inner_->reason(); }
  const net::HeaderList& headers() const override { return inner_->headers(); }
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = inner_->read(buffer, capacity);
    // The stamp is taken after the inner read has returned data, so waiting for the server stays
    // out of figure (c). A read of zero bytes does not count as the first.
    if (n > 0 && !read_) {
      read_ = true;
      reads_.push_back(Clock::now());
    }
    return n;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<net::HttpStream> inner_;
  std::vector<Clock::time_point>& reads_;
  bool read_ = false;
};

engine::BrainRuntimeSettings base_settings(tolkaris::testing::LocalCloudInstance& local) {
  return local.session_settings("de", "rt-bench");
}

void recognition_to_commit(tolkaris::testing::LocalCloudInstance& local) {
  constexpr int kUnits = 20;
  // The token has to be the same one base_settings puts in the session settings.
  localcloud::register_recognition_token(local.state(), "rt-bench");
  localcloud::BrainStandInOptions fast;
  fast.tts_speed = 0;
  fast.tts_chunk_bytes = 8192;
  local.set_brain_options(fast);
  // Final results only, one short sentence every half second of audio.
  localcloud::RecognitionScript script;
  for (int i = 0; i < kUnits; ++i) {
    // Sentence 0 is due at 0.5 s with its words timed from 0.2 s; the last, sentence 19, is due at
    // 10 s.
    const double t = 0.5 * (i + 1);
    auto words = localcloud::timed_words("Sentence number" + std::string(" ") + std::to_string(i) + ".", t - 0.3, 0.08);
    script.steps.push_back(
        {t, localcloud::StepAction::send_json, localcloud::results_message(words, true, true), {}, 0});
  }
  local.cloud().recognition().set_script(script);

  auto settings = base_settings(local);
  tolkaris::testing::ScriptedAudioLayer audio(
      {{.name = "Microphone", .inputs = 1}, {.name = "Headphones", .outputs = 2}}, 0, 1);
  engine::BrainClient client(settings);
  client.ensure_session();
  engine::MicStream mic(settings, audio);
  engine::BrainTTSPlayer player(settings, client.speech_source(), audio);
  asio::io_context ioc;
  engine::DeepgramTranscriber transcriber(settings, mic, ioc.get_executor());
  engine::BrainDecisionEngine engine(settings, client, player, {}, ioc.get_executor());
  std::mutex mutex;
  std::vector<Stamp> stamps;
  engine.set_probe([&](std::string_view point) {
    // The time is read while the lock is held, so the stamps lie in time order even if points come
    // from several threads. The searches below depend on that order.
    std::lock_guard lock(mutex);
    stamps.push_back({std::string(point), Clock::now()});
  });
  mic.start();
  // co_spawn only queues the coroutine. It is queued before the runtime thread starts because
  // ioc.run() returns at once when it finds no work.
  asio::co_spawn(ioc, engine.run(transcriber), asio::detached);
  std::thread runtime([&] { ioc.run(); });
  std::vector<std::int16_t> block(settings.chunk_frames(), 0);
  // 500 * 21 = 10500 ms of silence, half a second more than the last scripted sentence needs.
  const auto feed_until = Clock::now() + std::chrono::milliseconds(static_cast<int>(500 * (kUnits + 1)));
  auto next = Clock::now();
  while (Clock::now() < feed_until) {
    audio.feed(block, block.size());
    // The deadline moves by a fixed step instead of being taken from the current time, so a late
    // wake-up does not add up over the run.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  // Leaves the last sentence's requests time to finish before the engine is stopped.
  std::this_thread::sleep_for(300ms);
  engine.stop();
  // Returns once the io_context has run out of work, so the engine's coroutine has ended before
  // the auxiliary work is joined and the microphone stopped.
  runtime.join();
  engine.join_aux();
  mic.stop();
  client.finalize_usage();

  const auto conns = local.cloud().recognition().connections();
  std::vector<double> a;
  std::vector<double> b;
  std::lock_guard lock(mutex);
  if (!conns.empty()) {
    for (const auto& sent : conns[0].steps_sent_at) {
      // Takes the earliest event request at or after the send: a result sent at 1000.0 ms with a
      // request at 1000.4 ms gives 400 us. The pairing relies on each request starting before the
      // next result goes out half a second later.
      const auto it = std::find_if(stamps.begin(), stamps.end(),
                                   [&](const Stamp& s) { return s.point == "event_request" && s.at >= sent; });
      if (it != stamps.end()) a.push_back(micros(it->at - sent));
    }
  }
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i].point != "commit") continue;
    Clock::time_point answered{};
    // Walks back from the commit to the nearest answer before it. The test comes before the
    // decrement, so i = 3 visits 2, 1 and 0, and i = 0 visits nothing.
    for (std::size_t j = i; j-- > 0;) {
      if (stamps[j].point == "event_answer") {
        answered = stamps[j].at;
        break;
      }
    }
    // The first translate request after the commit closes the interval, which runs from the answer
    // and so includes the time spent deciding on the commit.
    for (std::size_t j = i + 1; j < stamps.size(); ++j) {
      if (stamps[j].point == "translate_request") {
        b.push_back(micros(stamps[j].at - answered));
        break;
      }
    }
  }
  print_figures("(a) final result sent -> transcript event request", a);
  print_figures("(b) commit answer received -> translate request", b);
}

void speech_to_device(tolkaris::testing::LocalCloudInstance& local) {
  constexpr int kPlays = 30;
  localcloud::BrainStandInOptions fast;
  fast.tts_speed = 0;
  local.set_brain_options(fast);
  auto settings = base_settings(local);
  engine::BrainClient client(settings);
  client.ensure_session();
  TimingAudioLayer audio;
  std::vector<Clock::time_point> reads;
  // Wrapping the client's stream lets the read be stamped without changing the player. The lambda
  // holds client and reads by reference, and both are declared before the player, so they are
  // destroyed after it.
  engine::BrainTTSPlayer player(
      settings, [&](const std::string& text) { return std::make_unique<TimedStream>(client.open_tts(text), reads); },
      audio);
  for (int i = 0; i < kPlays; ++i) player.play("Guten Morgen, danke.");
  client.finalize_usage();
  std::vector<double> c;
  // Reads and writes are paired by position, which holds as long as each play adds one stamp to
  // both lists. The shorter list sets the number of samples.
  for (std::size_t i = 0; i < reads.size() && i < audio.first_writes.size(); ++i)
    c.push_back(micros(audio.first_writes[i] - reads[i]));
  print_figures("(c) first speech bytes read -> first samples written", c);
}

}  // namespace

int main() {
  // The engine's console lines would drown the figures: they go to /dev/null while it runs.
  std::fflush(stdout);
  // Keeps a second descriptor for the real stdout, since dup2 below replaces the first. The flush
  // before it sends earlier text to its proper place.
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  {
    // The inner scope destroys the local cloud while stdout still points to /dev/null, so anything
    // printed during its shutdown is hidden too.
    tolkaris::testing::LocalCloudInstance local;
    recognition_to_commit(local);
    speech_to_device(local);
  }
  // Text still buffered has to be flushed before the descriptor is restored, or it would come out
  // on the real stdout among the figures.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  std::printf("bench_pipeline_latency: the engine's own added latency, stand-ins answering at once\n");
  for (const auto& line : g_figures) std::printf("%s\n", line.c_str());
  return 0;
}

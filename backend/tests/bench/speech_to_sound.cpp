// From the end of a spoken sentence to the first sample of its translation leaving the speech
// output, on the headless audio rig, with the stand-ins reached through latency relays and answering
// with realistic service times (recognition final 300 ms after the words, decision 150 ms,
// translation 250 ms, speech first bytes 200 ms). Each scenario runs one session; the table gives
// medians and p90 per stage, with reused hosted connections and with one connection per call side
// by side. Prints figures; asserts nothing.
//
// Stages of one utterance:
//   recognition  end of the words -> the engine sends the transcript event of the final result
//                (the words' end is when the recognition stand-in had their audio, less the relay's
//                half round trip; the device's own capture delay is left out)
//   decision     that event sent -> its commit answer received
//   translation  translate request -> answer
//   speech       speech request -> first speech bytes read
//   engine       the engine's own share: answer -> translate request, translation -> speech request,
//                first bytes -> first samples written to the output device
//   total        end of the words -> first samples written
//
// A scenario is a row of `scenarios()`: a round trip, a connection mode and the speech it plays. To
// add one, write a function returning `Speech` (the recognition script and where each utterance's
// final result lies in it) and list it there.
//
// Usage: bench_speech_to_sound [--utterances N] [--only NAME_PART]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/audio/brain_tts_player.h"
#include "engine/audio/mic_stream.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_decision_engine.h"
#include "engine/recognition/deepgram_transcriber.h"
#include "hosted/brain_routes.h"
#include "recognition/recognition_script.h"
#include "relay/latency_relay.h"
#include "support/audio_rig.h"
#include "support/local_cloud_fixture.h"

namespace {

using namespace tolkaris;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr double kFinalLagS = 0.3;

// Where one utterance's final result lies: the recognition connection (0 = the first) and the step.
struct FinalStep {
  std::size_t connection = 0;
  std::size_t step = 0;
};

// What the recognition stand-in hears: its script, the final step of every utterance, and how many
// seconds of audio the scenario runs for.
struct Speech {
  localcloud::RecognitionScript script;
  std::vector<FinalStep> finals;
  double duration_s = 0.0;
  // Scripts of the connections after the first, in order (a recognition drop ends each one before).
  std::vector<localcloud::RecognitionScript> later;
};

// `count` (at most 12) short sentences, one every `spacing_s` seconds, three words of 0.6 s each.
Speech spaced_sentences(int count, double spacing_s = 4.5) {
  // Every sentence different: the same words again would be taken for a repetition.
  static const std::vector<std::string> kSentences = {
      "Good morning friends.", "Thanks for coming.", "Questions come later.", "Coffee is ready.",
      "Lunch starts soon.",    "Slides are online.", "Please sit down.",      "We begin now.",
      "Phones on silent.",     "Doors close early.", "Notes are shared.",     "See you tomorrow."};
  Speech speech;
  for (int i = 0; i < count; ++i) {
    const auto words =
        localcloud::timed_words(kSentences[static_cast<std::size_t>(i) % kSentences.size()], 1.0 + spacing_s * i, 0.6);
    for (auto& step : localcloud::phrase_steps(words, kFinalLagS)) speech.script.steps.push_back(step);
    speech.finals.push_back({0, speech.script.steps.size() - 1});
  }
  speech.duration_s = 1.0 + spacing_s * count + 1.0;
  return speech;
}

// The first sentence, then the recognition connection closes with an error code half a second
// after its final result; the engine reconnects, and the next sentence starts about as soon as the
// new connection is open (it replays the audio since the first sentence's final words first).
Speech after_reconnect(int count) {
  Speech speech = spaced_sentences(1);
  const double drop_at = speech.script.steps.back().after_audio_s + 0.5;
  speech.script.steps.push_back({drop_at, localcloud::StepAction::close_error, {}, "restarting", 1011});
  Speech rest = spaced_sentences(std::max(1, count - 1));
  for (auto& f : rest.finals) f.connection = 1;
  speech.later.push_back(rest.script);
  speech.finals.insert(speech.finals.end(), rest.finals.begin(), rest.finals.end());
  speech.duration_s = drop_at + rest.duration_s;
  return speech;
}

struct Scenario {
  std::string name;
  std::chrono::milliseconds round_trip;
  bool reuse_connections;
  std::function<Speech(int utterances)> speech;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  for (const auto rtt : {0ms, 40ms, 120ms}) {
    for (const bool reuse : {false, true}) {
      out.push_back({"rtt " + std::to_string(rtt.count()) + " ms, " + (reuse ? "reused" : "per call"), rtt, reuse,
                     [](int n) { return spaced_sentences(n); }});
    }
  }
  out.push_back({"rtt 40 ms, after reconnect", 40ms, true, [](int n) { return after_reconnect(n); }});
  return out;
}

struct Stamp {
  std::string point;
  Clock::time_point at;
};

// Notes named moments from any thread.
class Stamps {
 public:
  void add(std::string_view point) {
    std::lock_guard lock(mutex_);
    stamps_.push_back({std::string(point), Clock::now()});
  }
  std::vector<Stamp> all() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  // The output notes its next write as the first of a text once the text's first bytes are in.
  std::atomic<bool> text_started{false};

  std::vector<Clock::time_point> of(std::string_view point) const {
    std::vector<Clock::time_point> out;
    for (const auto& s : all()) {
      if (s.point == point) out.push_back(s.at);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Stamp> stamps_;
};

// The rig's audio layer, noting when each output stream is first written to.
class StampingAudioLayer final : public engine::AudioLayer {
 public:
  StampingAudioLayer(engine::AudioLayer& inner, Stamps& stamps) : inner_(inner), stamps_(stamps) {}

 protected:
  class Output final : public engine::AudioStream {
   public:
    Output(std::unique_ptr<engine::AudioStream> inner, Stamps& stamps) : inner_(std::move(inner)), stamps_(stamps) {}

   protected:
    void start_impl() override { start_locked(*inner_); }
    void stop_impl() override { stop_locked(*inner_); }
    void close_impl() override { close_locked(*inner_); }
    bool is_active_impl() override { return is_active_locked(*inner_); }
    void write_impl(const std::int16_t* samples, unsigned long frames) override {
      // One stream may carry several texts: each text's first write is the one after its first bytes.
      if (stamps_.text_started.exchange(false)) stamps_.add("first_write");
      inner_->write(samples, frames);
    }

   private:
    std::unique_ptr<engine::AudioStream> inner_;
    Stamps& stamps_;
  };

  bool available_impl() const override { return inner_.available(); }
  std::string init_error_impl() const override { return inner_.init_error(); }
  std::vector<engine::AudioDeviceInfo> devices_impl() override { return inner_.devices(); }
  engine::AudioDeviceInfo device_info_impl(int index) override { return inner_.device_info(index); }
  std::optional<int> default_input_device_impl() override { return inner_.default_input_device(); }
  std::optional<int> default_output_device_impl() override { return inner_.default_output_device(); }
  std::optional<std::string> check_input_format_impl(const engine::InputStreamParams& p) override {
    return inner_.check_input_format(p);
  }
  std::unique_ptr<engine::AudioStream> open_input_impl(const engine::InputStreamParams& p,
                                                       engine::InputCallback callback) override {
    return open_input_locked(inner_, p, std::move(callback));
  }
  std::unique_ptr<engine::AudioStream> open_output_impl(const engine::OutputStreamParams& p) override {
    return std::make_unique<Output>(open_output_locked(inner_, p), stamps_);
  }

 private:
  engine::AudioLayer& inner_;
  Stamps& stamps_;
};

// A speech stream that notes when its first bytes have been read.
class StampedSpeech final : public net::HttpStream {
 public:
  StampedSpeech(std::unique_ptr<net::HttpStream> inner, Stamps& stamps) : inner_(std::move(inner)), stamps_(stamps) {}
  long status() const override { return inner_->status(); }
  const std::string& reason() const override { return inner_->reason(); }
  const net::HeaderList& headers() const override { return inner_->headers(); }
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = inner_->read(buffer, capacity);
    if (n > 0 && !read_) {
      read_ = true;
      stamps_.add("speech_first_bytes");
      stamps_.text_started.store(true);
    }
    return n;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<net::HttpStream> inner_;
  Stamps& stamps_;
  bool read_ = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The last stamp named `point` before `at`.
std::optional<Clock::time_point> last_before(const std::vector<Stamp>& stamps, std::string_view point,
                                             Clock::time_point at) {
  std::optional<Clock::time_point> found;
  for (const auto& s : stamps) {
    if (s.at > at) break;
    if (s.point == point) found = s.at;
  }
  return found;
}

struct Result {
  std::map<std::string, std::vector<double>> stages;  // ms per utterance
  std::size_t heard = 0;
  std::size_t spoken = 0;
  long handshakes = 0;
  long steady_handshakes = 0;  // after the first utterance was heard
  long connections = 0;
};

const std::vector<std::string> kStages = {"recognition", "decision", "translation", "speech", "engine", "total"};

Result run(const Scenario& scenario, int utterances, tolkaris::testing::LocalCloudInstance& local,
           engine::AudioLayer& rig_layer) {
  const Speech speech = scenario.speech(utterances);
  localcloud::LatencyRelay::Options hosted_link;
  hosted_link.target_port = local.cloud().https_port();
  hosted_link.round_trip = scenario.round_trip;
  localcloud::LatencyRelay::Options recognition_link = hosted_link;
  recognition_link.target_port = local.cloud().recognition().port();
  localcloud::LatencyRelay hosted_relay(hosted_link);
  localcloud::LatencyRelay recognition_relay(recognition_link);
  hosted_relay.start();
  recognition_relay.start();

  localcloud::BrainStandInOptions service;
  service.decision_delay = 150ms;
  service.translation_delay = 250ms;
  service.speech_first_bytes_delay = 200ms;
  local.set_brain_options(service);
  if (speech.later.empty()) {
    local.cloud().recognition().set_script(speech.script);
  } else {
    std::vector<localcloud::RecognitionScript> scripts{speech.script};
    scripts.insert(scripts.end(), speech.later.begin(), speech.later.end());
    local.cloud().recognition().queue_scripts(std::move(scripts));
  }

  engine::BrainRuntimeSettings settings = local.session_settings("de", "rt-sound");
  settings.hosted_api_url = "https://127.0.0.1:" + std::to_string(hosted_relay.port());
  settings.deepgram_url = "wss://127.0.0.1:" + std::to_string(recognition_relay.port()) + "/v1/listen";
  settings.reuse_hosted_connections = scenario.reuse_connections;
  settings.input_device_id =
      tolkaris::testing::AudioRig::device_index(rig_layer, tolkaris::testing::AudioRig::kMicrophoneName);
  settings.output_device_id = tolkaris::testing::AudioRig::device_index(rig_layer, "Headphones");

  Stamps stamps;
  StampingAudioLayer audio(rig_layer, stamps);
  const long handshakes_before = localcloud::tls_handshakes(local.state());
  const std::size_t connections_before = local.cloud().recognition().connections().size();
  Result result;
  std::vector<std::pair<Clock::time_point, long>> handshake_samples;
  {
    engine::BrainClient client(settings);
    engine::MicStream mic(settings, audio);
    engine::BrainTTSPlayer player(
        settings,
        [&](const std::string& text) {
      stamps.add("speech_request");
      return std::make_unique<StampedSpeech>(client.open_tts(text), stamps);
        },
        audio);
    asio::io_context ioc;
    engine::DeepgramTranscriber transcriber(
        settings, mic, ioc.get_executor(),
        engine::ReconnectPolicy::live(settings.recognition_give_up_s, settings.recognition_silence_s));
    engine::BrainDecisionEngine engine(settings, client, player, {}, ioc.get_executor());
    engine.set_probe([&](std::string_view point) { stamps.add(point); });
    mic.start();
    asio::co_spawn(ioc, engine.run(transcriber), asio::detached);
    std::thread runtime([&] { ioc.run(); });
    // The stand-in's handshake count while the session runs, to tell the warm-up from the steady state.
    const auto until = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(speech.duration_s + 2.0 * kFinalLagS)) +
                       scenario.round_trip * 10;
    while (Clock::now() < until) {
      handshake_samples.emplace_back(Clock::now(), localcloud::tls_handshakes(local.state()));
      std::this_thread::sleep_for(20ms);
    }
    engine.stop();
    runtime.join();
    engine.join_aux();
    mic.stop();
    client.finalize_usage();
    result.connections = client.connections_opened();
  }
  result.handshakes = localcloud::tls_handshakes(local.state()) - handshakes_before;

  const auto all = stamps.all();
  const auto commits = stamps.of("commit");
  const auto translate_requests = stamps.of("translate_request");
  const auto translate_answers = stamps.of("translate_answer");
  const auto speech_requests = stamps.of("speech_request");
  const auto first_bytes = stamps.of("speech_first_bytes");
  const auto first_writes = stamps.of("first_write");
  const auto conns = local.cloud().recognition().connections();
  result.spoken = speech.finals.size();
  const Clock::duration half_trip = scenario.round_trip / 2;
  for (std::size_t i = 0; i < speech.finals.size(); ++i) {
    const FinalStep& f = speech.finals[i];
    const std::size_t c = connections_before + f.connection;
    if (c >= conns.size() || f.step >= conns[c].steps_sent_at.size()) continue;
    const Clock::time_point words_end =
        conns[c].steps_sent_at[f.step] -
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFinalLagS)) - half_trip;
    // The first commit after the final result left the stand-in is this utterance's.
    const auto commit =
        std::find_if(commits.begin(), commits.end(), [&](auto t) { return t >= conns[c].steps_sent_at[f.step]; });
    if (commit == commits.end()) continue;
    const auto k = static_cast<std::size_t>(commit - commits.begin());
    if (k >= translate_answers.size() || k >= first_writes.size() || k >= first_bytes.size()) continue;
    const auto event_sent = last_before(all, "event_request", *commit);
    const auto event_answered = last_before(all, "event_answer", *commit);
    if (!event_sent || !event_answered) continue;
    ++result.heard;
    auto& st = result.stages;
    st["recognition"].push_back(ms(*event_sent - words_end));
    st["decision"].push_back(ms(*event_answered - *event_sent));
    st["translation"].push_back(ms(translate_answers[k] - translate_requests[k]));
    st["speech"].push_back(ms(first_bytes[k] - speech_requests[k]));
    st["engine"].push_back(ms(translate_requests[k] - *event_answered) + ms(speech_requests[k] - translate_answers[k]) +
                           ms(first_writes[k] - first_bytes[k]));
    st["total"].push_back(ms(first_writes[k] - words_end));
  }
  if (!first_writes.empty()) {
    for (const auto& [at, count] : handshake_samples) {
      if (at >= first_writes.front()) {
        result.steady_handshakes = handshake_samples.back().second - count;
        break;
      }
    }
  }
  hosted_relay.stop();
  recognition_relay.stop();
  return result;
}

std::string median_p90(std::vector<double> v) {
  if (v.empty()) return "      -/-     ";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  char text[32];
  std::snprintf(text, sizeof text, "%6.0f/%-6.0f", at(0.5), at(0.9));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int utterances = 8;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--utterances") == 0) utterances = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  tolkaris::testing::AudioRig& rig = tolkaris::testing::AudioRig::shared();
  (void)rig;
  engine::AudioLayer& layer = engine::shared_audio_layer();
  if (!layer.available()) {
    std::fprintf(stderr, "bench_speech_to_sound: no audio layer: %s\n", layer.init_error().c_str());
    return 1;
  }
  // The engine's console lines would drown the figures: they go to /dev/null while it runs.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  std::vector<std::pair<std::string, Result>> results;
  {
    tolkaris::testing::LocalCloudInstance local;
    for (const Scenario& s : scenarios()) {
      if (!only.empty() && s.name.find(only) == std::string::npos) continue;
      std::fprintf(stderr, "bench_speech_to_sound: %s ...\n", s.name.c_str());
      results.emplace_back(s.name, run(s, utterances, local, layer));
    }
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);

  std::printf("bench_speech_to_sound: end of words -> first translated sample, ms (median/p90 per stage)\n");
  std::printf("%-26s %5s %4s %6s %4s", "scenario", "heard", "tls", "steady", "conn");
  for (const auto& name : kStages) std::printf(" %13s", name.c_str());
  std::printf("\n");
  for (auto& [name, r] : results) {
    std::printf("%-26s %2zu/%-2zu %4ld %6ld %4ld", name.c_str(), r.heard, r.spoken, r.handshakes, r.steady_handshakes,
                r.connections);
    for (const auto& stage : kStages) std::printf(" %13s", median_p90(r.stages[stage]).c_str());
    std::printf("\n");
  }
  std::printf(
      "tls: TLS handshakes the hosted stand-in saw in the session (steady: after the first utterance was\n"
      "heard); conn: connections the brain client opened\n");
  return 0;
}

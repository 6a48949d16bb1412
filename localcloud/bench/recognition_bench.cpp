// Prints what the listening recognition stand-in achieves on this machine: word error rate on
// English sentences spoken by flite and on the recorded sentences of pocketsphinx-testdata (when
// installed), the real-time factor of decoding, the time from the end of speech to the final
// result when audio arrives in real time, and the memory each connection's decoder takes.
//
//   bench_recognition [SENTENCES]   (default: all 24; the latency part paces 8 of them in real time)
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recognition/listen_worker.h"
#include "recognition/live_recognizer.h"
#include "tests/support/spoken_sentences.h"

namespace {

using Clock = std::chrono::steady_clock;
using localcloud::testing::Pcm;

struct Heard {
  std::string text;
  double decode_s = 0.0;  // processor time spent feeding the recogniser
};

// Counts processor time of the calling thread alone, so time spent waiting or used by other
// processes stays out of the real-time factor.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Interim results cover speech that a later result states again, so only final ones are joined;
// taking both would count words twice.
std::string final_text(const std::vector<nlohmann::json>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.value("type", "") != "Results" || !m.value("is_final", false)) continue;
    for (const auto& w : m["channel"]["alternatives"][0]["words"])
      out += (out.empty() ? "" : " ") + w["word"].get<std::string>();
  }
  return out;
}

// Fed as fast as the recogniser takes it, in 20 ms blocks, with a second of silence after.
Heard recognise(localcloud::LiveRecognizer& recognizer, Pcm pcm) {
  // The recording came in by value, so the silence is added to a copy and the caller's samples and
  // duration stay as they were.
  localcloud::testing::append_silence(pcm, 1.0);
  std::vector<nlohmann::json> messages;
  // A fiftieth of a second, counted over all channels: 48 kHz mono gives 960 samples, or 1,920
  // bytes at two bytes a sample.
  const std::size_t block = static_cast<std::size_t>(pcm.sample_rate / 50) * pcm.channels;
  const double started = cpu_seconds();
  for (std::size_t at = 0; at < pcm.samples.size(); at += block) {
    const std::size_t n = std::min(block, pcm.samples.size() - at);
    auto out = recognizer.feed(reinterpret_cast<const unsigned char*>(pcm.samples.data() + at), n * 2);
    messages.insert(messages.end(), out.begin(), out.end());
  }
  // Collects what the recogniser still holds after the last block; without it, words not yet
  // closed by the trailing silence could be missing from the score.
  auto rest = recognizer.finalize();
  messages.insert(messages.end(), rest.begin(), rest.end());
  return {final_text(messages), cpu_seconds() - started};
}

// Sums over sentences before dividing, so long sentences weigh more than short ones: 1 error in 4
// words and none in 16 give 5 %, not the 12.5 % that averaging the two rates would give.
struct Score {
  std::size_t errors = 0;
  std::size_t words = 0;
  double audio_s = 0.0;
  double decode_s = 0.0;
  void add(const std::string& reference, const Heard& heard, double audio) {
    const auto ref = localcloud::testing::words_of(reference);
    errors += localcloud::testing::word_errors(ref, localcloud::testing::words_of(heard.text));
    words += ref.size();
    audio_s += audio;
    decode_s += heard.decode_s;
  }
  // The real-time factor is decoding time over audio time: 1 s of processor time for 4 s of audio
  // prints 0.25. With no words or no audio the ratios print as 0 instead of dividing by zero.
  void print(const char* what, std::size_t sentences) const {
    std::printf("%-34s WER %5.1f %%  (%zu errors / %zu words, %zu sentences)  real-time factor %.2f\n", what,
                words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0.0, errors, words,
                sentences, audio_s > 0 ? decode_s / audio_s : 0.0);
  }
};

localcloud::ListenOptions options_at(int rate, int channels) {
  localcloud::ListenOptions o;
  o.sample_rate = rate;
  o.channels = channels;
  return o;
}

// The second number in statm is the resident size in pages: 25,600 pages of 4,096 bytes return
// 102,400 KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Rounds to the nearest index, unlike a plain cut: for 8 values, 0.5 gives 3.5 and picks index 4,
// and 0.9 gives 6.3 and picks index 6. An empty list returns 0, which happens when no sentence
// yielded a latency.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (!localcloud::SpeechDecoder::Model::english().installed()) {
    std::fprintf(stderr, "the English recognition model (pocketsphinx-en-us) is not installed\n");
    return 1;
  }
  const auto& meeting = localcloud::testing::meeting_sentences();
  // Held between one sentence and the whole list: 0 runs one, 100 runs all of them.
  const std::size_t count = argc > 1 ? std::clamp<std::size_t>(std::stoul(argv[1]), 1, meeting.size()) : meeting.size();
  // The process id keeps two benchmarks running at once from sharing, and at the end deleting, the
  // same directory.
  const auto dir = std::filesystem::temp_directory_path() / ("recognition-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::vector<Pcm> spoken;
  for (std::size_t i = 0; i < count; ++i) {
    auto pcm = localcloud::testing::flite_speech(meeting[i], dir, 48000, 1);
    if (!pcm) {
      std::fprintf(stderr, "flite and sox are needed\n");
      return 1;
    }
    spoken.push_back(std::move(*pcm));
  }

  // Memory: the resident size before and after loading decoders one after another.
  const long before = resident_kib();
  // The decoders stay alive in this list while memory is read; freeing one before loading the next
  // would let its memory be reused and hide the growth.
  std::vector<std::unique_ptr<localcloud::LiveRecognizer>> recognizers;
  std::vector<long> after;
  for (int i = 0; i < 3; ++i) {
    recognizers.push_back(std::make_unique<localcloud::LiveRecognizer>(options_at(48000, 1)));
    after.push_back(resident_kib());
  }
  // The first figure also carries one-time costs of the process. The second averages the two later
  // decoders, so 2048 is 2 decoders times 1,024 KiB: a growth of 40,960 KiB prints 20.0 MiB each.
  std::printf(
      "memory per connection: first %.1f MiB, each further %.1f MiB (resident; every decoder loads its own model)\n",
      static_cast<double>(after[0] - before) / 1024.0, static_cast<double>(after[2] - after[0]) / 2048.0);

  localcloud::ListenOptions options = options_at(48000, 1);
  options.interim_results = true;
  Score flite;
  for (std::size_t i = 0; i < count; ++i) {
    // A new recogniser for each sentence, so nothing learned or left over from one affects the
    // score of the next.
    localcloud::LiveRecognizer recognizer(options);
    const Heard heard = recognise(recognizer, spoken[i]);
    // The added second matches the silence that recognise() feeds after the speech; its decoding
    // time is counted, so its length must be too.
    flite.add(meeting[i], heard, spoken[i].seconds() + 1.0);
    if (localcloud::testing::word_error_rate(meeting[i], heard.text) > 0) {
      std::printf("  said:  %s\n  heard: %s\n", meeting[i].c_str(), heard.text.c_str());
    }
  }
  flite.print("flite sentences (48 kHz in)", count);

  const std::filesystem::path recorded = "/usr/share/pocketsphinx/test/data/librivox";
  if (std::ifstream list(recorded / "transcription"); list) {
    Score natural;
    std::size_t sentences = 0;
    std::string line;
    while (std::getline(list, line)) {
      // The last pair of parentheses holds the recording's name: "<s> good day </s> (rec-01)"
      // gives the id "rec-01" and, once the marks are removed, the reference words "good day".
      // Lines without both parentheses are skipped.
      const auto open = line.rfind('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string id = line.substr(open + 1, close - open - 1);
      std::string reference = line.substr(0, open);
      for (const char* mark : {"<s>", "</s>"}) {
        for (auto at = reference.find(mark); at != std::string::npos; at = reference.find(mark))
          reference.erase(at, std::string(mark).size());
      }
      const auto pcm = localcloud::testing::read_wav(recorded / (id + ".wav"));
      // A listed sentence whose recording cannot be read is left out of both the score and the
      // sentence count.
      if (!pcm) continue;
      localcloud::LiveRecognizer recognizer(options_at(pcm->sample_rate, pcm->channels));
      const Heard heard = recognise(recognizer, *pcm);
      natural.add(reference, heard, pcm->seconds() + 1.0);
      ++sentences;
    }
    natural.print("recorded speech (testdata, 16 kHz)", sentences);
  } else {
    std::printf("recorded speech: pocketsphinx-testdata is not installed\n");
  }
  // Frees the three decoders of the memory test before the timed part starts.
  recognizers.clear();

  // Latency: audio pushed in 20 ms blocks at the pace of speech, as the engine sends it; the clock
  // runs from the moment the last loud block was pushed to the final result's delivery.
  std::vector<double> latencies;
  const std::size_t paced = std::min<std::size_t>(count, 8);
  for (std::size_t i = 0; i < paced; ++i) {
    Pcm pcm = spoken[i];
    // Measured before the silence is added, on a copy, since the end of the sound is where the
    // latency clock starts.
    const auto span = localcloud::testing::sound_span(pcm);
    if (!span) continue;
    localcloud::testing::append_silence(pcm, 1.5);
    // These three are declared before the worker because its callback refers to them; locals are
    // destroyed in reverse order, so they outlive it.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> final_at;
    localcloud::ListenWorker worker(options, [&](localcloud::ListenDelivery d) {
      for (const auto& m : d.messages) {
        // A final result without words does not stop the clock, as it says nothing about the
        // sentence.
        if (m.value("type", "") == "Results" && m.value("is_final", false) &&
            !m["channel"]["alternatives"][0]["words"].empty()) {
          std::lock_guard lock(mutex);
          // Later final results must not move the time, so the first one stands.
          if (!final_at) final_at = Clock::now();
          cv.notify_all();
        }
      }
    });
    // The decoder loads before the speech starts, as it does while a session opens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t block = static_cast<std::size_t>(pcm.sample_rate / 50);
    // The end of the sound is in seconds: 1.8 s at 48 kHz becomes sample 86,400.
    const std::size_t end_sample = static_cast<std::size_t>(span->end * pcm.sample_rate);
    std::optional<Clock::time_point> speech_end;
    const auto start = Clock::now();
    for (std::size_t at = 0, n = 0; at < pcm.samples.size(); at += block, ++n) {
      // Each block's time is reckoned from the fixed start, so a late wake-up does not delay the
      // blocks after it: block 50 is due at 1,000 ms however long the earlier pushes took.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * n));
      worker.push_audio(pcm.samples.data() + at, std::min(block, pcm.samples.size() - at) * 2);
      // The first block reaching the end of the sound starts the clock. With an end at sample
      // 86,400, that is block 89, which covers 85,440 up to 86,400.
      if (!speech_end && at + block >= end_sample) speech_end = Clock::now();
    }
    std::unique_lock lock(mutex);
    // The result may already have come during the trailing silence; the predicate then returns at
    // once. After 5 s without one, the sentence is left out of the latencies.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return final_at.has_value(); });
    if (final_at && speech_end)
      latencies.push_back(std::chrono::duration<double, std::milli>(*final_at - *speech_end).count());
  }
  std::printf(
      "end of speech -> final result (endpointing %lld ms): median %.0f ms, p90 %.0f ms (%zu sentences, real time)\n",
      static_cast<long long>(options.endpointing->count()), percentile(latencies, 0.5), percentile(latencies, 0.9),
      latencies.size());
  std::filesystem::remove_all(dir);
  return 0;
}

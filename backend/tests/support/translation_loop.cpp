/*
 * Plays synthesised sentences into the rig's microphone while a translation session runs, then
 * sorts what the session translated into the user's speech and its own. The run builds one WAV and
 * notes when each sentence sounds in it, starts the session, and collects results through
 * callbacks under a mutex until translations dry up. Afterwards it matches each unit to a sentence
 * by time, or by text similarity where no time is known. The count of skipped speech comes from
 * the console text captured during the run, so capture has to begin before the session is built
 * and end after it is gone.
 */
#include "support/translation_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_only_translator.h"
#include "engine/brain/self_speech.h"
#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "hosted/hosted_engines.h"
#include "hosted/speech_synth.h"
#include "recognition/recognition_script.h"
#include "support/audio_rig.h"
#include "support/local_cloud_fixture.h"
#include "tests/support/spoken_sentences.h"

namespace tolkaris::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns what the command wrote to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string, so callers judge success by the text.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Writes mono 16-bit PCM behind a 44-byte header. One second at 48000 Hz is 96000 data bytes, a
// RIFF size of 96036 and a byte rate of 96000. Integers go out in host byte order, which is the
// format's own on a little-endian machine.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * 2));
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A sound-server loopback from the speakers into the microphone's feed, attenuated; unloaded with
// the object.
class Loopback {
 public:
  Loopback(int latency_ms, int volume_percent) {
    module_ =
        shell("pactl load-module module-loopback source=speakers.monitor sink=" + std::string(AudioRig::kMicFeed) +
              " latency_msec=" + std::to_string(latency_ms) + " source_dont_move=true sink_dont_move=true 2>&1");
    // On success pactl prints the new module's index. Keeping only the digits drops the newline,
    // and a message without digits leaves an empty string, which loaded() reports as a refusal.
    module_.erase(std::remove_if(module_.begin(), module_.end(), [](char c) { return c < '0' || c > '9'; }),
                  module_.end());
    if (module_.empty()) return;
    // The loopback's playback into the feed carries the room's attenuation.
    const std::string inputs = shell("pactl list sink-inputs");
    // Pairs each playback stream's number with the module that owns it. [\s\S] is used because a
    // dot does not cross line ends, and the lazy repeat stops at the nearest owner line.
    std::regex entry(R"(Sink Input #(\d+)[\s\S]*?Owner Module: (\d+))");
    for (std::sregex_iterator it(inputs.begin(), inputs.end(), entry), end; it != end; ++it) {
      if ((*it)[2] == module_) {
        shell("pactl set-sink-input-volume " + (*it)[1].str() + " " + std::to_string(volume_percent) + "%");
      }
    }
  }
  ~Loopback() {
    if (!module_.empty()) shell("pactl unload-module " + module_);
  }
  [[nodiscard]] bool loaded() const { return !module_.empty(); }

 private:
  std::string module_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

std::vector<std::string> loop_sentences(std::size_t count) {
  const auto& all = localcloud::testing::meeting_sentences();
  return {all.begin(), all.begin() + static_cast<long>(std::min(count, all.size()))};
}

LoopResult run_translation_loop(const std::vector<std::string>& sentences, const LoopOptions& options) {
  LoopResult result;
  AudioRig& rig = AudioRig::shared();
  engine::AudioLayer& layer = engine::shared_audio_layer();
  if (!layer.available()) {
    result.error = "no audio layer: " + layer.init_error();
    return result;
  }

  // The user's sentences, one after another with a pause after each.
  TempDir dir;
  std::vector<std::int16_t> said;
  // The pause is left out of a span. With 2 s pauses, a first sentence of 96000 samples gets 0 to
  // 2 s and the second starts at 4 s.
  std::vector<std::pair<double, double>> spans;  // each sentence's seconds into the feed
  for (const auto& sentence : sentences) {
    auto pcm = localcloud::testing::flite_speech(sentence, dir.path(), 48000, 1);
    if (!pcm) {
      result.error = "flite and sox are needed";
      return result;
    }
    spans.emplace_back(static_cast<double>(said.size()) / 48000,
                       static_cast<double>(said.size() + pcm->samples.size()) / 48000);
    said.insert(said.end(), pcm->samples.begin(), pcm->samples.end());
    said.resize(said.size() + static_cast<std::size_t>(options.pause_s * 48000), 0);
  }
  const auto wav = dir.path() / "user.wav";
  write_wav(wav, said, 48000);

  LocalCloudInstance local;
  localcloud::HostedEngines engines;
  engines.translation = std::make_shared<localcloud::TranslationEngine>();
  engines.speech = std::make_shared<localcloud::SpeechEngine>(localcloud::kSpeechSampleRate);
  if (!engines.speech->available()) {
    result.error = "the speech synthesiser could not start";
    return result;
  }
  localcloud::use_hosted_engines(local.state(), engines);
  local.cloud().recognition().set_script(localcloud::listening_script());

  engine::BrainRuntimeSettings settings = local.session_settings("es", "rt-loop");
  settings.input_device_id = AudioRig::device_index(layer, AudioRig::kMicrophoneName);
  settings.output_device_id = AudioRig::device_index(layer, "Speakers", true);
  settings.echo_cancellation = options.guard;

  std::optional<Loopback> loopback;
  if (options.loopback) {
    loopback.emplace(options.loopback_latency_ms, options.loopback_volume_percent);
    if (!loopback->loaded()) {
      result.error = "the sound server refused the loopback";
      return result;
    }
  }

  // Guards units, played and last_entry, which the session's callbacks write while the wait loop
  // below reads last_entry.
  std::mutex mutex;
  std::vector<std::string> units;
  std::vector<engine::PlayedUnit> played;
  auto last_entry = Clock::now();
  double feed_at = 0.0;
  ::testing::internal::CaptureStdout();
  {
    engine::TranslatorHooks hooks;
    hooks.on_played = [&](const engine::PlayedUnit& unit) {
      std::lock_guard lock(mutex);
      played.push_back(unit);
    };
    engine::BrainOnlyTranslator translator(
        settings, layer,
        [&](const std::string& type, const std::string& text) {
      if (type != "spoken") return;
      std::lock_guard lock(mutex);
      // Puts the unit among the captured console lines; the filter at the end of this function
      // looks for this same text.
      engine::safe_print("LOOP UNIT ->", text);
      units.push_back(text);
      last_entry = Clock::now();
        },
        std::move(hooks));
    // A standard exception from the run becomes result.error instead of leaving the function, so
    // the session is still stopped and the console capture still ended.
    try {
      translator.start();
      // Taken right before the feed starts, as the zero point that turns the played units' source
      // times into seconds of the WAV.
      feed_at = engine::monotonic_seconds();
      auto feed = rig.start_microphone_feed(wav);
      // The feed gets its own length plus 5 s: 480000 samples are 10 s, so the wait ends after 15
      // s at the latest.
      const auto fed_by =
          Clock::now() + std::chrono::milliseconds(static_cast<long>(1000.0 * said.size() / 48000)) + 5s;
      (void)feed->wait_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(fed_by - Clock::now()));
      // Then until nothing new was translated for a while (each echo makes speech, which makes echo).
      const auto give_up = Clock::now() + 60s;
      // Ends once 10 s have passed since the last unit, or after 60 s in total. The quiet time may
      // have begun during the feed, so a last unit 12 s old ends the loop on its first pass.
      while (Clock::now() < give_up) {
        std::this_thread::sleep_for(500ms);
        std::lock_guard lock(mutex);
        if (Clock::now() - last_entry > 10s) break;
      }
      translator.raise_if_failed();
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    translator.stop();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  loopback.reset();

  result.units = units;
  std::vector<bool> translated(sentences.size(), false);
  std::vector<bool> heard(sentences.size(), false);
  std::vector<bool> timed(played.size(), false);
  // The feed reaches the recogniser a little after it starts and the recogniser's word times are
  // not exact: a sentence counts from this much before to this much after its samples.
  constexpr double kMarginS = 0.3;
  for (const auto& unit : units) {
    // When the unit's speech was heard, from the played unit of the same text not yet taken.
    std::optional<std::pair<double, double>> when;
    // Each played entry is taken once, so two units with the same text get the times of two
    // different entries, in playing order. An entry without times is used up as well, and its unit
    // is then judged by text.
    for (std::size_t i = 0; i < played.size(); ++i) {
      if (timed[i] || played[i].source != unit) continue;
      timed[i] = true;
      if (played[i].source_start_s && played[i].source_end_s) {
        when = {*played[i].source_start_s - feed_at, *played[i].source_end_s - feed_at};
      }
      break;
    }
    std::optional<std::size_t> which;
    if (when) {
      for (std::size_t i = 0; i < spans.size() && !which; ++i) {
        // Two ranges overlap when each starts before the other ends. For a sentence at 4 to 6 s
        // the margin stretches this to 3.7 to 6.3 s: a unit heard at 6.2 to 7 s counts, one at 6.4
        // to 7 s does not. The earliest matching sentence wins.
        if (when->first < spans[i].second + kMarginS && when->second > spans[i].first - kMarginS) which = i;
      }
    } else {
      // No times: the recogniser's rendering of one of the user's sentences, or not.
      double best = 0.0;
      // The strict comparison keeps the earlier sentence on a tie and leaves which empty when
      // every score is 0.
      for (std::size_t i = 0; i < sentences.size(); ++i) {
        const double score = engine::SelfSpeech::similarity(unit, sentences[i]);
        if (score > best) {
          best = score;
          which = i;
        }
      }
      if (best < 0.6) which.reset();
    }
    if (!which) {
      result.own.push_back(unit);
    } else if (engine::SelfSpeech::similarity(unit, sentences[*which]) >= 0.6) {
      result.from_user.push_back(unit);
      translated[*which] = heard[*which] = true;
    } else {
      result.misheard.push_back(unit);
      heard[*which] = true;
    }
  }
  // These count sentences, not units: a sentence translated in two pieces sets its flag twice but
  // counts once.
  result.sentences_translated = static_cast<std::size_t>(std::count(translated.begin(), translated.end(), true));
  result.sentences_heard = static_cast<std::size_t>(std::count(heard.begin(), heard.end(), true));
  result.skipped_as_own = count_of(console, "BRAIN SELF SPEECH SKIPPED");
  for (const auto& unit : played) result.output_gaps += unit.output_gaps;
  std::istringstream lines(console);
  // Keeps the self-speech and unit lines along with the delay lines, in console order, so the
  // delays can be read next to the units around them.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("BRAIN ECHO DELAY") != std::string::npos || line.find("BRAIN SELF SPEECH") != std::string::npos ||
        line.find("LOOP UNIT") != std::string::npos) {
      result.echo_delay_lines += line + "\n";
    }
  }
  return result;
}

}  // namespace tolkaris::testing

/*
 * Turns transcript snapshots into spoken translations. A snapshot loop sends new words to the
 * brain service, and each commit decision becomes a unit on the translation queue. A worker takes
 * units from there into slots, has them translated and their speech fetched ahead on auxiliary
 * threads, and plays them one at a time in commit order. Both loops run on one executor; the
 * threads post their results back to it and wake the waiting loop. The end time of the last
 * handled word separates old words from new ones, and an engine that has been stopped does not run
 * again.
 */
#include "engine/brain/brain_decision_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "engine/audio/paced_speech.h"

#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/text.h"
#include "engine/support/wall_clock.h"

namespace tolkaris::engine {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kNewWordMarginS = 0.01;

// Rounds seconds to whole milliseconds: 1.23456 becomes 1.235.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Skips empty words so that no double spaces arise. The result is empty when there is nothing to
// say, which send_transcript_event() uses to send no event.
std::string join_words(const std::vector<WordTokenPtr>& words) {
  std::string out;
  for (const auto& w : words) {
    if (w->word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w->word;
  }
  return std::string(trim_unicode_space(out));
}

// A decision member as text: strings as they are, other values in their JSON form.
std::string member_text(const json& object, const char* key) {
  // A missing member and a null both read as empty text, so callers can try one key after another.
  // A numeric id such as 7 becomes "7".
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return normalize_text(std::string_view(it->is_string() ? it->get<std::string>() : it->dump()));
}

// Built outside the coroutines: GCC 12 mishandles braced initialiser lists inside coroutine bodies.
json make_event(const std::string& event_id, SessionMode mode, const std::string& text, bool all_final,
                double audio_clock, const std::string& local_decision, const std::vector<WordTokenPtr>& words) {
  json word_list = json::array();
  // The newest EVENT_WORDS words are listed, while transcriptText still covers them all. The size
  // is compared first because an unsigned subtraction would wrap for a short list.
  const std::size_t first =
      words.size() > BrainDecisionEngine::EVENT_WORDS ? words.size() - BrainDecisionEngine::EVENT_WORDS : 0;
  for (std::size_t i = first; i < words.size(); ++i) {
    word_list.push_back({{"text", words[i]->word},
                         {"start", round3(words[i]->start)},
                         {"end", round3(words[i]->end)},
                         {"isFinal", words[i]->is_final}});
  }
  return {
      {"eventId", event_id},           {"mode", to_string(mode)},           {"transcriptText", text},
      {"isFinal", all_final},          {"audioClock", round3(audio_clock)}, {"localDecision", local_decision},
      {"words", std::move(word_list)},
  };
}

// The end time is read at the call, when the worker logs the unit, so a unit held back behind an
// earlier translation shows that wait as well.
void trace_translate_done(double started, const std::string& unit_id) {
  perf_trace("translate_done", started,
             {{"provider", "brain"},
              {"unit", unit_id},
              {"at", trace_clock(started)},
              {"done_at", trace_clock(monotonic_seconds())}});
}

}  // namespace

BrainDecisionEngine::BrainDecisionEngine(BrainRuntimeSettings& settings, BrainClient& client, BrainTTSPlayer& player,
                                         TranslationLogCallback on_log, boost::asio::any_io_executor executor)
    : settings_(settings),
      client_(client),
      player_(player),
      on_log_(std::move(on_log)),
      executor_(executor),
      lag_(std::make_shared<PlaybackLag>(catch_up_settings(settings))),
      waits_(executor) {}

// The auxiliary threads capture this, so they must be joined before any member goes. Stopping
// first lets them see that the engine has ended and skip the work still ahead of them.
BrainDecisionEngine::~BrainDecisionEngine() {
  stop();
  aux_.join_all();
}

// Anything malformed or of an unknown type becomes a wait, so a bad answer commits nothing. A
// decision object without a type is returned as it is, which is why the caller checks for the
// member again.
json BrainDecisionEngine::decision_from_payload(const json& payload) {
  const json wait = {{"type", "wait"}};
  if (!payload.is_object()) return wait;
  const auto it = payload.find("decision");
  if (it == payload.end() || !it->is_object()) return wait;
  std::string type = member_text(*it, "type");
  if (type.empty()) type = "wait";
  if (type != "wait" && type != "commit_translation_unit") return wait;
  return *it;
}

void BrainDecisionEngine::stop() {
  // The order matters against a racing run(), which sets running_ and then reads stopped_. If
  // run() still reads false there, the clearing of running_ below comes after its own store, so
  // the engine ends up stopped either way.
  stopped_.store(true);
  running_.store(false);
  waits_.wake_from_any_thread();
  if (auto* source = source_.load()) source->stop();
}

asio::awaitable<void> BrainDecisionEngine::run(SnapshotSource& source) {
  // Stored before stopped_ is checked: a stop() too early to see the source has already set
  // stopped_, and run() then stops the source itself.
  source_.store(&source);
  running_.store(true);
  // A stop() that came before (or raced) this start wins: the engine is not started again.
  if (stopped_.load()) {
    running_.store(false);
    source.stop();
    co_return;
  }
  int alive = 2;
  std::exception_ptr failure;
  // Wraps a loop so that its exception is kept instead of escaping the detached coroutine. The
  // first failure wins. The wrapper refers to locals of run(), which therefore must not return
  // while a loop is alive.
  auto guarded = [&](asio::awaitable<void> task) -> asio::awaitable<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    --alive;
    waits_.wake();
  };
  asio::co_spawn(executor_, guarded(snapshot_loop(source)), asio::detached);
  asio::co_spawn(executor_, guarded(translation_worker()), asio::detached);
  // A source that runs out ends the snapshot loop without a failure. The worker goes on with the
  // units already committed, and this wait lasts until stop() or an error.
  co_await waits_.wait_until([&] { return alive == 0 || failure != nullptr; }, [&] { return running_.load(); });
  stop();
  waits_.wake();
  // The condition for going on is constantly true here because running_ is already false; giving
  // up early would leave the loops with references to a finished frame.
  co_await waits_.wait_until([&] { return alive == 0; }, [] { return true; });
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> BrainDecisionEngine::snapshot_loop(SnapshotSource& source) {
  while (running_.load()) {
    std::optional<TranscriptSnapshot> snapshot = co_await source.next_snapshot();
    if (!snapshot || !running_.load()) break;
    std::vector<WordTokenPtr> fresh;
    for (const auto& token : *snapshot) {
      // Final words not handled yet are sent alone; without any, the whole snapshot goes out, so
      // interim words reach the service too. With audio handled up to 3.0 s, final words ending at
      // 2.8 and 3.4 give an event of just the second.
      if (token->is_final && token->end > emitted_audio_end_ + kNewWordMarginS) fresh.push_back(token);
    }
    // Awaited before the next snapshot is taken, so events go out one at a time and the marks they
    // update are not interleaved.
    co_await send_transcript_event("wait", fresh.empty() ? *snapshot : fresh);
  }
}

asio::awaitable<void> BrainDecisionEngine::send_transcript_event(const std::string& local_decision,
                                                                 const std::vector<WordTokenPtr>& words) {
  const std::string text = join_words(words);
  // Covers an empty list as well, which keeps words.front() below valid.
  if (text.empty()) co_return;
  ++event_seq_;
  bool all_final = true;
  double words_end = 0.0;
  // Where the unit's own speech began: its words are those not handled yet (an event of interim
  // words also carries the session's older final words).
  std::optional<double> unit_start;
  for (const auto& w : words) {
    all_final = all_final && w->is_final;
    words_end = std::max(words_end, w->end);
    if (w->end > emitted_audio_end_ + kNewWordMarginS) unit_start = std::min(unit_start.value_or(w->start), w->start);
  }
  const double words_start = unit_start.value_or(words.front()->start);
  // Moves forward only, so a snapshot that ends earlier does not turn the event's audio clock
  // back.
  latest_audio_end_ = std::max(latest_audio_end_, words_end);
  publish_hearing();

  // The sequence number keeps two events of the same millisecond apart. The id also serves as the
  // unit id when the decision brings none.
  const std::string event_id = "brt-" + std::to_string(wall_clock_millis()) + "-" + std::to_string(event_seq_);
  json event = make_event(event_id, settings_.mode, text, all_final, latest_audio_end_, local_decision, words);

  json payload;
  const double requested = monotonic_seconds();
  // Zero means that no unit is pending. The time of the first event is kept through every wait
  // answer, so the commit trace covers the whole time the unit took to be decided.
  if (heard_at_ == 0.0) heard_at_ = requested;
  try {
    const auto deadline = runtime::Clock::now() + EVENT_WAIT;
    // Named before the call: GCC 12 destroys a by-copy capturing lambda temporary twice when it is
    // handed to a coroutine from inside one.
    auto call = [this, event = std::move(event)] {
      probe("event_request");
      auto answer = client_.transcript_event(event, EVENT_CALL_TIMEOUT);
      probe("event_answer");
      return answer;
    };
    auto answer = co_await runtime::call_blocking(
        waits_, aux_, std::move(call), [this] { return running_.load(); }, deadline);
    // Without an answer nothing is marked as handled, so the same words can go out again with a
    // later snapshot. The same holds for a failed call below.
    if (!answer) co_return;
    payload = std::move(*answer);
  } catch (...) {
    safe_print("BRAIN SEGMENTATION FALLBACK UNAVAILABLE",
               "error=" + runtime::error_type_name(std::current_exception()));
    co_return;
  }

  const json decision = decision_from_payload(payload);
  if (!decision.contains("type") || !decision["type"].is_string() ||
      decision["type"].get<std::string>() != "commit_translation_unit") {
    co_return;
  }
  std::string unit_id = member_text(decision, "unitId");
  if (unit_id.empty()) unit_id = member_text(decision, "unit_id");
  if (unit_id.empty()) unit_id = event_id;
  std::string unit_text = member_text(decision, "text");
  if (unit_text.empty()) unit_text = normalize_text(std::string_view(text));
  const std::size_t unit_key = std::hash<std::string>{}(unit_id);
  // seen_units_ is kept sorted for this search. A repeated unit id leaves before any mark moves,
  // so a unit committed twice is spoken once.
  if (unit_text.empty() || std::binary_search(seen_units_.begin(), seen_units_.end(), unit_key)) co_return;
  if (settings_.echo_cancellation) {
    std::string why;
    // The text is first compared with what the session itself said recently; a similarity of 0.87
    // is printed as 87%. Only without a match is the captured audio asked about, and that needs a
    // capture time for both ends of the unit.
    if (auto echo = self_speech_.echo_of(unit_text, monotonic_seconds())) {
      why = "similarity=" + std::to_string(std::lround(echo->similarity * 100.0)) + "%";
    } else if (auto* source = source_.load(); source != nullptr && echo_only_) {
      const auto from = source->captured_at(words_start);
      const auto to = source->captured_at(words_end);
      if (from && to && echo_only_(*from, *to)) why = "heard=echo only";
    }
    if (!why.empty()) {
      // The session's own speech came back through the microphone: its words are handled, not said again.
      safe_print("BRAIN SELF SPEECH SKIPPED ->", "unit_id=" + unit_id, why, "text=" + unit_text);
      heard_at_ = 0.0;
      // The same bookkeeping as for a commit, without queuing anything. If the marks stayed, the
      // echoed words would count as new in the next snapshot.
      seen_units_.insert(std::lower_bound(seen_units_.begin(), seen_units_.end(), unit_key), unit_key);
      emitted_audio_end_ = std::max(emitted_audio_end_, words_end);
      if (auto* source = source_.load()) source->forget_through(emitted_audio_end_, EVENT_WORDS);
      publish_hearing();
      co_return;
    }
  }
  probe("commit");
  perf_trace("unit_committed", heard_at_,
             {{"unit", unit_id},
              {"heard_at", trace_clock(heard_at_)},
              {"event_at", trace_clock(requested)},
              {"decided_at", trace_clock(monotonic_seconds())}});
  // Cleared after the trace has read it, so the next event starts the clock of a new unit.
  heard_at_ = 0.0;
  seen_units_.insert(std::lower_bound(seen_units_.begin(), seen_units_.end(), unit_key), unit_key);
  emitted_audio_end_ = std::max(emitted_audio_end_, words_end);
  // Handled words are never new again; an event still shows the newest of them.
  if (auto* source = source_.load()) source->forget_through(emitted_audio_end_, EVENT_WORDS);
  Unit unit{std::move(unit_id), std::move(unit_text), words_end, std::nullopt, std::nullopt};
  if (auto* source = source_.load()) {
    // Either time may stay empty. A unit without spoken_at is left out of the waiting list and
    // reports no latency.
    unit.spoken_from = source->captured_at(words_start);
    unit.spoken_at = source->captured_at(words_end);
  }
  translation_queue_.push_back(std::move(unit));
  publish_hearing();
  waits_.wake();
}

// Tells the lag how far back the newest unhandled speech was captured, or nothing once all heard
// words are handled. It has to be called whenever either mark moves: with both at 12.4 s nothing
// is pending, and a word ending at 13.0 s makes it so again.
void BrainDecisionEngine::publish_hearing() const {
  auto* source = source_.load();
  if (!lag_ || source == nullptr) return;
  std::optional<double> heard_at;
  if (latest_audio_end_ > emitted_audio_end_ + kNewWordMarginS) heard_at = source->captured_at(latest_audio_end_);
  lag_->set_hearing(heard_at);
}

// One unit on its way through translation, speech fetch and playback. The flags are written on the
// executor only (the auxiliary threads post their results there); `speech` is thread-safe.
struct BrainDecisionEngine::Slot {
  Unit unit;
  double started = 0.0;  // the translation was asked for (monotonic seconds)
  // Set when the call has ended, even by an error, so readers must look at error and at an empty
  // translation too.
  bool translated = false;
  std::string translation;
  std::exception_ptr error;
  bool logged = false;
  bool playing = false;
  bool played = false;
  std::shared_ptr<PrefetchedSpeech> speech = std::make_shared<PrefetchedSpeech>();
  // Written and read on auxiliary threads, not on the executor, hence atomic. Zero means the
  // speech has not been asked for.
  std::atomic<double> speech_asked_at{0.0};
};

CatchUpPolicy::Settings BrainDecisionEngine::catch_up_settings(const BrainRuntimeSettings& settings) {
  CatchUpPolicy::Settings policy;
  policy.target_s = settings.catch_up_target_s;
  // Caught up means well under the target: stopping just under it leaves the next long unit to
  // start from there, and the rate turns to and fro around the target.
  policy.settle_s = settings.catch_up_target_s / 3.0;
  policy.max_rate = settings.catch_up_max_rate;
  return policy;
}

// The queue must not be empty. The thread shares ownership of the slot, so the worker may drop it
// while a call is still in progress, and the token lets a late wake find the waits gone.
std::shared_ptr<BrainDecisionEngine::Slot> BrainDecisionEngine::start_slot() {
  auto slot = std::make_shared<Slot>();
  slot->unit = std::move(translation_queue_.front());
  translation_queue_.pop_front();
  slot->started = monotonic_seconds();
  aux_.spawn([this, slot, token = waits_.token(), executor = executor_] {
    auto wake = [token, executor] {
      asio::post(executor, [token] {
        if (auto alive = token.lock()) (*alive)->wake();
      });
    };
    std::string translation;
    std::exception_ptr error;
    try {
      probe("translate_request");
      translation = client_.translate(slot->unit.text);
    } catch (...) {
      error = std::current_exception();
    }
    // Posted before the speech is fetched, so the log entry does not wait for audio.
    asio::post(executor, [slot, translation, error, token] {
      slot->translated = true;
      slot->translation = translation;
      slot->error = error;
      if (auto alive = token.lock()) (*alive)->wake();
    });
    if (error || translation.empty() || !running_.load()) return;
    // The speech is asked for at once, so it is ready when the unit's turn comes.
    slot->speech->fetch(
        [this, slot](const std::string& text) {
      slot->speech_asked_at.store(monotonic_seconds());
      return player_.open_speech(text);
        },
        translation, wake);
  });
  return slot;
}

// Lists units oldest first: slots not yet playing, then the queue. The playing unit is left out
// because its playback thread reports it to the lag itself.
void BrainDecisionEngine::publish_waiting(const std::deque<std::shared_ptr<Slot>>& ahead) const {
  std::vector<PlaybackLag::Waiting> waiting;
  const auto add = [&waiting](const Unit& unit) {
    if (unit.spoken_at) waiting.push_back({*unit.spoken_at, source_seconds(unit)});
  };
  for (const auto& slot : ahead) {
    if (!slot->playing && !slot->played) add(slot->unit);
  }
  for (const auto& unit : translation_queue_) add(unit);
  lag_->set_waiting(std::move(waiting));
}

void BrainDecisionEngine::start_playback(const std::shared_ptr<Slot>& slot) {
  // Set here and not in the thread, so the worker's next pass cannot start the same slot twice.
  slot->playing = true;
  aux_.spawn([this, slot, token = waits_.token(), executor = executor_] {
    const std::shared_ptr<PlaybackLag> lag = lag_;
    const int sample_rate = settings_.output_sample_rate;
    std::unique_ptr<net::HttpStream> speech = slot->speech->reader();
    // The unit counts as playing from here, before its first block is read: the pace asked for
    // that block must see this unit's delay, not an empty player between two units.
    lag->unit_started(monotonic_seconds(), slot->unit.spoken_at, source_seconds(slot->unit));
    const auto seconds_of = [sample_rate](std::size_t bytes) {
      // At 24000 samples a second, 96000 bytes are 24000 floats, or 1.0 s. The integer division
      // drops an incomplete sample.
      return static_cast<double>(bytes / sizeof(float)) / sample_rate;
    };
    if (settings_.catch_up_max_rate > 1.0) {
      PacedSpeech::Pace pace;
      pace.rate = [lag, buffer = slot->speech, seconds_of] {
        // Progress is reported right before the pace is asked for, so the rate follows the audio
        // read so far. The callbacks hold the lag and the buffer themselves and do not depend on
        // this thread's locals.
        lag->set_progress(seconds_of(buffer->read_bytes()), seconds_of(buffer->unread_bytes()), buffer->complete());
        return lag->pace(monotonic_seconds());
      };
      pace.trim = [lag] { return lag->trimming(); };
      speech = std::make_unique<PacedSpeech>(std::move(speech), sample_rate, std::move(pace));
    }
    PlayedUnit played{slot->unit.text, slot->translation, slot->unit.spoken_from, slot->unit.spoken_at, 0.0, 0.0, 0};
    std::optional<std::uint64_t> remembered;
    std::exception_ptr error;
    // The player's count runs on across units, so the difference at the end belongs to this one;
    // that holds because one slot plays at a time.
    const unsigned long gaps_before = player_.output_gaps();
    try {
      player_.play_stream(
          std::move(speech),
          [&] {
        const double now = monotonic_seconds();
        played.speech_start_s = now;
        if (settings_.echo_cancellation) remembered = self_speech_.started(slot->translation);
        if (slot->unit.spoken_at && on_latency_) {
          // Milliseconds from the capture of the unit's last word to the start of its translation:
          // 100.0 s to 102.5 s gives 2500. A negative difference is reported as 0.
          on_latency_(slot->translation, std::max(0.0, (now - *slot->unit.spoken_at) * 1000.0));
        }
          },
          slot->speech_asked_at.load() > 0 ? slot->speech_asked_at.load() : monotonic_seconds());
    } catch (...) {
      error = std::current_exception();
    }
    // The length counts only when the speech arrived whole and played without an error; a cut-off
    // unit reports 0 instead of a partial length.
    lag->unit_ended(!error && slot->speech->complete() ? seconds_of(slot->speech->read_bytes()) : 0.0);
    if (remembered) self_speech_.ended(*remembered, monotonic_seconds());
    // A start time of 0 means that the speech never began, and such a unit is not reported as
    // played.
    if (played.speech_start_s > 0 && on_played_) {
      played.speech_end_s = monotonic_seconds();
      played.output_gaps = player_.output_gaps() - gaps_before;
      on_played_(played);
    }
    asio::post(executor, [slot, error, token] {
      slot->played = true;
      slot->error = error;
      if (auto alive = token.lock()) (*alive)->wake();
    });
  });
}

asio::awaitable<void> BrainDecisionEngine::translation_worker() {
  std::deque<std::shared_ptr<Slot>> ahead;
  // One slot for the unit whose turn it is plus the lookahead: a setting of 2 gives 3 slots, and a
  // negative one still gives 1.
  const std::size_t depth = 1 + static_cast<std::size_t>(std::max(0, settings_.speech_lookahead));
  auto unit_error = [](const Slot& slot) {
    safe_print("BRAIN RUNTIME UNIT ERROR", "unit_id=" + slot.unit.id, "error=" + runtime::error_type_name(slot.error));
  };
  while (running_.load()) {
    while (ahead.size() < depth && !translation_queue_.empty()) ahead.push_back(start_slot());
    publish_waiting(ahead);
    // Log entries go out in commit order, each as soon as its translation and all before it are in.
    for (const auto& slot : ahead) {
      if (!slot->translated) break;
      if (slot->logged) continue;
      // Marked before the error check, so a failed slot does not keep waking the worker for a log
      // entry it will not get.
      slot->logged = true;
      if (slot->error || slot->translation.empty()) continue;
      probe("translate_answer");
      if (on_log_) {
        on_log_("spoken", slot->unit.text);
        on_log_("translated", slot->translation);
      }
      trace_translate_done(slot->started, slot->unit.id);
    }

    bool acted = false;
    if (!ahead.empty()) {
      const std::shared_ptr<Slot> front = ahead.front();
      // Playback is over, or there is nothing to play. Only the front slot is examined, which
      // keeps speech in commit order even when a later unit is ready sooner.
      if (front->played || (front->translated && !front->playing && (front->error || front->translation.empty()))) {
        if (front->error) unit_error(*front);
        ahead.pop_front();
        acted = true;
      } else if (front->translated && !front->playing && front->speech->ready()) {
        if (auto failed = front->speech->failed_before_audio()) {
          front->error = failed;
          // Counted as played without having started, so the next pass prints the error and
          // removes the slot.
          front->played = true;
        } else {
          start_playback(front);
        }
        acted = true;
      }
    }
    // Another pass before sleeping fills the freed place and publishes the new waiting list.
    if (acted) continue;
    co_await waits_.wait_until(
        [&] {
      // These conditions mirror the steps of the loop above and must change with them: one missing
      // here leaves the worker asleep with work to do, and one the loop does not act on makes it
      // spin.
      if (ahead.size() < depth && !translation_queue_.empty()) return true;
      for (const auto& slot : ahead) {
        if (!slot->translated) break;
        if (!slot->logged) return true;
      }
      if (ahead.empty()) return false;
      const Slot& front = *ahead.front();
      return front.played || (front.translated && !front.playing &&
                              (front.error || front.translation.empty() || front.speech->ready()));
        },
        [&] { return running_.load(); });
  }
  // Speech fetched ahead is no longer wanted; a playback in progress ends at the player's stop.
  for (const auto& slot : ahead) slot->speech->cancel();
  // The lag may outlive this loop in a playback thread, so units that will no longer be played
  // must stop counting as waiting.
  lag_->set_waiting(std::nullopt);
}

}  // namespace tolkaris::engine

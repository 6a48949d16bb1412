#include "engine/brain/brain_decision_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/text.h"
#include "engine/support/wall_clock.h"

namespace tolkaris::engine {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kNewWordMarginS = 0.01;

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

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
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return normalize_text(std::string_view(it->is_string() ? it->get<std::string>() : it->dump()));
}

// Built outside the coroutines: GCC 12 mishandles braced initialiser lists inside coroutine bodies.
json make_event(const std::string& event_id, const std::string& mode, const std::string& text, bool all_final,
                double audio_clock, const std::string& local_decision, const std::vector<WordTokenPtr>& words) {
  json word_list = json::array();
  const std::size_t first = words.size() > BrainDecisionEngine::EVENT_WORDS ? words.size() - BrainDecisionEngine::EVENT_WORDS : 0;
  for (std::size_t i = first; i < words.size(); ++i) {
    word_list.push_back({{"text", words[i]->word},
                         {"start", round3(words[i]->start)},
                         {"end", round3(words[i]->end)},
                         {"isFinal", words[i]->is_final}});
  }
  return {
      {"eventId", event_id},
      {"mode", mode},
      {"transcriptText", text},
      {"isFinal", all_final},
      {"audioClock", round3(audio_clock)},
      {"localDecision", local_decision},
      {"words", std::move(word_list)},
  };
}

void trace_translate_done(double started, const std::string& unit_id) {
  perf_trace("translate_done", started,
             {{"provider", "brain"}, {"unit", unit_id}, {"at", trace_clock(started)}, {"done_at", trace_clock(monotonic_seconds())}});
}

}  // namespace

BrainDecisionEngine::BrainDecisionEngine(BrainRuntimeSettings& settings, BrainClient& client, BrainTTSPlayer& player,
                                         TranslationLogCallback on_log, boost::asio::any_io_executor executor)
    : settings_(settings),
      client_(client),
      player_(player),
      on_log_(std::move(on_log)),
      executor_(executor),
      waits_(executor) {}

BrainDecisionEngine::~BrainDecisionEngine() {
  stop();
  aux_.join_all();
}

json BrainDecisionEngine::_decision_from_payload(const json& payload) {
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
  stopped_.store(true);
  running_.store(false);
  waits_.wake_from_any_thread();
  if (auto* source = source_.load()) source->stop();
}

asio::awaitable<void> BrainDecisionEngine::run(SnapshotSource& source) {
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
  auto guarded = [&](asio::awaitable<void> task) -> asio::awaitable<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    --alive;
    waits_.wake();
  };
  asio::co_spawn(executor_, guarded(_snapshot_loop(source)), asio::detached);
  asio::co_spawn(executor_, guarded(_translation_worker()), asio::detached);
  co_await waits_.wait_until([&] { return alive == 0 || failure != nullptr; }, [&] { return running_.load(); });
  stop();
  waits_.wake();
  co_await waits_.wait_until([&] { return alive == 0; }, [] { return true; });
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> BrainDecisionEngine::_snapshot_loop(SnapshotSource& source) {
  while (running_.load()) {
    std::optional<TranscriptSnapshot> snapshot = co_await source.next_snapshot();
    if (!snapshot || !running_.load()) break;
    std::vector<WordTokenPtr> fresh;
    for (const auto& token : *snapshot) {
      if (token->is_final && token->end > emitted_audio_end_ + kNewWordMarginS) fresh.push_back(token);
    }
    co_await _send_transcript_event("wait", fresh.empty() ? *snapshot : fresh);
  }
}

asio::awaitable<void> BrainDecisionEngine::_send_transcript_event(const std::string& local_decision,
                                                                  const std::vector<WordTokenPtr>& words) {
  const std::string text = join_words(words);
  if (text.empty()) co_return;
  ++event_seq_;
  bool all_final = true;
  double words_end = 0.0;
  for (const auto& w : words) {
    all_final = all_final && w->is_final;
    words_end = std::max(words_end, w->end);
  }
  latest_audio_end_ = std::max(latest_audio_end_, words_end);

  const std::string event_id = "brt-" + std::to_string(wall_clock_millis()) + "-" + std::to_string(event_seq_);
  json event = make_event(event_id, settings_.mode, text, all_final, latest_audio_end_, local_decision, words);

  json payload;
  const double requested = monotonic_seconds();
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
    auto answer =
        co_await runtime::call_blocking(waits_, aux_, std::move(call), [this] { return running_.load(); }, deadline);
    if (!answer) co_return;
    payload = std::move(*answer);
  } catch (...) {
    safe_print("BRAIN SEGMENTATION FALLBACK UNAVAILABLE", "error=" + runtime::error_type_name(std::current_exception()));
    co_return;
  }

  const json decision = _decision_from_payload(payload);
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
  if (unit_text.empty() || std::binary_search(seen_units_.begin(), seen_units_.end(), unit_key)) co_return;
  probe("commit");
  perf_trace("unit_committed", heard_at_,
             {{"unit", unit_id}, {"heard_at", trace_clock(heard_at_)}, {"event_at", trace_clock(requested)},
              {"decided_at", trace_clock(monotonic_seconds())}});
  heard_at_ = 0.0;
  seen_units_.insert(std::lower_bound(seen_units_.begin(), seen_units_.end(), unit_key), unit_key);
  emitted_audio_end_ = std::max(emitted_audio_end_, words_end);
  // Handled words are never new again; an event still shows the newest of them.
  if (auto* source = source_.load()) source->forget_through(emitted_audio_end_, EVENT_WORDS);
  translation_queue_.push_back(Unit{std::move(unit_id), std::move(unit_text), words_end});
  waits_.wake();
}

asio::awaitable<void> BrainDecisionEngine::_translation_worker() {
  while (running_.load()) {
    co_await waits_.wait_until([&] { return !translation_queue_.empty(); }, [&] { return running_.load(); });
    if (!running_.load()) break;
    if (translation_queue_.empty()) continue;
    Unit unit = std::move(translation_queue_.front());
    translation_queue_.pop_front();
    const std::string& unit_id = unit.id;
    const std::string& unit_text = unit.text;
    std::optional<double> spoken_at;
    if (auto* source = source_.load()) spoken_at = source->captured_at(unit.audio_end);
    const double started = monotonic_seconds();
    try {
      auto translate = [this, text = unit_text] {
        probe("translate_request");
        return client_.translate(text);
      };
      auto translation =
          co_await runtime::call_blocking(waits_, aux_, std::move(translate), [this] { return running_.load(); });
      if (!translation) break;
      probe("translate_answer");
      if (translation->empty()) continue;
      if (on_log_) {
        on_log_("spoken", unit_text);
        on_log_("translated", *translation);
      }
      trace_translate_done(started, unit_id);
      auto play = [this, speech = *translation, spoken_at] {
        player_.play(speech, [&] {
          if (spoken_at && on_latency_) on_latency_(speech, std::max(0.0, (monotonic_seconds() - *spoken_at) * 1000.0));
        });
      };
      const bool played =
          co_await runtime::call_blocking(waits_, aux_, std::move(play), [this] { return running_.load(); });
      if (!played) break;
    } catch (...) {
      safe_print("BRAIN RUNTIME UNIT ERROR", "unit_id=" + unit_id,
                 "error=" + runtime::error_type_name(std::current_exception()));
    }
  }
}

}  // namespace tolkaris::engine

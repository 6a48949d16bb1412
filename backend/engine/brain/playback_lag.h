#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "engine/audio/catch_up_policy.h"

namespace tolkaris::engine {

// How far the spoken translation is behind the speaker, and the rate the catch-up plays at.
//
// Behind is the largest delay a committed unit is heading for: for each unit waiting its turn, the
// time since its source speech ended plus the speech still to play before it (what is left of the
// unit playing now and the units waiting ahead of it, at the current rate); with none waiting, the
// delay the playing unit started with (the end of its source speech to its first sample); 0 when
// nothing plays or waits. Times are monotonic seconds. A short unit behind a long one is thus seen
// as late while the long one still plays, not only once its own turn comes. While the speaker is
// still talking, the speech heard but not committed yet counts as one more unit ending now: it will
// wait for everything committed before it, so a long unit that starts playing while the speaker goes
// on is seen as late from its first block, not only once the next unit is committed.
//
// Speech not arrived yet is estimated from the length of its source speech and how much longer than
// its source the translated speech ran in the units before (learnt as they end); what is left of
// the playing unit is never taken as less than what has arrived unread.
//
// Thread safety: every member from any thread (one mutex). The engine's executor publishes the
// waiting unit; the player's thread reports playback and asks for the pace.
class PlaybackLag {
 public:
  struct Reading {
    double behind_s = 0.0;
    double rate = 1.0;
  };
  // A committed unit not playing yet: when its source speech ended and how long it was (0: unknown).
  struct Waiting {
    double source_end_s = 0.0;
    double source_s = 0.0;
  };

  explicit PlaybackLag(CatchUpPolicy::Settings settings = {});

  // Replaces the catch-up settings (before playback starts).
  void configure(CatchUpPolicy::Settings settings);

  // The units committed but not playing yet, oldest first.
  void set_waiting(std::vector<Waiting> units);
  // Only the oldest waiting unit's source end is known (none: nothing waits).
  void set_waiting(std::optional<double> source_end_s);
  // When the newest speech heard but not committed yet was heard (none: everything heard is
  // committed). It counts while it is no older than HEARING_FRESH_S: words that stop and are never
  // committed say nothing about the delay.
  void set_hearing(std::optional<double> heard_at_s);
  static constexpr double HEARING_FRESH_S = 1.0;
  // A unit's playback begins (before its first block is read); `source_end_s` is when its source
  // speech ended, `source_s` how long it was (0: unknown).
  void unit_started(double now_s, std::optional<double> source_end_s, double source_s = 0.0);
  // The playing unit's speech at normal speed: seconds read so far, seconds arrived but unread, and
  // whether all of it has arrived.
  void set_progress(double read_s, double unread_s, bool complete);
  // The playing unit ended; `speech_s` is how long its whole speech ran at normal speed (0: it did
  // not play whole).
  void unit_ended(double speech_s = 0.0);
  // How many times longer than its source the translated speech runs, as learnt so far.
  [[nodiscard]] double speech_per_source() const;

  // Re-evaluates the catch-up and returns the rate to play the next block at. Prints a console
  // line whenever the rate changes. Player thread.
  //
  // Speech plays faster than normal only from what has arrived ahead of it: played faster than it
  // streams in, it runs out and the output runs dry between blocks, so the listener hears it
  // stutter and gains nothing. While the playing unit's speech is still streaming and less than
  // SHORT_OF_SPEECH_S of it is in hand, the rate comes back to 1 and stays there until
  // ENOUGH_SPEECH_S is in hand again (or all of it has arrived).
  double pace(double now_s);
  static constexpr double SHORT_OF_SPEECH_S = 0.25;
  static constexpr double ENOUGH_SPEECH_S = 0.5;
  // Whether the synthesiser's silence around the speech is being cut: while catching up, and while
  // another unit waits its turn (the silence would only keep it waiting).
  [[nodiscard]] bool trimming() const;
  [[nodiscard]] Reading read(double now_s) const;
  // Changes of rate so far.
  [[nodiscard]] long rate_changes() const;

 private:
  [[nodiscard]] double behind_locked(double now_s) const;
  [[nodiscard]] double rest_locked() const;

  mutable std::mutex mutex_;
  CatchUpPolicy policy_;
  std::vector<Waiting> waiting_;
  std::optional<double> hearing_at_;
  bool playing_ = false;
  double started_delay_ = 0.0;
  double source_s_ = 0.0;
  double read_s_ = 0.0;
  double unread_s_ = 0.0;
  bool complete_ = false;
  bool short_of_speech_ = false;
  double speech_per_source_ = 1.2;  // a first guess until units have ended
  long rate_changes_ = 0;
};

}  // namespace tolkaris::engine

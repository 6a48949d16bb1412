#pragma once
// A translation session whose own speech can come back into its microphone, on the audio rig with
// the real recogniser: English sentences (flite) play into the microphone one after another, the
// Spanish translations (apertium, espeak-ng) play on the speakers, and a sound-server loopback
// carries what the speakers play into the microphone, attenuated, as a room would.
#include <string>
#include <vector>

namespace tolkaris::testing {

struct LoopOptions {
  bool guard = true;     // the session's echoCancellation setting
  bool loopback = true;  // the speakers are heard by the microphone
  int loopback_latency_ms = 100;
  int loopback_volume_percent = 45;
  double pause_s = 2.0;  // silence after each sentence the user says
};

// A unit belongs to the user when the speech it was heard from overlaps one of the user's sentences
// in time (the microphone feed's own clock, not the text: the recogniser may mishear a sentence the
// session's echo talks over), and to the session itself when it overlaps none. A unit whose times
// are unknown is judged by its text alone.
struct LoopResult {
  std::vector<std::string> units;        // the spoken text of every unit translated, in order
  std::vector<std::string> from_user;    // user's units whose text is the sentence's (rightly heard)
  std::vector<std::string> misheard;     // user's units whose text is not the sentence's
  std::vector<std::string> own;          // units heard while the user said nothing: the session heard itself
  std::size_t sentences_translated = 0;  // the user's sentences that became a unit heard rightly
  std::size_t sentences_heard = 0;       // the user's sentences that became a unit at all
  std::size_t skipped_as_own = 0;        // "BRAIN SELF SPEECH SKIPPED" lines
  unsigned long output_gaps = 0;         // times the output ran dry in the middle of a unit's speech
  std::string echo_delay_lines;          // "BRAIN ECHO DELAY" lines
  std::string error;                     // why the loop could not run (empty: it ran)
};

// The sentences the loop's user says.
std::vector<std::string> loop_sentences(std::size_t count);

// Runs one session over `sentences` on the shared audio rig and returns what it translated. Prints
// nothing itself; the engine's console lines are read back for the counts above.
LoopResult run_translation_loop(const std::vector<std::string>& sentences, const LoopOptions& options);

}  // namespace tolkaris::testing

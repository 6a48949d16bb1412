#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace localcloud {

// One word of a transcript event as the decision policy sees it (times on the recognition clock).
struct EventWord {
  std::string text;
  double start = 0.0;
  double end = 0.0;
};

// What a transcript event tells the policy.
struct UnitEvent {
  std::vector<EventWord> words;  // in order; empty when the event carries no timing
  bool timed = false;            // every word has an end time
  bool is_final = false;         // every word is final
  std::string text;              // the event's transcript text (what an untimed event decides on)
  double audio_clock = 0.0;      // the newest word end the client has heard
};

// How a session decides. A sentence end (. ? !) in final words, or final words followed by
// `pause_gap_s` of silence on the audio clock, always commits. With `clauses`, a stretch is also
// committed at a clause boundary once it is long enough (`clause_min_words`, or `clause_min_s`
// from its first word to the boundary): after a comma, semicolon or colon, before a conjunction,
// or at a gap of `clause_pause_s` between two words. Interim words count there, as they stand.
struct UnitPolicy {
  double pause_gap_s = 0.6;
  bool clauses = false;
  std::size_t clause_min_words = 8;
  double clause_min_s = 3.0;
  double clause_pause_s = 0.3;
};

// What a session remembers between its events. Words past a clause boundary that came in the
// same event (a conjunction, usually) are held back and open the next unit: the client counts
// every word of a committed event as handled and never sends them as new again.
struct UnitMemory {
  double committed_end = -1.0;  // the newest word end handled by a commit
  std::string carry;            // words held back for the next unit
  double carry_start = 0.0;
  std::size_t carry_words = 0;
};

// The text of the unit this event commits, or none to wait. Only words ending after
// `committed_end` count; a commit moves it to the event's newest word.
std::optional<std::string> next_unit(const UnitEvent& event, const UnitPolicy& policy, UnitMemory& memory);

// The text ends a sentence: its last character, past closing quotes and brackets, is . ? or !
bool ends_sentence(const std::string& text);

}  // namespace localcloud

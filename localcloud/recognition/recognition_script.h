#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace localcloud {

// What the recognition stand-in does at one point of a connection.
enum class StepAction {
  send_json,     // send `message` as a text message
  send_text,     // send `text` as is (e.g. something that is not JSON)
  close_error,   // close handshake with `close_code` (an error code) and `text` as the reason
  close_normal,  // close handshake with code 1000
  go_silent,     // send nothing more and stop reading (pings unanswered); the socket stays open
                 // until the server stops
  reset,         // drop the connection at once with a TCP reset, no close handshake
};

// One step, performed once at least `after_audio_s` seconds of audio have arrived on the
// connection (0 performs it right after the upgrade). Steps run in list order.
struct ScriptStep {
  double after_audio_s = 0.0;
  StepAction action = StepAction::send_json;
  nlohmann::json message;
  std::string text;
  int close_code = 1011;
  // After this step the whole service stays away for this many seconds: new connections are
  // dropped before the TLS handshake.
  double away_for_s = 0.0;
};

struct ScriptWord {
  std::string word;             // the bare word, lower case as recognition sends it
  std::string punctuated_word;  // empty: the field is left out of the message
  double start = 0.0;
  double end = 0.0;
  double confidence = 0.98;
};

// What a connection plays. With `repeat_every_s` > 0 the steps start over every that many seconds
// of audio, their word times shifted by the same amount, for as long as audio comes.
// With `follow_speech` the steps are not used: the sentences are placed on the speech that the
// connection carries, one per stretch of speech (SpeechFollower).
// With `listen` neither is used: the connection's audio is recognised (LiveRecognizer).
struct RecognitionScript {
  std::vector<ScriptStep> steps;
  double repeat_every_s = 0.0;
  std::vector<std::string> follow_speech;
  bool listen = false;
};

// A script that recognises what each connection hears.
RecognitionScript listening_script();

// The sentences of the default script.
std::vector<std::string> default_script_sentences();

// A script that places the default sentences on the speech it hears.
RecognitionScript speech_following_script();

// A "Results" message with the words in channel.alternatives[0].words.
nlohmann::json results_message(const std::vector<ScriptWord>& words, bool is_final, bool speech_final);

// Words of `text` laid out from `start_s`, `word_s` seconds each, with the punctuation of the text
// kept in `punctuated_word` and stripped from `word`.
std::vector<ScriptWord> timed_words(const std::string& text, double start_s, double word_s = 0.35);

// The steps of live recognition for one phrase: an interim result (the phrase so far) once each
// word's end has been heard, then the final result `final_lag_s` after the last word.
std::vector<ScriptStep> phrase_steps(const std::vector<ScriptWord>& words, double final_lag_s = 0.3);

// A script of several phrases, one after another.
RecognitionScript script_from_phrases(const std::vector<std::vector<ScriptWord>>& phrases, double final_lag_s = 0.3);

// The script a connection plays when none was set: a few sentences, repeated while audio flows.
RecognitionScript default_recognition_script();

// The steps of `script` that fall in repetition `cycle` (0 for the first), times shifted.
std::vector<ScriptStep> script_cycle(const RecognitionScript& script, int cycle);

}  // namespace localcloud

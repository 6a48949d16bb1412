/*
 * Turns 16-bit samples into timed words through pocketsphinx. A decoder loads its model once in
 * the constructor, then goes through start_utterance(), any number of process() calls and
 * finish(). partial() and finish() both read the library's current segmentation through words(),
 * which drops fillers and converts frame numbers to seconds. in_utterance_ guards the order:
 * outside an utterance, process() does nothing and both readers return an empty list.
 */
#include "recognition/speech_decoder.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace localcloud {
namespace {

// Fillers, silences and sentence marks are not words a listener heard.
bool is_word(const char* token) {
  return token != nullptr && token[0] != '\0' && token[0] != '<' && token[0] != '[' && token[0] != '+';
}

// "read(2)" names the second pronunciation of "read".
std::string plain_word(const char* token) {
  std::string w(token);
  const auto paren = w.find('(');
  return paren == std::string::npos ? w : w.substr(0, paren);
}

}  // namespace

std::atomic<int> SpeechDecoder::live_{0};

struct SpeechDecoder::Handle {
  ps_decoder_t* ps = nullptr;
};

SpeechDecoder::Model SpeechDecoder::Model::english() {
  const std::filesystem::path root = "/usr/share/pocketsphinx/model/en-us";
  return Model{root / "en-us", root / "en-us.lm.bin", root / "cmudict-en-us.dict"};
}

bool SpeechDecoder::Model::installed() const {
  std::error_code ec;
  return std::filesystem::is_directory(acoustic, ec) && std::filesystem::is_regular_file(language, ec) &&
         std::filesystem::is_regular_file(dictionary, ec);
}

SpeechDecoder::SpeechDecoder(const Model& model) : handle_(new Handle) {
  // The library logs to standard error by default, from every decoder; the stand-in prints its own lines.
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  if (!model.installed()) {
    // A constructor that throws gets no destructor call, so handle_, a raw pointer, is freed by
    // hand on both failure paths.
    delete handle_;
    throw std::runtime_error("the speech recognition model is not installed (" + model.acoustic.string() + ")");
  }
  const std::string acoustic = model.acoustic.string();
  const std::string language = model.language.string();
  const std::string dictionary = model.dictionary.string();
  // Silence stays in the features so that frame numbers are audio time from the utterance start.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-lm", language.c_str(), "-dict",
                                 dictionary.c_str(), "-remove_silence", "no", "-bestpath", "yes", nullptr);
  if (config != nullptr) handle_->ps = ps_init(config);
  // ps_init keeps its own reference to the config, so this one is released whether loading
  // succeeded or not.
  if (config != nullptr) cmd_ln_free_r(config);
  if (handle_->ps == nullptr) {
    delete handle_;
    throw std::runtime_error("the speech recognition model could not be loaded");
  }
  ++live_;
}

SpeechDecoder::~SpeechDecoder() {
  if (in_utterance_) ps_end_utt(handle_->ps);
  ps_free(handle_->ps);
  delete handle_;
  --live_;
}

void SpeechDecoder::start_utterance() {
  // The words of an utterance still open are dropped here; a caller who wants them calls finish()
  // first.
  if (in_utterance_) finish();
  // A new stream numbers the utterance's frames from zero.
  ps_start_stream(handle_->ps);
  ps_start_utt(handle_->ps);
  in_utterance_ = true;
}

void SpeechDecoder::process(const std::int16_t* samples, std::size_t count) {
  if (!in_utterance_ || count == 0) return;
  ps_process_raw(handle_->ps, samples, count, FALSE, FALSE);
}

std::vector<DecodedWord> SpeechDecoder::partial() {
  if (!in_utterance_) return {};
  return words(false);
}

std::vector<DecodedWord> SpeechDecoder::finish() {
  if (!in_utterance_) return {};
  // ps_seg_prob gives real posteriors only after the utterance has ended, so this precedes
  // words(true).
  ps_end_utt(handle_->ps);
  in_utterance_ = false;
  return words(true);
}

std::vector<DecodedWord> SpeechDecoder::words(bool with_posteriors) {
  std::vector<DecodedWord> out;
  logmath_t* logmath = ps_get_logmath(handle_->ps);
  // ps_seg_next frees the iterator when it reaches the end; leaving the loop early would need
  // ps_seg_free.
  for (ps_seg_t* seg = ps_seg_iter(handle_->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* token = ps_seg_word(seg);
    if (!is_word(token)) continue;
    int first = 0;
    int last = 0;
    ps_seg_frames(seg, &first, &last);
    DecodedWord w;
    w.word = plain_word(token);
    w.start_s = first * kFrameS;
    // The last frame is inclusive, hence the 1: frames 10 to 19 span 0.10 s to 0.20 s.
    w.end_s = (last + 1) * kFrameS;
    if (with_posteriors) {
      const int32 posterior = ps_seg_prob(seg, nullptr, nullptr, nullptr);
      // The posterior is an integer in the library's log base; logmath_exp makes it a probability
      // and the clamp absorbs rounding.
      w.confidence = std::clamp(logmath_exp(logmath, posterior), 0.0, 1.0);
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace localcloud

// The recognition stand-in in listening mode, over its WebSocket with a real client: it recognises
// what it hears, keeps connections apart, shrugs off sound that is not speech, and frees decoders.
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"
#include "local_cloud.h"
#include "recognition/recognition_tokens.h"
#include "recognition/speech_decoder.h"
#include "tests/support/listen_client.h"
#include "tests/support/spoken_sentences.h"

namespace localcloud {
namespace {

namespace websocket = boost::beast::websocket;
using nlohmann::json;
using testing::Pcm;
using namespace std::chrono_literals;

constexpr const char* kToken = "rt-listen";
using testing::ListenClient;

// `value` falls back to a default when a field is absent, so messages of other kinds count as not
// final instead of throwing.
bool is_final(const json& m) { return m.value("type", "") == "Results" && m.value("is_final", false); }

// Needs a message that has these fields, as indexing a const JSON value doesn't create missing
// ones. Callers therefore check the type first.
const json& words_of(const json& m) { return m["channel"]["alternatives"][0]["words"]; }

// Joins the plain `word` fields rather than `punctuated_word`.
std::string text_of(const json& m) {
  std::string out;
  for (const auto& w : words_of(m)) out += (out.empty() ? "" : " ") + w["word"].get<std::string>();
  return out;
}

// Every final word of the messages, in order.
std::vector<json> final_words(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const auto& m : messages) {
    // Interims are left out because the final covers the same speech again, and its words would be
    // counted twice.
    if (!is_final(m)) continue;
    for (const auto& w : words_of(m)) out.push_back(w);
  }
  return out;
}

std::string joined(const std::vector<json>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w["word"].get<std::string>();
  return out;
}

// Each test runs its own server in listening mode with its own folder, and clients reach it over
// TLS with the token registered here. `SpeechDecoder::live()` is static, so its count belongs to
// the process and not to one server.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves `SetUp` here and the test body doesn't run, but `TearDown` still does, with
    // `cloud_` null.
    if (!SpeechDecoder::Model::english().installed()) GTEST_SKIP() << "the English recognition model is not installed";
    // The random part keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("listen-test-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    LocalCloudOptions options;
    options.pki_dir = dir_ / "pki";
    cloud_ = std::make_unique<LocalCloud>(options);
    // Set before the start, so that even the first connection is served in listening mode.
    cloud_->recognition().set_script(listening_script());
    cloud_->start();
    register_recognition_token(cloud_->state(), kToken);
  }
  void TearDown() override {
    // The server goes first, as its certificates lie in the folder removed next.
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<ListenClient> connect(int rate, int channels, const std::string& extra_query = "") {
    return std::make_unique<ListenClient>(cloud_->recognition().port(), cloud_->pki().ca_cert, kToken, rate, channels,
                                          extra_query);
  }

  // When the speech tools fail, the test is marked failed and gets a clip with no samples but the
  // requested rate and channels, so the caller can go on or stop by itself.
  Pcm speech(const std::string& text, int rate = 48000, int channels = 1) {
    auto pcm = testing::flite_speech(text, dir_, rate, channels);
    EXPECT_TRUE(pcm) << "flite and sox are needed";
    return pcm ? *pcm : Pcm{rate, channels, {}};
  }

  // Polls for up to 5 s (200 times 25 ms), because the server may notice the end of a connection
  // only after the client has returned.
  static bool decoders_back_to(int count) {
    for (int i = 0; i < 200 && SpeechDecoder::live() != count; ++i) std::this_thread::sleep_for(25ms);
    return SpeechDecoder::live() == count;
  }

  std::filesystem::path dir_;
  std::unique_ptr<LocalCloud> cloud_;
};

TEST_F(ListenTest, RecognisesASentenceWithInterimsFirstAndWordTimesOnTheSpeech) {
  const std::string sentence = "Please ask your questions at the end of the meeting.";
  Pcm pcm = speech(sentence, 48000, 2);
  ASSERT_FALSE(pcm.samples.empty());
  // Measures where the sound lies within the clip, as a synthesised clip may have silence at its
  // edges that word times shouldn't include.
  const auto span = testing::sound_span(pcm);
  ASSERT_TRUE(span);
  // Half a second of silence before the speech: word times count from the connection's first sample.
  Pcm sent{pcm.sample_rate, pcm.channels, {}};
  testing::append_silence(sent, 0.5);
  sent.samples.insert(sent.samples.end(), pcm.samples.begin(), pcm.samples.end());
  // No CloseStream is sent in this test, so this silence is what has to bring the final result.
  testing::append_silence(sent, 1.5);

  auto client = connect(48000, 2);
  client->send_audio(sent.samples);
  // Passes over finals without words, which may come for a silent stretch.
  const auto messages = client->read_until([](const json& m) { return is_final(m) && !words_of(m).empty(); });

  ASSERT_FALSE(messages.empty());
  const json& final = messages.back();
  ASSERT_TRUE(is_final(final)) << messages.size() << " messages, last " << final.dump();
  EXPECT_TRUE(final.value("speech_final", false));
  // The sentence has ten words, so a rate below 0.25 allows two wrong ones but not three.
  const double wer = testing::word_error_rate(sentence, text_of(final));
  EXPECT_LT(wer, 0.25) << "heard: " << text_of(final);

  std::size_t interims = 0;
  // The order of the conditions matters: the type is checked before `words_of` reads fields that
  // other messages may lack.
  for (const auto& m : messages)
    interims += m.value("type", "") == "Results" && !m.value("is_final", true) && !words_of(m).empty();
  EXPECT_GE(interims, 2u) << "interim results come while the sentence is spoken, before its final";

  const json& words = words_of(final);
  // The span counts from the start of the clip, so the half second of silence sent ahead of it is
  // added.
  EXPECT_NEAR(words.front()["start"].get<double>(), 0.5 + span->start, 0.15);
  EXPECT_NEAR(words.back()["end"].get<double>(), 0.5 + span->end, 0.15);
  for (const auto& w : words) {
    EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
    EXPECT_GE(w["confidence"].get<double>(), 0.0);
    EXPECT_LE(w["confidence"].get<double>(), 1.0);
  }
  // Asked to punctuate: a capital at the start, a full stop at the end of the phrase.
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(words.front()["punctuated_word"].get<std::string>()[0])));
  EXPECT_EQ(words.back()["punctuated_word"].get<std::string>().back(), '.');
}

TEST_F(ListenTest, TwoConnectionsAtOnceKeepTheirOwnWords) {
  const std::string first = "The weather is cold and the wind is strong today.";
  const std::string second = "My brother plays the piano every evening after dinner.";
  Pcm a = speech(first, 48000, 1);
  // The second voice uses another sample rate, so settings shared between connections would spoil
  // at least one of the two results.
  Pcm b = speech(second, 16000, 1);
  testing::append_silence(a, 1.5);
  testing::append_silence(b, 1.5);
  auto client_a = connect(a.sample_rate, 1);
  auto client_b = connect(b.sample_rate, 1);
  // Both speak at the same time, block by block.
  const std::size_t block_a = 960, block_b = 320;
  // 960 samples at 48000 Hz and 320 at 16000 Hz are both 20 ms, so the two streams advance
  // together. The loop runs until the longer one is sent, and the shorter one just stops.
  for (std::size_t i = 0; i * block_a < a.samples.size() || i * block_b < b.samples.size(); ++i) {
    if (i * block_a < a.samples.size()) client_a->send_block(a.samples, i * block_a, block_a);
    if (i * block_b < b.samples.size()) client_b->send_block(b.samples, i * block_b, block_b);
  }
  client_a->send_text(R"({"type": "CloseStream"})");
  client_b->send_text(R"({"type": "CloseStream"})");
  // The condition is never true, so reading goes on until the server ends the connection and all
  // finals are in.
  const auto heard_a = joined(final_words(client_a->read_until([](const json&) { return false; })));
  const auto heard_b = joined(final_words(client_b->read_until([](const json&) { return false; })));
  EXPECT_EQ(client_a->ended(), websocket::error::closed) << "CloseStream ends the stream with a normal close";
  EXPECT_EQ(client_a->close_code(), 1000);

  EXPECT_LT(testing::word_error_rate(first, heard_a), 0.25) << heard_a;
  EXPECT_LT(testing::word_error_rate(second, heard_b), 0.25) << heard_b;
  // These words occur in only one of the two sentences, so finding one in the other transcript
  // means that audio or results crossed over.
  for (const char* word : {"piano", "brother", "dinner"}) EXPECT_EQ(heard_a.find(word), std::string::npos) << heard_a;
  for (const char* word : {"weather", "wind", "cold"}) EXPECT_EQ(heard_b.find(word), std::string::npos) << heard_b;
}

TEST_F(ListenTest, SoundThatIsNotSpeechGivesNoWords) {
  // With a fixed seed, both noise cases get the same samples on each run.
  std::mt19937 random(7);
  auto samples = [&](double seconds, const std::function<std::int16_t(std::size_t)>& at) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i);
    return out;
  };
  std::normal_distribution<double> hiss(0.0, 6000.0);
  // Covers the full 16-bit range evenly, which makes it far louder than the hiss, whose standard
  // deviation is 6000.
  std::uniform_int_distribution<int> any(-32768, 32767);
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    bool odd_sizes;  // sent in messages cut at odd byte counts
  };
  const std::vector<Case> cases{
      {"silence", samples(3.0, [](std::size_t) { return std::int16_t{0}; }), false},
      {"loud white noise",
       samples(3.0,
               [&](std::size_t) { return static_cast<std::int16_t>(std::clamp(hiss(random), -32768.0, 32767.0)); }),
       false},
      {"random bytes in odd-sized messages",
       samples(3.0, [&](std::size_t) { return static_cast<std::int16_t>(any(random)); }), true},
  };
  for (const auto& c : cases) {
    auto client = connect(16000, 1);
    if (c.odd_sizes) {
      const std::string bytes(reinterpret_cast<const char*>(c.audio.data()), c.audio.size() * 2);
      // The 96000 bytes go out as 149 messages of 641 bytes and a last one of 491. The odd size
      // splits a sample at message boundaries, so the server has to carry the spare byte over.
      for (std::size_t at = 0; at < bytes.size(); at += 641) client->send_bytes(bytes.substr(at, 641));
    } else {
      client->send_audio(c.audio);
    }
    client->send_text(R"({"type": "CloseStream"})");
    const auto messages = client->read_until([](const json&) { return false; });
    EXPECT_EQ(client->ended(), websocket::error::closed) << c.name << ": the stream ends normally";
    for (const auto& m : messages) {
      // Messages of other kinds carry no word list and are skipped; a result may arrive as long as
      // it is empty.
      if (m.value("type", "") == "Results") {
        EXPECT_TRUE(words_of(m).empty()) << c.name << ": " << m.dump();
      }
    }
  }
}

// Goes through three ends in turn: the client closes, the connection drops, the server stops.
// After each the count has to be back at its starting value.
TEST_F(ListenTest, EveryEndOfAConnectionFreesItsDecoder) {
  // Compared with a baseline rather than zero, since the count covers the whole process.
  const int before = SpeechDecoder::live();
  Pcm pcm = speech("Good evening.", 16000, 1);
  {
    auto client = connect(16000, 1);
    client->send_audio(pcm.samples);
    // Waits until the server has taken in over half a second of audio. Without this the close
    // could come before any decoder existed, and the count would match without proving anything.
    ASSERT_TRUE(
        cloud_->recognition().wait_for([](const auto& c) { return !c.empty() && c.back().audio_seconds > 0.5; }, 10s));
    client->close();
  }
  EXPECT_TRUE(decoders_back_to(before)) << "a client's close";
  {
    auto client = connect(16000, 1);
    client->send_audio(pcm.samples);
    // Dropped without a close handshake.
  }
  EXPECT_TRUE(decoders_back_to(before)) << "a dropped connection";
  auto client = connect(16000, 1);
  client->send_audio(pcm.samples);
  // The decoder has to exist before the stop, for the same reason as in the first block.
  for (int i = 0; i < 200 && SpeechDecoder::live() == before; ++i) std::this_thread::sleep_for(25ms);
  cloud_->recognition().stop();
  // Read at once, without polling: `stop()` must have freed the decoder by the time it returns,
  // even though the client is still there.
  EXPECT_EQ(SpeechDecoder::live(), before) << "the server's stop";
}

}  // namespace
}  // namespace localcloud

// The hosted brain stand-in over its real TLS listener.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/http_helpers.h"
#include "hosted/brain_routes.h"
#include "hosted/hosted_engines.h"
#include "hosted/speech_synth.h"
#include "local_cloud.h"

namespace {

using nlohmann::json;

// Drives the brain session routes of a running LocalCloud over TLS: start, transcript events,
// translation, speech and finalize, along with the admin routes that list requests and set
// options. Tests take an id from start_session(), build the route paths from it and send JSON
// through post(), which opens a new connection for each call. Options, faults and engines are set
// in-process through cloud_->state(), and some tests depend on whether that happens before or
// after a session starts. The plain SpeechSynth test calls the synthesizer directly, which gives
// the stream test its expected bytes.
class BrainRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps runs apart, so TearDown can delete the whole directory without
    // touching that of another test.
    dir_ = std::filesystem::temp_directory_path() / ("brain-routes-" + localcloud::random_hex(6));
    localcloud::LocalCloudOptions options;
    options.pki_dir = dir_;
    cloud_ = std::make_unique<localcloud::LocalCloud>(options);
    cloud_->start();
    token_ = cloud_->state().issue_tokens(cloud_->state().demo_user_id()).access_token;
  }

  void TearDown() override {
    cloud_->stop();
    // The cloud is stopped and destroyed before its directory is removed, so nothing is still
    // using the files.
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each call returns a new client and so costs a new TLS handshake; the handshake count test
  // relies on this.
  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", cloud_->https_port());
    c->set_ca_cert_path(cloud_->pki().ca_cert.c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    return c;
  }

  // POSTs `body` with the given token; returns status and parsed body (or the raw text).
  std::pair<int, json> post(const std::string& path, const json& body, const std::string& token) {
    auto c = client();
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    auto res = c->Post(path.c_str(), headers, body.dump(), "application/json");
    // Status 0 is no HTTP status, so a failed connection shows up as a mismatch in the caller
    // instead of a dereferenced empty result.
    if (!res) return {0, json()};
    // The false turns off exceptions: text that is not JSON comes back as a discarded value and is
    // then wrapped as a JSON string.
    json parsed = json::parse(res->body, nullptr, false);
    return {res->status, parsed.is_discarded() ? json(res->body) : parsed};
  }

  std::pair<int, json> post(const std::string& path, const json& body) { return post(path, body, token_); }

  // A body the start route accepts as it stands. The validation test breaks one field of it at a
  // time, so it must stay valid.
  static json start_body() {
    return {{"mode", "broadcast"},
            {"sourceLanguage", "en"},
            {"targetLanguage", "es"},
            {"qualityPreference", "faster"},
            {"platform", "darwin"},
            {"appVersion", "0.3.1"},
            {"audioRuntime", {{"inputSampleRate", 48000}, {"outputSampleRate", 48000}, {"supportsVBCable", true}}}};
  }

  std::string start_session() {
    auto [status, body] = post("/api/brain/session/start", start_body());
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot be used
    // in a function that returns a value. After a failure the id may be empty.
    EXPECT_EQ(status, 200) << body;
    return body.value("sessionId", std::string());
  }

  std::filesystem::path dir_;
  std::unique_ptr<localcloud::LocalCloud> cloud_;
  std::string token_;
};

TEST_F(BrainRoutesTest, EveryEndpointNeedsAValidTokenAndHonoursItsFaultKey) {
  const std::string id = start_session();
  // The first of each pair is the fault key, the second the path it acts on. All but the start
  // route use the one session opened above.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"brain.start", "/api/brain/session/start"},
      {"brain.event", "/api/brain/session/" + id + "/transcript-event"},
      {"brain.translate", "/api/brain/session/" + id + "/translate"},
      {"brain.tts", "/api/brain/session/" + id + "/tts/stream"},
      {"brain.finalize", "/api/brain/session/" + id + "/usage/finalize"},
  };
  for (const auto& [key, path] : endpoints) {
    SCOPED_TRACE(key);
    // Covers a bearer header with nothing after the scheme and one with an unknown token. The
    // empty object is no valid start body either, so a 401 there shows that the token is checked
    // before the body.
    for (const std::string& token : {std::string(), std::string("not-a-token")}) {
      auto [status, body] = post(path, json::object(), token);
      EXPECT_EQ(status, 401);
      EXPECT_EQ(body["error"], "Unauthorized");
    }
    localcloud::Fault fault;
    fault.body = localcloud::FaultBody::json_error;
    fault.status = 418;
    fault.error = "fault for " + key;
    fault.remaining = 1;
    cloud_->state().faults().set(key, fault);
    // The start route would answer 400 to this empty object, so getting 418 shows that the fault
    // takes effect before the body is validated.
    auto [status, body] = post(path, json::object());
    EXPECT_EQ(status, 418);
    EXPECT_EQ(body, (json{{"ok", false}, {"error", "fault for " + key}}));
  }
}

TEST_F(BrainRoutesTest, SessionStartValidatesItsBody) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const std::vector<Case> bad = {
      {"mode missing", [](json& b) { b.erase("mode"); }},
      {"source language empty", [](json& b) { b["sourceLanguage"] = ""; }},
      {"quality unknown", [](json& b) { b["qualityPreference"] = "best"; }},
      {"platform not a string", [](json& b) { b["platform"] = 3; }},
      {"app version missing", [](json& b) { b.erase("appVersion"); }},
      {"audio runtime missing", [](json& b) { b.erase("audioRuntime"); }},
      {"input rate not an integer", [](json& b) { b["audioRuntime"]["inputSampleRate"] = "48000"; }},
      {"output rate zero", [](json& b) { b["audioRuntime"]["outputSampleRate"] = 0; }},
      {"cable flag not boolean", [](json& b) { b["audioRuntime"]["supportsVBCable"] = 1; }},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that one broken field never carries over into the next case.
    json body = start_body();
    c.change(body);
    auto [status, answer] = post("/api/brain/session/start", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["ok"], false);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // rest of the message is left free.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Invalid request: ", 0), 0u);
  }
  auto [status, answer] = post("/api/brain/session/start", start_body());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(answer["sessionId"].get<std::string>().empty());
  // Well-formed JSON that is not an object is refused as well.
  EXPECT_EQ(post("/api/brain/session/start", json::array()).first, 400);
}

json word(const std::string& text, double start, double end, bool is_final = true) {
  // Times are in seconds on the same clock as the event's audioClock. Words are final unless the
  // caller says otherwise.
  return {{"text", text}, {"start", start}, {"end", end}, {"isFinal", is_final}};
}

// Builds an event whose text and final flag follow from its words: the texts are joined with
// single spaces, and isFinal holds only if each word is final. "How" final with "are" interim
// gives "How are" and false. An empty list would give empty text and true.
json event_of(const std::vector<json>& word_list, double clock) {
  const json words = word_list;
  std::string text;
  bool all_final = true;
  for (const auto& w : words) {
    text += (text.empty() ? "" : " ") + w["text"].get<std::string>();
    all_final = all_final && w["isFinal"].get<bool>();
  }
  return {{"eventId", "brt-1"},  {"mode", "broadcast"},     {"transcriptText", text}, {"isFinal", all_final},
          {"audioClock", clock}, {"localDecision", "wait"}, {"words", words}};
}

TEST_F(BrainRoutesTest, DecisionPolicyCommitsSentencesAndPauses) {
  // The steps share one session and depend on their order, because it remembers which words were
  // committed and unit ids count up.
  const std::string path = "/api/brain/session/" + start_session() + "/transcript-event";
  struct Step {
    const char* name;
    json event;
    std::string unit;  // "" = wait
    std::string text;
  };
  // The clock decides about pauses. In the pause step "are" ends at 1.5 and the clock reads 2.2,
  // so 0.7 s of silence commits "How are". In the second step the last word ends at 0.8 with the
  // clock at 0.8, so there is no pause and the event waits. The last step commits "you?" alone,
  // since the two words before it already went out as u-2.
  const std::vector<Step> steps = {
      {"interim words wait", event_of({word("Hello", 0.1, 0.4, false)}, 0.4), "", ""},
      {"final words without an end wait", event_of({word("Hello", 0.1, 0.4), word("there", 0.5, 0.8)}, 0.8), "", ""},
      {"a sentence end commits", event_of({word("Hello", 0.1, 0.4), word("there.", 0.5, 0.9)}, 0.9), "u-1",
       "Hello there."},
      {"words already committed are not committed again",
       event_of({word("Hello", 0.1, 0.4), word("there.", 0.5, 0.9)}, 0.9), "", ""},
      {"a mixed snapshot waits", event_of({word("How", 1.0, 1.2), word("are", 1.3, 1.5, false)}, 1.5), "", ""},
      {"final words followed by a pause commit", event_of({word("How", 1.0, 1.2), word("are", 1.3, 1.5)}, 2.2), "u-2",
       "How are"},
      {"only the new words of a longer event count",
       event_of({word("How", 1.0, 1.2), word("are", 1.3, 1.5), word("you?", 2.3, 2.6)}, 2.6), "u-3", "you?"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto [status, answer] = post(path, step.event);
    ASSERT_EQ(status, 200) << answer;
    const json& d = answer["decision"];
    if (step.unit.empty()) {
      // Compares the whole object, so a wait must not carry a unit id or text.
      EXPECT_EQ(d, (json{{"type", "wait"}}));
    } else {
      EXPECT_EQ(d, (json{{"type", "commit_translation_unit"}, {"unitId", step.unit}, {"text", step.text}}));
    }
  }
  // Events of the test path carry no timing: the text alone decides.
  const json untimed = {{"eventId", "evt_1"},
                        {"mode", "listen"},
                        {"transcriptText", "Good morning!"},
                        {"isFinal", true},
                        {"audioClock", 12.5},
                        {"localDecision", "wait"},
                        {"words", {{{"text", "Good"}, {"isFinal", true}}, {{"text", "morning!"}, {"isFinal", true}}}}};
  EXPECT_EQ(post(path, untimed).second["decision"]["unitId"], "u-4");
  // A client renews its session mid-stream and keeps its memory of unit ids: the numbering goes on.
  const std::string renewed = "/api/brain/session/" + start_session() + "/transcript-event";
  // The word starts at 0.1, earlier than words the first session already committed, and is still
  // accepted: the numbering is carried over but the position in the audio is not.
  EXPECT_EQ(post(renewed, event_of({word("Next.", 0.1, 0.4)}, 0.4)).second["decision"]["unitId"], "u-5");
  // In turn: text that is a number, a final flag that is a string, and a word without its text.
  for (const auto& broken : {json{{"transcriptText", 1}, {"isFinal", true}, {"words", json::array()}},
                             json{{"transcriptText", "a"}, {"isFinal", "yes"}, {"words", json::array()}},
                             json{{"transcriptText", "a"}, {"isFinal", true}, {"words", {{{"start", 1}}}}}}) {
    EXPECT_EQ(post(path, broken).first, 400) << broken;
  }
}

TEST_F(BrainRoutesTest, ClauseCommitsAreChosenWhenASessionStarts) {
  std::vector<json> clause;
  double t = 0.0;
  // Eight interim words, each 0.3 s long and 0.33 s apart. The last ends at 2.61 and the clock
  // stands at 2.64, so neither final words nor a pause can cause a commit; only the comma is left.
  for (const char* w : {"Before", "we", "move", "on", "to", "the", "next", "point,"}) {
    clause.push_back(word(w, t, t + 0.3, false));
    t += 0.33;
  }
  const json event = event_of(clause, t);
  localcloud::BrainStandInOptions options;
  options.clause_commits = true;
  localcloud::set_brain_options(cloud_->state(), options);
  const std::string with_clauses = "/api/brain/session/" + start_session() + "/transcript-event";
  // Reset before any event is sent. The first session must still commit at the clause, which shows
  // that it kept the options it was started with.
  localcloud::set_brain_options(cloud_->state(), {});
  const std::string without = "/api/brain/session/" + start_session() + "/transcript-event";

  EXPECT_EQ(post(with_clauses, event).second["decision"]["text"], "Before we move on to the next point,");
  EXPECT_EQ(post(without, event).second["decision"], (json{{"type", "wait"}}));
}

TEST_F(BrainRoutesTest, SessionsBelongToTheirUserAndCloseOnce) {
  const std::string id = start_session();
  const std::string base = "/api/brain/session/" + id;
  auto [status, answer] = post(base + "/translate", {{"text", "hello"}, {"targetLanguage", "de"}});
  EXPECT_EQ(status, 200);
  // Without engines installed the translation is the text itself behind a tag with the target
  // language, which makes it predictable.
  EXPECT_EQ(answer, (json{{"ok", true}, {"translatedText", "[de] hello"}}));
  EXPECT_EQ(post(base + "/translate", {{"targetLanguage", "de"}}).first, 400);
  EXPECT_EQ(post("/api/brain/session/brs-unknown/translate", {{"text", "x"}, {"targetLanguage", "de"}}).first, 404);

  const auto other = cloud_->state().add_user("other@tolkaris.test", "pw-other-1");
  const std::string other_token = cloud_->state().issue_tokens(other.id).access_token;
  // Another user's valid token gets the same 404 as an unknown id, not a 403.
  EXPECT_EQ(post(base + "/translate", {{"text", "x"}, {"targetLanguage", "de"}}, other_token).first, 404);

  auto [closed, usage] = post(base + "/usage/finalize", json::object());
  EXPECT_EQ(closed, 200);
  // Of the four translate requests so far one was answered; the 400 and the two 404s do not count.
  EXPECT_EQ(usage["usage"]["translations"], 1);
  // A closed session stays known to its owner: further calls get 409 rather than the 404 of an
  // unknown id.
  EXPECT_EQ(post(base + "/usage/finalize", json::object()).first, 409);
  EXPECT_EQ(post(base + "/translate", {{"text", "x"}, {"targetLanguage", "de"}}).first, 409);
  // The instance's own count takes only the answered translation, like the session's usage.
  EXPECT_EQ(localcloud::brain_translations(cloud_->state()), 1);
  EXPECT_EQ(localcloud::brain_sessions_started(cloud_->state()), 1);
}

TEST_F(BrainRoutesTest, SpeechStreamIsTheSynthesizedPcm) {
  localcloud::BrainStandInOptions options;
  options.tts_speed = 0;
  // "hola" makes 9600 samples of 4 bytes, 38400 bytes in all, so the body spans 38 full chunks and
  // a last one of 400 bytes. The comparison below therefore also covers joining the chunks and the
  // short end.
  options.tts_chunk_bytes = 1000;
  localcloud::set_brain_options(cloud_->state(), options);
  const std::string id = start_session();
  auto c = client();
  auto res = c->Post(
      ("/api/brain/session/" + id + "/tts/stream").c_str(), {{"Authorization", "Bearer " + token_}},
      json{{"text", "hola"}, {"targetLanguage", "es"}, {"mode", "listen"}, {"voicePreference", "personal"}}.dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The body is bare PCM without a header of its own, so the client learns the sample rate from
  // here.
  EXPECT_EQ(res->get_header_value("X-Sample-Rate"), "24000");
  EXPECT_EQ(res->body, localcloud::speech_pcm_bytes("hola"));
}

TEST(SpeechSynth, IsDeterministicAndGrowsWithTheText) {
  const auto a = localcloud::synthesize_speech("hola");
  EXPECT_EQ(a, localcloud::synthesize_speech("hola"));
  EXPECT_EQ(a.size(), localcloud::speech_sample_count("hola"));
  // 0.2 s plus 0.05 s per character: "hola" lasts 0.4 s, or 9600 samples at 24000 Hz. lround is
  // there because 0.05 has no exact binary value and truncation could lose a sample.
  EXPECT_EQ(a.size(), static_cast<std::size_t>(std::lround((0.2 + 4 * 0.05) * 24000)));
  EXPECT_LT(a.size(), localcloud::synthesize_speech("hola mundo").size());
  // Both words have four letters and so the same length; the samples themselves must depend on the
  // characters.
  EXPECT_NE(a, localcloud::synthesize_speech("hole"));
  float peak = 0;
  for (float s : a) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.4f);
  EXPECT_LE(peak, 0.5f);
  EXPECT_EQ(a.front(), 0.0f);
  // By the formula 5000 characters would last 250.2 s, but the length is capped at 30 s, or 720000
  // samples.
  EXPECT_EQ(localcloud::synthesize_speech(std::string(5000, 'x')).size(), 30u * 24000u);

  const std::string bytes = localcloud::speech_pcm_bytes("hola");
  ASSERT_EQ(bytes.size(), a.size() * 4);
  // Steps through the 9600 samples by 997, which checks ten of them spread from start to end.
  for (std::size_t i = 0; i < a.size(); i += 997) {
    // Puts the float back together from its low byte up, so the check holds on a host of either
    // byte order. The cast to unsigned char keeps bytes above 0x7F from being sign-extended into
    // the higher bits.
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k)
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + k])) << (8 * k);
    float value;
    std::memcpy(&value, &bits, 4);
    // Exact equality is right here, because the bits are copied and never recomputed.
    EXPECT_EQ(value, a[i]);
  }
}

TEST_F(BrainRoutesTest, RecordsRequestsWithoutTokensAndCountsHandshakes) {
  const long before = localcloud::tls_handshakes(cloud_->state());
  const std::string id = start_session();
  post("/api/brain/session/" + id + "/translate", {{"text", "hi"}, {"targetLanguage", "es"}});
  // One handshake for the start and one for the translation, as each post() uses its own client.
  // Taking the difference leaves out whatever was counted before.
  EXPECT_EQ(localcloud::tls_handshakes(cloud_->state()) - before, 2);

  auto c = client();
  // The filter takes the same key that names the endpoint's faults, so the session start recorded
  // above is not listed.
  auto res = c->Get("/__admin/brain/requests?endpoint=brain.translate");
  ASSERT_TRUE(res);
  const json listed = json::parse(res->body);
  ASSERT_EQ(listed["requests"].size(), 1u);
  const json& r = listed["requests"][0];
  EXPECT_EQ(r["sessionId"], id);
  EXPECT_EQ(r["body"], (json{{"text", "hi"}, {"targetLanguage", "es"}}));
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer <redacted>");
  EXPECT_EQ(r["tokenPresent"], true);
  // Searches the entire answer, so the token must not turn up in some other field either.
  EXPECT_EQ(res->body.find(token_), std::string::npos);

  res = c->Post("/__admin/brain/options",
                R"({"ttsSpeed":4,"ttsChunkBytes":2048,"decisionDelayMs":150,"translationDelayMs":-5})",
                "application/json");
  ASSERT_TRUE(res);
  const auto options = localcloud::brain_options(cloud_->state());
  EXPECT_EQ(options.tts_speed, 4.0);
  EXPECT_EQ(options.tts_chunk_bytes, 2048u);
  EXPECT_EQ(options.decision_delay, std::chrono::milliseconds(150));
  EXPECT_EQ(options.translation_delay, std::chrono::milliseconds(0)) << "a negative service time means none";
  // The posted body does not mention this option, so it keeps its zero.
  EXPECT_EQ(options.speech_first_bytes_delay, std::chrono::milliseconds(0));
  EXPECT_EQ(c->Delete("/__admin/brain/requests")->status, 200);
  EXPECT_TRUE(localcloud::brain_requests(cloud_->state()).empty());
}

// A WAV of a voice-like signal at `hz`, as a user's uploaded voice sample.
std::string voice_sample_wav(double hz) {
  // One second of mono 16-bit audio: 16000 samples, 32000 bytes of data.
  const int rate = 16000;
  std::string data;
  for (int i = 0; i < rate; ++i) {
    double v = 0.0;
    // Five harmonics, each weaker in proportion to its number. Their sum stays below 1 + 1/2 + 1/3
    // + 1/4 + 1/5, about 2.28, so times 6000 it stays under 13700 and fits in 16 bits.
    for (int h = 1; h <= 5; ++h) v += std::sin(2.0 * M_PI * hz * h * i / rate) / h;
    // Goes through the signed type first to keep negative samples, then to unsigned so that the
    // shift below yields the plain high byte.
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 6000));
    data.push_back(static_cast<char>(s & 0xFF));
    data.push_back(static_cast<char>(s >> 8));
  }
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
  };
  // The RIFF size leaves out its own first 8 bytes: 36 of remaining header plus 32000 of data
  // gives 32036. The byte rate is twice the sample rate, for two bytes per sample. The short
  // binary pieces need their explicit length because they contain zero bytes.
  return "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) +
         std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) + std::string("\x02\x00\x10\x00", 4) +
         "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
}

TEST_F(BrainRoutesTest, WithEnginesTranslationAndSpeechAreRealAndAMissingPairFallsBackToTheTaggedText) {
  // Installed before the session starts; from here on translation goes to an engine where one has
  // the language pair.
  localcloud::use_hosted_engines(cloud_->state(),
                                 {std::make_shared<localcloud::TranslationEngine>(),
                                  std::make_shared<localcloud::SpeechEngine>(localcloud::kSpeechSampleRate)});
  const std::string id = start_session();
  auto translate = [&](const char* target) {
    return post("/api/brain/session/" + id + "/translate",
                {{"sourceLanguage", "English"}, {"targetLanguage", target}, {"text", "Good morning everyone."}});
  };
  const auto [status, spanish] = translate("Spanish");
  EXPECT_EQ(status, 200);
  // Looks only for the greeting, so the engine is free in how it renders the rest of the sentence.
  EXPECT_NE(spanish["translatedText"].get<std::string>().find("Buenos días"), std::string::npos) << spanish;
  // No engine has this pair, so the tagged text comes back, with the language name just as the
  // request gave it.
  EXPECT_EQ(translate("Klingon").second["translatedText"], "[Klingon] Good morning everyone.");

  // The user's voice sample sets the pitch the speech is spoken in.
  auto c = client();
  const httplib::MultipartFormDataItems form = {{"audio", voice_sample_wav(220.0), "voice.wav", "audio/wav"}};
  auto upload = c->Post("/api/custom-voice", httplib::Headers{{"Authorization", "Bearer " + token_}}, form);
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->status, 200) << upload->body;
  // Replaces the options as a whole: a field not named here goes back to its default.
  localcloud::set_brain_options(cloud_->state(), {.tts_chunk_bytes = 9600, .tts_speed = 0.0, .pause_gap_s = 0.6});
  auto speech = c->Post(("/api/brain/session/" + id + "/tts/stream").c_str(),
                        httplib::Headers{{"Authorization", "Bearer " + token_}},
                        json{{"text", "Buenos días a todos."}, {"targetLanguage", "es"}}.dump(), "application/json");
  ASSERT_TRUE(speech);
  EXPECT_EQ(speech->get_header_value("X-Speech-Engine"), "espeak-ng");

  const auto records = localcloud::engine_records(cloud_->state());
  // Two translations and one speech, in the order they were requested; the fallback is recorded
  // too, while the voice upload adds nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["engine"], "apertium:eng-spa");
  EXPECT_EQ(records[1]["engine"], "tagged");
  EXPECT_EQ(records[2]["voice"], "es+f3");
  // The pitch is measured from the uploaded sample, so a small error is allowed: 215 to 225 Hz
  // passes.
  EXPECT_NEAR(records[2]["pitchHz"].get<double>(), 220.0, 5.0);
  // Four bytes per sample, as in the stream without engines.
  EXPECT_EQ(speech->body.size(), records[2]["samples"].get<std::size_t>() * 4);
}

}  // namespace

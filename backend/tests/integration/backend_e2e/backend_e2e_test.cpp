// The backend program end to end, through its HTTP API only: the real tolkaris-api-brain, the
// local stand-ins of the hosted and recognition services, and the headless audio rig.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/state/audio_devices.h"
#include "hosted/account_routes.h"
#include "hosted/hosted_engines.h"
#include "hosted/translation_engine.h"
#include "recognition/speech_decoder.h"
#include "support/audio_rig.h"
#include "support/backend_process.h"
#include "support/local_cloud_fixture.h"
#include "tests/support/spoken_sentences.h"

namespace tolkaris::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A running session's status without its playback figures, which must be there and sane.
json without_playback(json status) {
  // The status comes in by value, so erasing keys leaves the caller's live state whole. On this
  // non-const object `[]` adds a null for a missing key, so a missing figure fails the integer
  // check too.
  EXPECT_TRUE(status["behindMs"].is_number_integer()) << status;
  EXPECT_GE(status.value("behindMs", -1), 0);
  // The two defaults lie outside the allowed range of 1.0 to 1.25, so a missing rate fails: 0.0
  // breaks the lower bound here and 9.0 the upper bound on the next line.
  EXPECT_GE(status.value("playbackRate", 0.0), 1.0);
  EXPECT_LE(status.value("playbackRate", 9.0), 1.25);
  // Both figures change from poll to poll. With them gone, callers can compare the rest of the
  // status with an exact object.
  status.erase("behindMs");
  status.erase("playbackRate");
  return status;
}

// Speaks three sentences into `speech.wav` with espeak-ng, which must be installed. A failed
// command is recorded as a test failure, but the path is still returned and the test goes on.
std::filesystem::path speech_wav(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() +
                          "' 'Good morning everyone. Today we look at the results. Please ask your questions.'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return wav;
}

// Loudest sample by absolute value: {-1200, 300} gives 1200, and no samples give 0. Widening to
// int first lets -32768 become 32768, which 16 bits can't hold.
int peak(const std::vector<std::int16_t>& samples) {
  int p = 0;
  for (auto s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

// Runs one backend process against a local cloud and the shared audio rig. `SetUp` makes only the
// cloud; a test first scripts the cloud or changes its users as it needs, then calls
// `start_backend`, which also sets the client and token that `get`, `post` and the other helpers
// rely on.
class BackendE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AudioRig::shared(); }

  void SetUp() override { cloud_ = std::make_unique<LocalCloudInstance>(); }

  // The backend goes first because its environment points at the cloud's services, which must stay
  // up while it shuts down.
  void TearDown() override {
    backend_.reset();
    cloud_.reset();
  }

  // Starts the backend as a user gets it, with the stand-ins' CA as its trust store.
  void start_backend(std::map<std::string, std::string> extra = {}) {
    auto env = cloud_->backend_environment();
    // Entries in `extra` win over the cloud's own, which is how a test can point HOSTED_API_URL at
    // another port.
    for (auto& [k, v] : extra) env[k] = v;
    backend_ = std::make_unique<BackendProcess>(env, dir_.path());
    // A fatal failure here returns only from this helper, leaving `client_` and `token_` unset for
    // this start. Tests therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(backend_->wait_healthy()) << backend_->process().output();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
    // A reply that stalls for 30 s fails the request, which `get` and `post` then report as a test
    // failure.
    client_->set_read_timeout(30, 0);
    token_ = cloud_->access_token();
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // Gives null when no response came and a discarded value when the body isn't JSON, since parsing
  // is told not to throw. The HTTP status isn't looked at; `post` returns it.
  json get(const std::string& path) {
    auto r = client_->Get(path.c_str(), auth());
    EXPECT_TRUE(r) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  std::pair<int, json> post(const std::string& path, const std::string& body = "") {
    auto r = client_->Post(path.c_str(), auth(), body, "application/json");
    EXPECT_TRUE(r) << path;
    // Status 0 is no HTTP status, so a caller comparing with 200 or an error code fails as well.
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // Finds the id by exact name in the backend's current listing, where `list` is "speakers" or
  // "microphones". Ids are looked up at run time so that tests don't depend on the numbers given
  // to the rig's devices.
  int device_id(const std::string& list, const std::string& name) {
    const json listing = get("/api/audio/devices");
    for (const auto& d : listing[list]) {
      if (d["name"] == name) return d["id"];
    }
    ADD_FAILURE() << "no device " << name << " in " << listing.dump();
    return -1;
  }

  // Polls the live state every 650 ms after the previous poll until `done` holds or time runs out.
  json poll_live_state(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 40s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json live;
    while (std::chrono::steady_clock::now() < deadline) {
      live = get("/api/session/live-state");
      // A failed request gives null and an unreadable body a discarded value. Neither is an
      // object, so polling ends at once with the backend's output instead of waiting out the
      // limit.
      if (!live.is_object()) {
        ADD_FAILURE() << "the backend stopped answering:\n" << backend_->process().output();
        return json::object();
      }
      if (done(live)) break;
      std::this_thread::sleep_for(650ms);
    }
    // Running out of time is no failure here. The last state read is returned, and the caller's
    // own expectations show what is missing from it.
    return live;
  }

  // A spoken entry alone doesn't count. Waiting for a translated one gives
  // `expect_log_well_formed` the pair of entries it needs.
  static bool has_translation(const json& live) {
    for (const auto& e : live["translationLog"]) {
      if (e["type"] == "translated") return true;
    }
    return false;
  }

  void expect_log_well_formed(const json& log) {
    // An id joins the entry's type, its place in the log and thirteen digits, as in
    // translated-2-1234567890123. The first two groups are checked against the entry below.
    const std::regex id(R"((spoken|translated)-(\d+)-(\d{13}))");
    const std::regex timestamp(R"(\d{2,}:\d{2})");
    // Fatal, because the next lines read entries 0 and 1.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["type"], "spoken");
    EXPECT_EQ(log[1]["type"], "translated");
    for (std::size_t i = 0; i < log.size(); ++i) {
      // The match results point into the string they were made from, so the id needs a named
      // variable that outlives the checks on `m`.
      const std::string entry_id = log[i]["id"];
      std::smatch m;
      ASSERT_TRUE(std::regex_match(entry_id, m, id)) << entry_id;
      EXPECT_EQ(m[1], log[i]["type"].get<std::string>());
      // Numbers start at 1 and rise by one across both types: the entry at index 1 must carry 2. A
      // log that had lost its first entry would fail here.
      EXPECT_EQ(std::stoul(m[2]), i + 1);
      EXPECT_TRUE(std::regex_match(log[i]["timestamp"].get<std::string>(), timestamp)) << log[i]["timestamp"];
      EXPECT_FALSE(log[i]["text"].get<std::string>().empty());
    }
  }

  // Declared first and so destroyed last: the directory given to the backend, which also takes the
  // generated speech files, outlasts the members below.
  TempDir dir_;
  std::unique_ptr<LocalCloudInstance> cloud_;
  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

TEST_F(BackendE2E, ListenSessionLogsTranslationsAndSpeaksOnHeadphones) {
  ASSERT_NO_FATAL_FAILURE(start_backend());
  const int headphones = device_id("speakers", "Headphones");
  const int microphone = device_id("microphones", AudioRig::kMicrophoneName);
  {
    auto r =
        client_->Patch("/api/audio/devices", auth(),
                       json{{"inputDeviceId", microphone}, {"outputDeviceId", headphones}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["audioDevices"]["listenOutput"]["name"], "Headphones");
  }
  // Both recorders start before the session, so early speech isn't missed. The speakers are
  // recorded as well, to show that the chosen output is the only one of the two that gets sound.
  AudioRig::Recorder headphones_rec(AudioRig::shared(), "headphones", 24000, 2);
  AudioRig::Recorder speakers_rec(AudioRig::shared(), "speakers", 24000, 2);

  auto [status, answer] = post("/api/session/test/start");
  ASSERT_EQ(status, 200) << answer.dump() << backend_->process().output();
  EXPECT_EQ(answer["mode"], "testing");
  EXPECT_EQ(answer["state"]["previewState"], "testing");
  EXPECT_EQ(answer["state"]["screen"], "main");
  EXPECT_EQ(answer["state"]["settings"]["outputDeviceId"], headphones);

  // Speech starts only once the start request has been answered, so the first sentence isn't spent
  // before the session runs.
  auto feed = AudioRig::shared().start_microphone_feed(speech_wav(dir_.path()));
  const json live = poll_live_state(has_translation);
  // The comparison is exact, so an extra key such as "reconnecting" would fail it too.
  EXPECT_EQ(without_playback(live["sessionStatus"]),
            (json{{"running", true}, {"ready", true}, {"mode", "testing"}, {"error", nullptr}, {"warning", nullptr}}));
  expect_log_well_formed(live["translationLog"]);
  EXPECT_EQ(get("/api/app-state")["previewState"], "testing");
  // Let the first translation's speech play out before the recording ends.
  std::this_thread::sleep_for(3s);

  auto [stop_status, stopped] = post("/api/session/stop");
  EXPECT_EQ(stop_status, 200);
  EXPECT_EQ(stopped["state"]["sessionStatus"],
            (json{{"running", false}, {"ready", false}, {"mode", nullptr}, {"error", nullptr}, {"warning", nullptr}}));
  EXPECT_EQ(stopped["state"]["translationLog"], json::array());
  EXPECT_EQ(get("/api/session/live-state")["translationLog"], json::array());
  // The ended session's whole log stays exportable, its translations timed as subtitles.
  const auto subtitles = client_->Get("/api/session/transcript?format=srt", auth());
  ASSERT_TRUE(subtitles);
  EXPECT_EQ(subtitles->status, 200);
  // Uses the copy polled before the stop, because the live log is empty by now. Spoken and
  // translated texts must both appear in the subtitles.
  for (const auto& entry : live["translationLog"]) {
    EXPECT_NE(subtitles->body.find(entry["text"].get<std::string>()), std::string::npos) << subtitles->body;
  }
  // `rfind` with position 0 matches only at the start of the body, so this checks that the first
  // subtitle is numbered 1.
  EXPECT_EQ(subtitles->body.rfind("1\n", 0), 0u) << subtitles->body;
  // Samples reach 32768 at most, so 1000 is about 3% of full scale, well above the limit of 100
  // that counts as silence for the speakers.
  EXPECT_GT(peak(headphones_rec.finish()), 1000) << "translated speech on the headphones";
  EXPECT_LT(peak(speakers_rec.finish()), 100) << "nothing on the speakers";
  EXPECT_FALSE(cloud_->brain_requests("brain.finalize").empty()) << "the hosted session was closed";
}

TEST_F(BackendE2E, RecognitionDropShowsReconnectingThenTheLogGoesOnWithEachDelay) {
  // The first connection breaks half a second in and the service stays away for three seconds.
  cloud_->cloud().recognition().queue_scripts({localcloud::RecognitionScript{
      {{0.5, localcloud::StepAction::close_error, {}, "restarting", 1011, 3.0}}, 0.0, {}}});
  ASSERT_NO_FATAL_FAILURE(start_backend());
  auto [status, answer] = post("/api/session/test/start");
  ASSERT_EQ(status, 200) << answer.dump() << backend_->process().output();
  // With polls about 650 ms apart and the service away for 3 s, some four polls fall within the
  // outage, so the reconnecting state isn't easily missed.
  const json away =
      poll_live_state([](const json& live) { return live["sessionStatus"].value("reconnecting", false); }, 10s);
  EXPECT_EQ(without_playback(away["sessionStatus"]), (json{{"running", true},
                                                           {"ready", true},
                                                           {"mode", "testing"},
                                                           {"error", nullptr},
                                                           {"warning", nullptr},
                                                           {"reconnecting", true}}));

  // The speech is held back until the drop has been seen, so the translations checked below come
  // from after the break.
  auto feed = AudioRig::shared().start_microphone_feed(speech_wav(dir_.path()));
  // The "reconnecting" key must be gone, not merely false, and at least one entry must already
  // carry its delay.
  const json live = poll_live_state([](const json& l) {
    return !l["sessionStatus"].contains("reconnecting") &&
           std::any_of(l["translationLog"].begin(), l["translationLog"].end(),
                       [](const json& e) { return e.contains("latencyMs"); });
  });
  EXPECT_EQ(without_playback(live["sessionStatus"]),
            (json{{"running", true}, {"ready", true}, {"mode", "testing"}, {"error", nullptr}, {"warning", nullptr}}));
  expect_log_well_formed(live["translationLog"]);
  // Read again keeping the order of keys as sent.
  const auto raw = client_->Get("/api/session/translation-log", auth());
  ASSERT_TRUE(raw);
  // Held in a variable: a range over a member of a temporary would outlive the temporary.
  const auto ordered = nlohmann::ordered_json::parse(raw->body);
  for (const auto& e : ordered["translationLog"]) {
    // Entries may lack a delay, spoken ones among them. Those that have one must be translations,
    // with the delay as the last key.
    if (!e.contains("latencyMs")) continue;
    EXPECT_EQ(e["type"], "translated");
    EXPECT_TRUE(e["latencyMs"].is_number_integer() && e["latencyMs"].get<long>() >= 0) << e.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "timestamp", "text", "latencyMs"}));
  }
  post("/api/session/stop");
  const std::string out = backend_->process().output();
  EXPECT_NE(out.find("BRAIN DEEPGRAM DROP cause=recognition connection closed with code 1011: restarting"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("BRAIN DEEPGRAM RECONNECTED"), std::string::npos);
  // One start in all: recognition reconnected within the same hosted session instead of opening a
  // second one.
  EXPECT_EQ(cloud_->brain_requests("brain.start").size(), 1u);
}

TEST_F(BackendE2E, EnglishSpokenIntoTheMicrophoneIsRecognisedAndHeardInSpanish) {
  auto translator = std::make_shared<localcloud::TranslationEngine>();
  // Real recognition and translation need an installed model and language pair; a machine without
  // them skips the test rather than failing it.
  if (!localcloud::SpeechDecoder::Model::english().installed() || !translator->pair_for("English", "Spanish")) {
    GTEST_SKIP() << "needs the English recognition model and the English -> Spanish translator";
  }
  cloud_->cloud().recognition().set_script(localcloud::listening_script());
  // The engines are put in place before the backend starts, so its first session already uses
  // them.
  localcloud::use_hosted_engines(cloud_->state(), {translator, nullptr});
  ASSERT_NO_FATAL_FAILURE(start_backend());

  // Spanish is picked from the options the settings screen gets.
  std::string spanish;
  const json options = get("/api/app-state")["settingsOptions"];
  for (const auto& o : options["languages"]) {
    if (o["label"] == "Spanish") spanish = o["value"];
  }
  ASSERT_FALSE(spanish.empty()) << "Spanish is offered: " << options.dump();
  ASSERT_TRUE(client_->Patch("/api/settings", auth(), json{{"fromLanguage", "en"}, {"toLanguage", spanish}}.dump(),
                             "application/json"));
  ASSERT_TRUE(client_->Patch("/api/audio/devices", auth(),
                             json{{"inputDeviceId", device_id("microphones", AudioRig::kMicrophoneName)},
                                  {"outputDeviceId", device_id("speakers", "Headphones")}}
                                 .dump(),
                             "application/json"));
  AudioRig::Recorder headphones_rec(AudioRig::shared(), "headphones", 24000, 2);
  auto [status, answer] = post("/api/session/test/start");
  ASSERT_EQ(status, 200) << answer.dump() << backend_->process().output();

  // The same text is spoken by flite and later used as the reference for the word error rate.
  const std::string sentence = "Thank you very much for your help today.";
  const auto wav = dir_.path() / "sentence.wav";
  const std::string cmd = "flite -voice slt -t '" + sentence + "' -o '" + wav.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "flite speaks the English";
  // The sentence alone, then silence that ends it for recognition.
  auto feed = AudioRig::shared().start_microphone_feed(wav);
  const json live = poll_live_state(has_translation);
  std::string said;
  std::string translated;
  for (const auto& e : live["translationLog"]) {
    (e["type"] == "spoken" ? said : translated) += e["text"].get<std::string>() + " ";
  }
  // The sentence has eight words, so one wrong word (1/8 = 0.125) passes and two (2/8 = 0.25)
  // fail.
  EXPECT_LT(localcloud::testing::word_error_rate(sentence, said), 0.25) << "recognised: " << said;
  std::this_thread::sleep_for(3s);
  post("/api/session/stop");

  bool in_spanish = false;
  // The engine records show which pair did the translating, which the text alone couldn't prove.
  // One matching record is enough.
  for (const auto& r : localcloud::engine_records(cloud_->state())) {
    in_spanish = in_spanish || (r["kind"] == "translation" && r["engine"] == "apertium:eng-spa");
  }
  EXPECT_TRUE(in_spanish) << "translated by the English -> Spanish pair: " << translated;
  EXPECT_NE(translated.find("gracias"), std::string::npos) << translated;
  EXPECT_GT(peak(headphones_rec.finish()), 1000) << "the translation was heard on the headphones";
}

TEST_F(BackendE2E, BroadcastSessionIsHeardOnTheVirtualMicrophonesSource) {
  ASSERT_NO_FATAL_FAILURE(start_backend());
  // Recorded where a meeting app records: the virtual microphone's source, not the sink's monitor.
  AudioRig::Recorder cable_rec(AudioRig::shared(), AudioRig::kVirtualMicrophoneSource, 24000, 2, true);
  auto [status, answer] = post("/api/session/broadcast/start");
  ASSERT_EQ(status, 200) << answer.dump() << backend_->process().output();
  EXPECT_EQ(answer["state"]["previewState"], "broadcasting");
  // The session resolves the cable on its own copy of the settings; the shared record keeps the user's choice.
  EXPECT_EQ(answer["state"]["audioDevices"]["broadcastOutput"]["id"],
            device_id("speakers", AudioRig::kVirtualMicrophoneName));
  EXPECT_EQ(answer["state"]["settings"]["outputDeviceId"], nullptr);
  auto feed = AudioRig::shared().start_microphone_feed(speech_wav(dir_.path()));
  const json live = poll_live_state(has_translation);
  EXPECT_EQ(live["sessionStatus"]["mode"], "broadcasting");
  expect_log_well_formed(live["translationLog"]);
  // The log entry can arrive before its speech has finished playing, so the session is left
  // running for 3 s before the stop.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(post("/api/session/stop").first, 200);
  EXPECT_GT(peak(cable_rec.finish()), 1000) << "translated speech on the virtual microphone";
}

TEST_F(BackendE2E, ASecondStartReplacesTheFirstSession) {
  ASSERT_NO_FATAL_FAILURE(start_backend());
  ASSERT_EQ(post("/api/session/test/start").first, 200) << backend_->process().output();
  auto feed = AudioRig::shared().start_microphone_feed(speech_wav(dir_.path()));
  // Waits for the first session to log a translation. Otherwise the empty log expected after the
  // second start would prove nothing.
  poll_live_state(has_translation);
  // No stop is sent in between: the start request itself has to end the running session.
  auto [status, answer] = post("/api/session/broadcast/start");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["state"]["sessionStatus"]["mode"], "broadcasting");
  // The first hosted session was closed; the new runner starts with an empty log.
  EXPECT_EQ(cloud_->brain_requests("brain.finalize").size(), 1u);
  EXPECT_EQ(cloud_->brain_requests("brain.start").size(), 2u);
  EXPECT_EQ(answer["state"]["translationLog"], json::array());
  EXPECT_EQ(post("/api/session/stop").first, 200);
}

// Each case gets its own cloud, devices and backend, then checks the start's answer and what the
// status route says afterwards.
TEST_F(BackendE2E, StartFailuresAnswerTheirStatusAndMessage) {
  // A machine without the microphone, or without the virtual microphone: the rig's devices unplugged.
  const std::vector<std::string> no_mic = {AudioRig::kMicFeed, AudioRig::kVirtualMicrophone};
  const std::vector<std::string> no_cable = {AudioRig::kVirtualMicrophone};
  const struct {
    const char* name;
    const char* route;
    std::vector<std::string> unplugged;
    std::map<std::string, std::string> env;
    std::function<void(localcloud::CloudState&)> setup;
    int status;
    std::string error;
  } cases[] =
      {
          {"no microphone", "test", no_mic, {}, {}, 400, "No microphone was detected."},
          {"no cable", "broadcast", no_cable, {}, {}, 400, std::string(api::BROADCAST_NEEDS_VIRTUAL_MICROPHONE)},
          {"unverified",
           "test",
           {},
           {},
           [](localcloud::CloudState& s) {
    // Changed in the hosted account before the backend starts, so the refusal comes from checking
    // the account at session start.
    s.update_user(s.demo_user_id(), [](auto& u) { u.status_verified = false; });
           },
           401,
           "Please sign in again"},
          {"no ready voice",
           "test",
           {},
           {},
           [](localcloud::CloudState& s) {
    s.update_user(s.demo_user_id(), [](auto& u) { u.voice_status = "processing"; });
           },
           403,
           "Personal voice is required"},
    {"hosted down",
     "broadcast",
     {},
     {{"HOSTED_API_URL", "https://127.0.0.1:" + std::to_string(free_loopback_port())}},
     {},
     503,
     "Could not verify your account. Try again."},
    {"recognition token refused",
     "test",
     {},
     {},
     [](localcloud::CloudState& s) {
    // The recognition service's 429 reaches the client as a 500, but its message is passed on
    // unchanged.
    s.faults().set("deepgram.token",
                   localcloud::Fault{{}, 429, localcloud::FaultBody::json_error, "Recognition is busy, try later", -1});
     },
     500,
     "Recognition is busy, try later"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cloud for each case keeps one case's user changes and faults out of the next.
    cloud_ = std::make_unique<LocalCloudInstance>();
    if (c.setup) c.setup(cloud_->state());
    for (const auto& sink : c.unplugged) AudioRig::shared().unplug(sink);
    // Plugs the devices back on every way out of the iteration, including the return taken when
    // the backend fails to start. The rig is shared, so a device left unplugged would spoil later
    // tests.
    struct PlugBack {
      const std::vector<std::string>& sinks;
      ~PlugBack() {
        for (const auto& sink : sinks) AudioRig::shared().plug_back(sink);
      }
    } plug_back{c.unplugged};
    ASSERT_NO_FATAL_FAILURE(start_backend(c.env));
    auto [status, answer] = post(std::string("/api/session/") + c.route + "/start");
    EXPECT_EQ(status, c.status) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["state"]["screen"], "main");
    const json session = get("/api/session/status");
    EXPECT_EQ(session["running"], false);
    // Only the 500 case fails after a runner exists, so its error stays in the status until a stop
    // clears it. The other cases are refused earlier and leave no error behind.
    if (c.status == 500) {
      EXPECT_EQ(session["error"], c.error) << "the failed runner stays visible";
      EXPECT_EQ(post("/api/session/stop").first, 200);
      EXPECT_TRUE(get("/api/session/status")["error"].is_null());
    } else {
      EXPECT_TRUE(session["error"].is_null());
    }
    // Ends this backend before `plug_back` restores the devices and before the next cloud replaces
    // this one. Without it the next `start_backend` would create its process while the old one
    // still ran, since the old pointer is released only on assignment.
    backend_.reset();
  }
}

TEST_F(BackendE2E, ShutdownDuringASessionStopsItAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start_backend());
  ASSERT_EQ(post("/api/session/test/start").first, 200) << backend_->process().output();
  auto feed = AudioRig::shared().start_microphone_feed(speech_wav(dir_.path()));
  auto [status, answer] = post("/api/shutdown");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, (json{{"ok", true}}));
  // The session was stopped before the answer: its hosted session is already closed.
  EXPECT_EQ(cloud_->brain_requests("brain.finalize").size(), 1u);
  // The answer comes before the process ends, so the exit is waited for separately, with 5 s
  // allowed.
  EXPECT_EQ(backend_->process().wait_for_exit(5s), 0);
}

}  // namespace
}  // namespace tolkaris::testing

// BrainClient against the hosted brain stand-in over loopback TLS.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/brain/brain_client.h"
#include "hosted/speech_synth.h"
#include "support/local_cloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using localcloud::Fault;
using localcloud::FaultBody;
using nlohmann::json;
using tolkaris::engine::BrainClient;
using tolkaris::engine::BrainError;
using tolkaris::engine::BrainRuntimeSettings;
using tolkaris::engine::SessionMode;
using tolkaris::net::NetworkError;

class BrainClientTest : public tolkaris::testing::LocalCloudTest {
 protected:
  void SetUp() override {
    LocalCloudTest::SetUp();
    settings_.hosted_api_url = local().url();
    settings_.auth_token = local().access_token();
    settings_.mode = SessionMode::broadcast;
    settings_.source_language = "en";
    settings_.target_language = "es";
    settings_.quality_preference = "faster";
    settings_.app_version = "0.3.1";
    localcloud::BrainStandInOptions options;
    options.tts_speed = 0;  // speech as fast as the socket takes it
    local().set_brain_options(options);
  }

  // The clock passed in reads now_ at each call, so a test moves time by storing into now_ and
  // never sleeps to reach an expiry. The lambda holds the fixture's this pointer, so a client must
  // not outlive its test.
  BrainClient make_client() {
    return BrainClient(settings_, [this] { return now_.load(); });
  }

  // The smallest event the tests need: interim text with no words. It suits tests that look at how
  // the call ends; the one that checks the body builds its own event.
  static json event(const std::string& text) {
    return {{"eventId", "evt_1"}, {"mode", "broadcast"},     {"transcriptText", text}, {"isFinal", false},
            {"audioClock", 1.0},  {"localDecision", "wait"}, {"words", json::array()}};
  }

  BrainRuntimeSettings settings_;
  // Atomic because calls running on several threads may read the clock through the lambda in
  // make_client. Tests depend on offsets from this start, not on the value itself.
  std::atomic<double> now_{1'700'000'000.0};
};

TEST_F(BrainClientTest, SessionStartSendsTheProtocolHeadersAndBody) {
  // The paths below are compared whole, so a single slash left over from these three would fail
  // the test.
  settings_.hosted_api_url = local().url() + "///";
  settings_.sample_rate = 44100;
  auto client = make_client();
  // Capture starts before the call because the line is printed while the session opens. GoogleTest
  // allows one stdout capture at a time, so each must be collected before the next begins.
  testing::internal::CaptureStdout();
  const std::string id = client.ensure_session();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(client.session_id(), id);
  EXPECT_NE(out.find("BRAIN RUNTIME SESSION CREATED session_id=" + id + "\n"), std::string::npos);

  const auto starts = local().brain_requests("brain.start");
  // ASSERT, not EXPECT: starts[0] on an empty list would be undefined behaviour, so the test has
  // to stop here.
  ASSERT_EQ(starts.size(), 1u);
  const json& r = starts[0];
  EXPECT_EQ(r["path"], "/api/brain/session/start");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer <redacted>");
  EXPECT_EQ(r["headers"]["X-Tolkaris-Runtime-Mode"], "brain");
  EXPECT_EQ(r["headers"]["X-Tolkaris-Desktop-Version"], "0.3.1");
  // The body is compared as one object: key order does not matter, but a missing or additional key
  // fails. The single sample_rate of 44100 must show up as both the input and the output rate.
  const json expected = {
      {"mode", "broadcast"},
      {"sourceLanguage", "en"},
      {"targetLanguage", "es"},
      {"qualityPreference", "faster"},
      {"platform", "darwin"},
      {"appVersion", "0.3.1"},
      {"audioRuntime", {{"inputSampleRate", 44100}, {"outputSampleRate", 44100}, {"supportsVBCable", true}}},
  };
  EXPECT_EQ(r["body"], expected);

  // Trailing slashes never reach the path of the later calls either.
  EXPECT_EQ(client.translate("hello"), "[es] hello");
  EXPECT_EQ(local().brain_requests("brain.translate")[0]["path"], "/api/brain/session/" + id + "/translate");
}

// The counterpart of the broadcast start above: listen mode turns supportsVBCable off, and with
// sample_rate left alone both rates are 48000.
TEST_F(BrainClientTest, ListenSessionAtDefaultRateAnnouncesNoCable) {
  settings_.mode = SessionMode::listen;
  auto client = make_client();
  client.ensure_session();
  EXPECT_EQ(local().brain_requests("brain.start")[0]["body"]["mode"], "listen");
  const json runtime = local().brain_requests("brain.start")[0]["body"]["audioRuntime"];
  EXPECT_EQ(runtime["inputSampleRate"], 48000);
  EXPECT_EQ(runtime["outputSampleRate"], 48000);
  EXPECT_EQ(runtime["supportsVBCable"], false);
}

TEST_F(BrainClientTest, EmptyTokenStillSendsTheBearerHeader) {
  settings_.auth_token.clear();
  auto client = make_client();
  try {
    client.ensure_session();
    FAIL() << "the stand-in accepted an empty token";
  } catch (const BrainError& e) {
    EXPECT_STREQ(e.what(), "Unauthorized");
  }
  const auto starts = local().brain_requests("brain.start");
  ASSERT_EQ(starts.size(), 1u);
  // "Bearer " on the wire; the server trims the trailing blank of a header value.
  EXPECT_EQ(starts[0]["headers"]["Authorization"], "Bearer");
  EXPECT_EQ(starts[0]["tokenPresent"], false);
  // A refused start must leave no id behind, or later calls would take the session for an open
  // one.
  EXPECT_TRUE(client.session_id().empty());
}

TEST_F(BrainClientTest, SessionIsRenewedFifteenSecondsBeforeItsExpiry) {
  auto client = make_client();
  const double opened = now_.load();
  const std::string first = client.ensure_session();

  now_ = opened + 1484;
  EXPECT_EQ(client.translate("a"), "[es] a");
  EXPECT_EQ(client.session_id(), first);
  EXPECT_EQ(local().brain_requests("brain.start").size(), 1u);

  now_ = opened + 1486;
  // No explicit ensure_session here: translate itself has to notice the expiry and open the new
  // session before it sends.
  EXPECT_EQ(client.translate("b"), "[es] b");
  const std::string second = client.session_id();
  EXPECT_NE(second, first);
  EXPECT_EQ(local().brain_requests("brain.start").size(), 2u);
  const auto translations = local().brain_requests("brain.translate");
  ASSERT_EQ(translations.size(), 2u);
  // Checked on the server's side too: the first text went out under the old session and the second
  // under the new one, so renewal came before the request and not after it.
  EXPECT_EQ(translations[0]["sessionId"], first);
  EXPECT_EQ(translations[1]["sessionId"], second);
}

TEST_F(BrainClientTest, ConcurrentCallersShareOneSessionStart) {
  Fault slow_start;
  // The delay keeps the first start unanswered while the other threads arrive. With an instant
  // answer the calls could run one after another and the test would pass without any sharing.
  slow_start.delay = 300ms;
  local().set_fault("brain.start", slow_start);
  auto client = make_client();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. client is captured
    // by reference, which holds because calls is declared after it: the futures are destroyed
    // first, and a future from std::async waits for its thread.
    calls.push_back(std::async(std::launch::async, [&client, i] { return client.translate("t" + std::to_string(i)); }));
  }
  // get() rethrows whatever the call threw, and matching the number shows that no caller received
  // another's answer.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get(), "[es] t" + std::to_string(i));
  EXPECT_EQ(local().brain_requests("brain.start").size(), 1u);
  std::set<std::string> sessions;
  for (const auto& r : local().brain_requests("brain.translate")) sessions.insert(r["sessionId"].get<std::string>());
  // Equality with a one-element set says two things: all translations used the same session, and
  // it is the one the client still holds.
  EXPECT_EQ(sessions, std::set<std::string>{client.session_id()});
}

// Each JSON operation against each way the service can refuse or misbehave.
TEST_F(BrainClientTest, FailureTableForJsonOperations) {
  // One operation under test: the key its fault is set under, the message it falls back to when
  // the service gives none, and the call itself.
  struct Op {
    const char* key;
    const char* fallback;
    std::function<void(BrainClient&)> call;
  };
  const std::vector<Op> ops = {
      {"brain.start", "Brain session could not be started", [](BrainClient& c) { c.ensure_session(); }},
      {"brain.event", "Brain segmentation failed", [](BrainClient& c) { c.transcript_event(event("hi")); }},
      {"brain.translate", "Brain translation failed", [](BrainClient& c) { c.translate("hi"); }},
  };
  struct Row {
    const char* name;
    Fault fault;
    // Expected message; "{fallback}" and "{http}" stand for the operation's fallback and HTTP error text.
    std::string message;
  };
  // Builds a fault for the table. An empty error stands for a JSON refusal that carries no
  // message, which is what leads to the fallback text.
  auto fault = [](FaultBody body, int status, std::string error = {}) {
    Fault f;
    f.body = body;
    f.status = status;
    f.error = std::move(error);
    return f;
  };
  const std::vector<Row> rows = {
      {"success status, ok false with error", fault(FaultBody::json_error, 200, "Quota used up"), "Quota used up"},
      {"success status, ok false without error", fault(FaultBody::json_error, 200, ""), "{fallback}"},
      {"success status, empty body", fault(FaultBody::empty, 200), "{fallback}"},
      {"success status, JSON array", fault(FaultBody::json_array, 200), "Invalid Brain response"},
      {"error status, JSON error", fault(FaultBody::json_error, 429, "Slow down"), "Slow down"},
      {"error status, JSON without error", fault(FaultBody::json_error, 500, ""), "{fallback}"},
      {"error status, empty body", fault(FaultBody::empty, 500), "{fallback}"},
      {"error status, body not JSON", fault(FaultBody::not_json, 502), "{http}502 Server Error: Bad Gateway"},
      // A success body under an error status is still a failure.
      {"error status, normal body", fault(FaultBody::normal, 503), "{http}503 Server Error: Service Unavailable"},
  };
  // Two connection modes, three operations and nine rows give 54 cases, each with a fresh client
  // so that no session or connection carries over from the case before.
  for (const bool reuse : {true, false}) {
    settings_.reuse_hosted_connections = reuse;
    for (const Op& op : ops) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(reuse ? "reused, " : "per call, ") + op.key + ": " + row.name);
        auto client = make_client();
        // The session is opened before the fault is set, so the failure belongs to the operation
        // under test. For brain.start it must stay closed, since a client that already holds a
        // session has nothing to start.
        if (std::string(op.key) != "brain.start") client.ensure_session();
        local().set_fault(op.key, row.fault);
        try {
          op.call(client);
          // ADD_FAILURE records the failure and goes on, so the remaining rows still run and the
          // fault below is still cleared. FAIL would leave the whole test.
          ADD_FAILURE() << "no error raised";
        } catch (const BrainError& e) {
          const std::string what = e.what();
          if (row.message == "{fallback}") {
            EXPECT_EQ(what, op.fallback);
          } else if (row.message.rfind("{http}", 0) == 0) {
            // substr(6) drops the six characters of "{http}", leaving for example "502 Server
            // Error: Bad Gateway". rfind with position 0 is a prefix test: the message must begin
            // with that text and the session URL, while the rest of the path, which differs by
            // operation, is left open.
            EXPECT_EQ(what.rfind(row.message.substr(6) + " for url: " + local().url() + "/api/brain/session/", 0), 0u)
                << what;
          } else {
            EXPECT_EQ(what, row.message);
          }
        }
        // Without this the last brain.start fault would still be active when the next operation
        // opens its session, and that setup call would throw outside the try.
        local().clear_faults();
      }
    }
  }
}

TEST_F(BrainClientTest, TransportFailuresPropagate) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reused connections" : "a connection per call");
    local().clear_faults();
    settings_.reuse_hosted_connections = reuse;
    auto client = make_client();
    client.ensure_session();

    Fault not_json;
    not_json.body = FaultBody::not_json;
    local().set_fault("brain.event", not_json);
    try {
      client.transcript_event(event("hi"));
      FAIL() << "a body that is not JSON was accepted";
    } catch (const BrainError& e) {
      EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
    }

    Fault drop;
    drop.body = FaultBody::drop_mid_body;
    local().set_fault("brain.translate", drop);
    // A body cut off halfway is a NetworkError, unlike the unreadable but complete body above,
    // which is a BrainError. Callers can tell a broken connection from a bad answer by the type.
    EXPECT_THROW(client.translate("hi"), NetworkError);

    // The stand-in stays silent for 2 s; the caller's 300 ms bound ends the wait.
    Fault slow;
    slow.delay = 2000ms;
    local().set_fault("brain.event", slow);
    const auto start = std::chrono::steady_clock::now();
    try {
      client.transcript_event(event("hi"), 300ms);
      FAIL() << "a late answer did not time out";
    } catch (const NetworkError& e) {
      EXPECT_TRUE(e.timed_out());
    }
    // 1500 ms lies between the 300 ms bound and the 2000 ms answer, so passing shows that the
    // bound ended the wait, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // A connection left mid-answer is never handed to the next call.
    local().clear_faults();
    EXPECT_EQ(client.translate("after"), "[es] after");
  }
}

TEST_F(BrainClientTest, ASessionPaysOneHandshakeWhenConnectionsAreReused) {
  struct Row {
    bool reuse;
    long handshakes;
  };
  // start, three events, a translation, a speech stream read to its end, finalize: seven calls.
  for (const Row& row : {Row{true, 1}, Row{false, 7}}) {
    SCOPED_TRACE(row.reuse ? "reused" : "per call");
    settings_.reuse_hosted_connections = row.reuse;
    const long before = localcloud::tls_handshakes(local().state());
    {
      auto client = make_client();
      client.ensure_session();
      for (int i = 0; i < 3; ++i) client.transcript_event(event("hello " + std::to_string(i)));
      EXPECT_EQ(client.translate("hello"), "[es] hello");
      // The stream is read to its end so that its connection can serve the next call. Dropped
      // halfway, it could not be reused, and the finalize that follows would need a second
      // handshake in the reused row.
      EXPECT_FALSE(client.open_tts("hola")->read_all().empty());
      client.finalize_usage();
      EXPECT_EQ(client.connections_opened(), row.handshakes);
    }
    // The client's own count and the handshakes seen by the server must agree, so a miscount on
    // the client side cannot hide an extra connection.
    EXPECT_EQ(localcloud::tls_handshakes(local().state()) - before, row.handshakes);
  }
}

TEST_F(BrainClientTest, AStalledSpeechBodyHoldsUpNoOtherCall) {
  auto client = make_client();
  client.ensure_session();
  Fault stall;
  stall.body = FaultBody::stall;
  local().set_fault("brain.tts", stall);
  // open_tts returns although the body is stalled, so the stall is met in read and not here. That
  // is why only the reading needs a thread of its own.
  auto stream = client.open_tts("hola");
  std::future<std::size_t> reading = std::async(std::launch::async, [&] {
    char block[4096];
    std::size_t total = 0;
    while (const std::size_t n = stream->read(block, sizeof block)) total += n;
    return total;
  });
  // Lifts the fault for later requests only; the speech answer already under way stays stalled, as
  // the wait_for check below confirms.
  local().clear_faults();
  // Each bound is far below the speech stream's 30 s wait: a call queued behind it would time out.
  EXPECT_EQ(client.transcript_event(event("next"), 2000ms)["ok"], true);
  EXPECT_EQ(client.translate("next"), "[es] next");
  // A zero wait only asks whether the reader has finished. Had it ended already, the two calls
  // above would have had nothing to be held up by and would prove nothing.
  EXPECT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the speech body was not stalled";
  // Closing from this thread has to wake the read blocked in the other one. Otherwise get() on the
  // next line would wait for as long as that read does.
  stream->close();
  reading.get();
  EXPECT_EQ(client.translate("after"), "[es] after");
  // The session's connection went to the speech stream; the event opened a second one, which the
  // translations reused. The stalled one is closed, never handed to a later call.
  EXPECT_EQ(client.connections_opened(), 2);
}

TEST_F(BrainClientTest, NumberTooLargeToHoldIsAnUnreadableAnswer) {
  // JSON that parses but holds a number no double can: refused like any unreadable answer.
  httplib::Server service;
  // The pattern matches any path, so this small plain HTTP server answers the session start
  // without knowing its route.
  service.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    // 1e999 is far above the largest double, about 1.8e308. The nlohmann parser reports this as
    // out_of_range and not as parse_error, so a client that handles only parse errors would let a
    // foreign exception through instead of a BrainError.
    res.set_content(R"({"ok":true,"sessionId":"s1","expiresAt":1e999})", "application/json");
  });
  // Binding comes before the thread starts so that the port is known when the URL is built. Port
  // choice is left to the system, which avoids clashes between test runs.
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&service] { service.listen_after_bind(); });
  settings_.hosted_api_url = "http://127.0.0.1:" + std::to_string(port);
  auto client = make_client();
  try {
    client.ensure_session();
    ADD_FAILURE() << "an answer with an overflowing number was accepted";
  } catch (const BrainError& e) {
    EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
  }
  // stop() makes listen_after_bind return, which lets join() finish. The order matters, and so
  // does the join: destroying a thread that is still joinable terminates the program.
  service.stop();
  serving.join();
}

TEST_F(BrainClientTest, TranscriptEventIsSentUnchangedAndAnsweredWithADecision) {
  auto client = make_client();
  const json ev = {{"eventId", "brt-1-1"},
                   {"mode", "broadcast"},
                   {"transcriptText", "Hello there."},
                   {"isFinal", true},
                   {"audioClock", 1.2},
                   {"localDecision", "wait"},
                   {"words",
                    {{{"text", "Hello"}, {"start", 0.1}, {"end", 0.5}, {"isFinal", true}},
                     {{"text", "there."}, {"start", 0.6}, {"end", 1.2}, {"isFinal", true}}}}};
  const json answer = client.transcript_event(ev);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["decision"]["type"], "commit_translation_unit");
  EXPECT_EQ(answer["decision"]["unitId"], "u-1");
  EXPECT_EQ(answer["decision"]["text"], "Hello there.");
  // The recorded body must equal the event as a whole, so the client may neither add fields nor
  // reshape the words.
  EXPECT_EQ(local().brain_requests("brain.event")[0]["body"], ev);

  // Half an hour into a stream the session is renewed; unit ids go on and never come again, or
  // the engine would drop every later unit as one it has seen.
  now_ = now_.load() + 1486;
  // The same event is sent again, now 1486 s on and past the renewal point. The second start
  // proves that the session changed, so u-2 shows the numbering carrying on across sessions.
  const json renewed = client.transcript_event(ev);
  EXPECT_EQ(local().brain_requests("brain.start").size(), 2u);
  EXPECT_EQ(renewed["decision"]["unitId"], "u-2");
}

TEST_F(BrainClientTest, TranslationIsTrimmed) {
  auto client = make_client();
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.translate("  hola \t"), "[es]   hola");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("BRAIN TRANSLATE USING SESSION session_id=" + client.session_id()), std::string::npos);
  // Only the answer is trimmed. The text goes out with its blanks untouched, and context is sent
  // as an empty object, not left out or null.
  const json body = local().brain_requests("brain.translate")[0]["body"];
  EXPECT_EQ(body, (json{{"sourceLanguage", "en"},
                        {"targetLanguage", "es"},
                        {"text", "  hola \t"},
                        {"mode", "broadcast"},
                        {"qualityPreference", "faster"},
                        {"context", json::object()}}));
}

TEST_F(BrainClientTest, SpeechStreamIsReadInBlocksAndMatchesTheSynthesis) {
  auto client = make_client();
  const std::string text = "[es] una frase de prueba";
  testing::internal::CaptureStdout();
  auto stream = client.open_tts(text);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("BRAIN TTS USING SESSION session_id="), std::string::npos);
  EXPECT_EQ(stream->status(), 200);
  std::string audio;
  char block[8192];
  std::size_t reads = 0;
  // A read returns the number of bytes it delivered, and zero means the end of the speech. A block
  // may be filled only in part, so n bytes are appended and not the block's size.
  while (const std::size_t n = stream->read(block, sizeof block)) {
    audio.append(block, n);
    ++reads;
  }
  EXPECT_EQ(audio, localcloud::speech_pcm_bytes(text));
  // More than one read shows that the speech arrives piece by piece. This needs a text whose audio
  // is longer than one 8192-byte block.
  EXPECT_GT(reads, 1u);
  EXPECT_EQ(local().brain_requests("brain.tts")[0]["body"],
            (json{{"text", text}, {"targetLanguage", "es"}, {"mode", "broadcast"}, {"voicePreference", "personal"}}));
}

TEST_F(BrainClientTest, SpeechStreamClosedEarlyLeavesTheClientUsable) {
  localcloud::BrainStandInOptions realtime;  // paced in real time, several seconds long
  // Replaces the unpaced options from SetUp. At full speed the whole answer could already have
  // arrived, and the close would not interrupt anything.
  local().set_brain_options(realtime);
  auto client = make_client();
  auto stream = client.open_tts(std::string(200, 'a'));
  char block[8192];
  EXPECT_GT(stream->read(block, sizeof block), 0u);
  stream->close();
  // Reading after close reports the end with zero and does not throw, so a reader's loop simply
  // finishes.
  EXPECT_EQ(stream->read(block, sizeof block), 0u);
  stream.reset();
  EXPECT_EQ(client.translate("next"), "[es] next");
}

TEST_F(BrainClientTest, SpeechFailures) {
  struct Row {
    const char* name;
    FaultBody body;
    int status;
    const char* error;
    std::string expected;  // "" = starts with the HTTP error text
  };
  const std::vector<Row> rows = {
      {"JSON error", FaultBody::json_error, 402, "No voice credits", "No voice credits"},
      {"JSON without error", FaultBody::json_error, 500, "", "Brain TTS failed"},
      {"empty error body", FaultBody::empty, 500, "", "Brain TTS failed"},
      {"body not JSON", FaultBody::not_json, 503, "", "503 Server Error: Service Unavailable for url: "},
      {"audio under an error status", FaultBody::normal, 500, "", "500 Server Error: Internal Server Error for url: "},
  };
  for (const bool reuse : {true, false}) {
    settings_.reuse_hosted_connections = reuse;
    // One client serves all rows of a mode, so each row also shows that the refusal before it left
    // the session usable.
    auto client = make_client();
    client.ensure_session();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(reuse ? "reused, " : "per call, ") + row.name);
      Fault f;
      f.body = row.body;
      f.status = row.status;
      f.error = row.error;
      local().set_fault("brain.tts", f);
      try {
        // The refusal has to surface from open_tts itself, before a stream is handed out.
        // Otherwise an error body could be read and played as audio.
        client.open_tts("hola");
        ADD_FAILURE() << "no error raised";
      } catch (const BrainError& e) {
        // A prefix test: the HTTP rows end at "for url: " and leave the address open.
        EXPECT_EQ(std::string(e.what()).rfind(row.expected, 0), 0u) << e.what();
      }
      local().clear_faults();
    }
    Fault drop;
    drop.body = FaultBody::drop_mid_body;
    local().set_fault("brain.tts", drop);
    // Here the answer starts well and breaks off later, so open_tts succeeds and the error can
    // only appear while reading.
    auto stream = client.open_tts("hola");
    EXPECT_THROW(stream->read_all(), NetworkError);
    local().clear_faults();
  }
}

TEST_F(BrainClientTest, FinalizeUsage) {
  {
    auto client = make_client();
    testing::internal::CaptureStdout();
    client.finalize_usage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Called without a key, brain_requests covers every operation, so this also rules out a
    // session being started merely to be closed.
    EXPECT_TRUE(local().brain_requests().empty()) << "finalize without a session sent something";
  }
  {
    auto client = make_client();
    const std::string id = client.ensure_session();
    testing::internal::CaptureStdout();
    client.finalize_usage();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("BRAIN USAGE FINALIZED session_id=" + id), std::string::npos);
    // Finalizing does not clear the id, so the client still names the session it has closed.
    EXPECT_EQ(client.session_id(), id);
    const auto closes = local().brain_requests("brain.finalize");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["body"], json::object());
    EXPECT_EQ(closes[0]["path"], "/api/brain/session/" + id + "/usage/finalize");
  }
  // One refused close and the warning it must print. With no message from the service the text is
  // "unknown", where the other operations use a fallback of their own.
  struct Row {
    FaultBody body;
    int status;
    const char* error;
    std::string warning;
  };
  const std::vector<Row> refusals = {
      {FaultBody::json_error, 200, "Session unknown", "BRAIN USAGE FINALIZE WARN: Session unknown"},
      {FaultBody::json_error, 500, "", "BRAIN USAGE FINALIZE WARN: unknown"},
      {FaultBody::empty, 200, "", "BRAIN USAGE FINALIZE WARN: unknown"},
      {FaultBody::json_array, 200, "", "BRAIN USAGE FINALIZE WARN: Invalid Brain response"},
      {FaultBody::not_json, 502, "", "BRAIN USAGE FINALIZE WARN: 502 Server Error: Bad Gateway"},
      {FaultBody::not_json, 200, "", "BRAIN USAGE FINALIZE WARN: Brain response is not valid JSON"},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.warning);
    auto client = make_client();
    client.ensure_session();
    Fault f;
    f.body = row.body;
    f.status = row.status;
    f.error = row.error;
    local().set_fault("brain.finalize", f);
    testing::internal::CaptureStdout();
    // An answer that refuses the close, or cannot be read, becomes a printed warning and not an
    // exception. EXPECT_NO_THROW also catches a stray one, so the capture is still collected on
    // the next line.
    EXPECT_NO_THROW(client.finalize_usage());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(row.warning), std::string::npos);
    local().clear_faults();
  }
  auto client = make_client();
  client.ensure_session();
  // The close waits 5 s at most for its answer; a later one is a network failure and raises.
  Fault slow;
  // Just over the 5 s bound: long enough to trigger it, with little time added to the test run.
  slow.delay = 5300ms;
  local().set_fault("brain.finalize", slow);
  EXPECT_THROW(client.finalize_usage(), NetworkError);
}

}  // namespace

#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/hosted/hosted_proxy.h"
#include "api_routes_fixture.h"
#include "support/child_process.h"
#include "support/raw_http.h"

namespace tolkaris::api::test {
namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xA7 picks entries 10 and 7 and gives "a7". The bytes
    // are unsigned, so the shift cannot produce a negative index.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A mono 16-bit WAV file of noise that states its own length.
std::string wav_sample(std::size_t frames) {
  // RIFF stores its integers lowest byte first, whatever the order of the machine. le(24000, 4)
  // takes 0x5DC0 and yields the bytes C0 5D 00 00.
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string data(frames * 2, '\0');
  // The fixed seed gives the same bytes on each run, so a failure repeats. Noise also makes moved
  // or swapped blocks change the hash, which a file of zeros would not.
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  // The 36 counts the header bytes that follow the RIFF size field: 4 for WAVE, 24 for the format
  // chunk and 8 for the head of the data chunk. With 100 frames the data is 200 bytes, the RIFF
  // size 236 and the whole file 244. The byte rate 48000 is 24000 frames of 2 bytes each, so these
  // numbers have to change together.
  return "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) + le(48000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(data.size(), 4) + data;
}

// Hosted answers keep the stand-in's key order; compare them without regard to order.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Calls the proxy function directly and pins what it makes of each kind of hosted answer. An
// answer that arrives complete keeps its hosted status even when its body is unusable; one that is
// cut off, late or absent becomes 502.
TEST_F(ApiRoutesTest, HostedCallOutcomes) {
  const std::string token = local_->access_token();
  // The token is optional so that an explicit empty one differs from none given: passing "" hands
  // on an empty token, while leaving the argument out falls back to the user's own.
  const auto call = [&](const std::string& path, HostedCall c = {}, std::optional<std::string> as = std::nullopt) {
    return hosted_request(ctx_->hosted(), path, as.value_or(token), std::move(c));
  };
  using localcloud::Fault;
  using localcloud::FaultBody;

  // The method is given in lowercase and must still arrive as GET, as the record below shows.
  HostedResult r = call("/api/user/status", HostedCall{"get", std::nullopt, 15});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  // The base URL ends in "/", yet the path arrives with a single slash and the desktop headers.
  const auto seen = hosted_requests().back();
  EXPECT_EQ(seen["path"], "/api/user/status");
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["headers"]["X-Tolkaris-Runtime-Mode"], "brain");
  EXPECT_EQ(seen["headers"]["X-Tolkaris-Desktop-Version"], "0.3.1");

  // Any method but GET is sent as POST; an explicit empty token sends no Authorization.
  r = call("/api/custom-voice/enable", HostedCall{"DELETE", std::nullopt, 15, false}, "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(hosted_requests().back()["method"], "POST");
  EXPECT_EQ(hosted_requests().back()["tokenPresent"], false);

  // Each row arms one fault and states the status and body the proxy must make of it. An empty
  // body means success with 204 but an error with 200, and that error still carries status 200. A
  // caller therefore has to look at "ok" as well as at the status.
  const struct {
    const char* name;
    Fault fault;
    int status;
    Json body;
  } outcomes[] = {
      {"not JSON",
       Fault{{}, 500, FaultBody::not_json, "", 1},
       500,
       {{"ok", false}, {"error", "Tolkaris service is temporarily unavailable."}}},
      {"empty body",
       Fault{{}, 200, FaultBody::empty, "", 1},
       200,
       {{"ok", false}, {"error", "Tolkaris service is temporarily unavailable."}}},
      {"no content", Fault{{}, 204, FaultBody::empty, "", 1}, 204, {{"ok", true}}},
      {"JSON array",
       Fault{{}, 200, FaultBody::json_array, "", 1},
       200,
       {{"ok", false}, {"error", "Invalid Tolkaris service response."}}},
      {"hosted error object",
       Fault{{}, 429, FaultBody::json_error, "Slow down", 1},
       429,
       {{"ok", false}, {"error", "Slow down"}}},
      {"connection dropped mid-body",
       Fault{{}, 200, FaultBody::drop_mid_body, "", 1},
       502,
       {{"ok", false}, {"error", "Tolkaris service is temporarily unavailable."}}},
  };
  for (const auto& o : outcomes) {
    local_->set_fault("user.status", o.fault);
    r = call("/api/user/status", HostedCall{"GET", std::nullopt, 15});
    EXPECT_EQ(r.status, o.status) << o.name;
    EXPECT_EQ(plain(r.body), plain(o.body)) << o.name;
  }

  // A late answer runs into the time-out; a closed port gives no answer at all.
  local_->set_fault("user.status", Fault{std::chrono::milliseconds(2500), 0, FaultBody::normal, "", 1});
  // The third field is the time-out in seconds: 1 here, against an answer held back for 2.5
  // seconds.
  r = call("/api/user/status", HostedCall{"GET", std::nullopt, 1});
  EXPECT_EQ(r.status, 502);
  ctx_->config.hosted_api_url = "https://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  r = call("/api/user/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "Tolkaris service is temporarily unavailable.");
}

// A service that trickles its answer a byte at a time, or sends far more than an answer can be,
// costs one call's time and a few megabytes at most: the call fails like an unreachable service.
TEST_F(ApiRoutesTest, HostedCallThatDripsOrOverflowsFailsWithinItsBound) {
  using localcloud::Fault;
  using localcloud::FaultBody;
  // At one byte each 500 ms, about a dozen bytes can arrive within the 6 seconds allowed below.
  // The oversized answer is 256 << 20 = 268435456 bytes, which the proxy has to give up on instead
  // of collecting.
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      // Every byte comes within the 2 s wait for data; only the bound on the whole call ends it.
      {"drip", Fault{{}, 200, FaultBody::drip, "", 1, std::chrono::milliseconds(500)}},
      {"oversized", Fault{{}, 200, FaultBody::oversized, "", 1, {}, std::size_t{256} << 20}},
  };
  for (const auto& c : cases) {
    local_->set_fault("user.status", c.fault);
    // The steady clock is used so that a change of the system time cannot distort the measured
    // span.
    const auto asked = std::chrono::steady_clock::now();
    const HostedResult r =
        hosted_request(ctx_->hosted(), "/api/user/status", local_->access_token(), HostedCall{"GET", std::nullopt, 2});
    // Three times the 2 seconds granted to the call leaves slack for a loaded machine, but still
    // catches a call that goes on for as long as bytes keep coming.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6)) << c.name;
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body["error"], "Tolkaris service is temporarily unavailable.") << c.name;
  }
}

TEST_F(ApiRoutesTest, WithoutATokenNothingIsSentToTheHostedService) {
  const HostedResult r = hosted_request(ctx_->hosted(), "/api/custom-voice/enable", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, (Json{{"ok", false}, {"error", "Sign in to continue."}, {"code", "auth_required"}}));

  // For these two reads a missing token is an ordinary state, described by isLoggedIn false. The
  // status route adds status_verified and error, while the snapshot's userStatus has just the two
  // keys.
  Json j = body_of(client_->Get("/api/user/status"));
  EXPECT_EQ(
      j,
      (Json{{"isLoggedIn", false}, {"email", nullptr}, {"status_verified", false}, {"error", "Sign in to continue."}}));
  j = body_of(client_->Get("/api/app-state"));
  EXPECT_EQ(j["userStatus"], (Json{{"isLoggedIn", false}, {"email", nullptr}}));
  // The snapshot carries a customVoice even with no account to ask, and it reads like that of a
  // user without a voice.
  EXPECT_EQ(j["customVoice"]["block_reason"], "missing_voice");
  auto res = client_->Post("/api/custom-voice/enable", R"({"enabled":true})", "application/json");
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(body_of(res)["code"], "auth_required");
  httplib::MultipartFormDataItems form{{"audio", "abc", "a.wav", "audio/wav"}};
  res = client_->Post("/api/custom-voice", form);
  EXPECT_EQ(res->status, 401);
  // The upload route has its own wording and no "code" key, unlike the enable route above, so a
  // client cannot count on "code" being there with a 401.
  EXPECT_EQ(body_of(res), (Json{{"ok", false}, {"error", "Sign in to manage personal voice"}}));
  // The connection stays usable after the refused upload.
  EXPECT_EQ(client_->Get("/api/settings/options")->status, 200);
  EXPECT_TRUE(hosted_requests().empty());
}

// Uses a raw socket so that the control characters arrive in the header exactly as written. A
// token passed on with a carriage return in it could break up the header of the hosted request, so
// the routes treat such a token as if the user were not signed in.
TEST_F(ApiRoutesTest, BearerTokenHoldingAControlCharacterIsRefusedBeforeAnyHostedCall) {
  const std::string token = local_->access_token();
  // HTTP/1.1 requires a Host header, and on a raw socket nothing adds it.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // A line feed or a NUL ends the field on the wire before the token rule sees it (its own table
  // has them); a bare carriage return and other control characters stay in the value.
  const struct {
    const char* name;
    std::string value;
  } injected[] = {
      {"carriage return", token + "\rX-Injected: 1"},
      {"escape", token + "\x1b[0m"},
      {"delete", token + "\x7f"},
  };
  for (const auto& [name, value] : injected) {
    SCOPED_TRACE(name);
    const std::string auth = "Authorization: Bearer " + value + "\r\n";
    const std::string body = R"({"enabled":true})";
    // The body is 16 bytes and Content-Length has to say so, or the server would wait for more or
    // leave some unread. Connection: close asks for the connection to end after this one reply.
    std::string reply = testing::raw_http_exchange(
        server_->port(), "POST /api/custom-voice/enable HTTP/1.1\r\n" + host + auth +
                             "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(testing::raw_status(reply), 401) << reply;
    // Compared as text, which also pins the spacing and the closing line feed; a parsed comparison
    // would hide both.
    EXPECT_EQ(testing::raw_body(reply),
              "{\"ok\":false,\"error\":\"Sign in to continue.\",\"code\":\"auth_required\"}\n");
    reply = testing::raw_http_exchange(server_->port(),
                                       "GET /api/user/status HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n");
    // With exceptions turned off, a reply that is not JSON parses to a discarded value. The
    // comparison then fails and prints the reply, instead of an exception ending the test.
    EXPECT_EQ(
        Json::parse(testing::raw_body(reply), nullptr, false),
        (Json{
            {"isLoggedIn", false}, {"email", nullptr}, {"status_verified", false}, {"error", "Sign in to continue."}}))
        << reply;
    // No form is sent at all, yet the answer is 401 and not the 400 given for an unreadable form:
    // the token is judged first.
    reply = testing::raw_http_exchange(server_->port(), "POST /api/custom-voice HTTP/1.1\r\n" + host + auth +
                                                            "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(testing::raw_status(reply), 401) << reply;
  }
  // A caller's own token is held to the same rule.
  HostedCall call;
  // Without require_token a call may go out with no token. The malformed one must therefore be
  // refused for its own sake, not dropped and the request sent without it. The direct call can
  // also include a line feed, which would end the field on the wire.
  call.require_token = false;
  EXPECT_EQ(hosted_request(ctx_->hosted(), "/api/custom-voice/enable", token + "\r\nX-Injected: 1", call).status, 401);
  EXPECT_TRUE(hosted_requests().empty());
}

// A 204 has no body by the rules of HTTP, so the server must write a bare head for it. Stray bytes
// after that head would be taken for the start of the next reply, which is why two requests go out
// together on one connection.
TEST_F(ApiRoutesTest, HostedNoContentAnswerPassesOnWithoutABody) {
  using localcloud::Fault;
  using localcloud::FaultBody;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + local_->access_token() + "\r\n";
  // Built by hand because the request is written raw. The boundary b0 has to match the one in the
  // content type below, and the line break before the closing boundary belongs to the boundary,
  // not to the sample.
  const std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav_sample(100) + "\r\n--b0--\r\n";
  // Each row pairs an operation name with the route that calls it. With the wrong name the fault
  // would not apply to the request, and the route would not see the 204 it is tested for.
  const struct {
    const char* fault;
    std::string path;
    std::string type;
    std::string body;
  } cases[] = {
      {"voice.enable", "/api/custom-voice/enable", "application/json", R"({"enabled":true})"},
      {"account.delete", "/api/account/delete", "application/json", "{}"},
      {"voice.create", "/api/custom-voice", "multipart/form-data; boundary=b0", form},
  };
  for (const auto& c : cases) {
    local_->set_fault(c.fault, Fault{{}, 204, FaultBody::empty, "", 1});
    // A second request on the same connection is read right after the 204's head.
    const std::string reply = testing::raw_http_exchange(
        server_->port(), "POST " + c.path + " HTTP/1.1\r\n" + host + auth + "Content-Type: " + c.type +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body +
                             "GET /api/settings/options HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(testing::raw_statuses(reply), (std::vector<int>{204, 200})) << c.path << "\n" << reply;
    // Cuts off the 204's head, including its blank line. Searching the whole reply would find the
    // headers of the second answer and fail the two checks below.
    const std::string first = reply.substr(0, reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(testing::raw_header(first, "Content-Length"), "") << c.path;
    EXPECT_EQ(testing::raw_header(first, "Content-Type"), "") << c.path;
    // The 12 is the length of "HTTP/1.1 200". The next status line has to start on the very byte
    // after the first head, so even one stray byte fails here.
    EXPECT_EQ(reply.compare(first.size(), 12, "HTTP/1.1 200"), 0) << c.path;
  }
  // The delete answer carries the refreshed state, so a 204 becomes a 200 with it.
  local_->set_fault("voice.delete", Fault{{}, 204, FaultBody::empty, "", 1});
  // The local string auth hides the fixture's method of the same name, hence this->.
  const auto r = client_->Post("/api/custom-voice/delete", this->auth(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const Json j = body_of(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["state"]["customVoice"], j["customVoice"]);
}

// Pins the shape of the snapshot for the signed-in demo user, and that fresh=1 is carried on to
// the hosted status request while the plain status route sends no query.
TEST_F(ApiRoutesTest, AppStateSnapshotWithASignedInUser) {
  const Json j = body_of(client_->Get("/api/app-state?fresh=1", auth()));
  // The keys are compared as a list, so their order counts as well as their names. A new snapshot
  // key has to be added here at its own place.
  const std::vector<std::string> keys{"screen",       "previewState",  "settings",       "settingsOptions",
                                      "audioDevices", "onboarding",    "userStatus",     "user",
                                      "customVoice",  "sessionStatus", "translationLog", "runtime"};
  std::vector<std::string> got;
  // This relies on Json keeping keys in the order they were set; a plain nlohmann::json would list
  // them sorted, with audioDevices first.
  for (const auto& [k, v] : j.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["screen"], "main");
  EXPECT_EQ(j["previewState"], "quick_expanded");
  EXPECT_EQ(j["userStatus"]["isLoggedIn"], true);
  EXPECT_EQ(j["userStatus"]["status_verified"], true);
  EXPECT_EQ(j["user"]["email"], "demo@tolkaris.test");
  EXPECT_EQ(j["customVoice"]["can_use"], true);
  EXPECT_EQ(j["sessionStatus"], SessionRegistry::idle_status());
  EXPECT_EQ(j["translationLog"], Json::array());
  EXPECT_EQ(j["runtime"], (Json{{"mode", "brain"}, {"segmentation", "brain"}}));
  // The hosted status carries the provider voice ids; none reaches the desktop.
  EXPECT_FALSE(has_private_key(j["userStatus"]));
  // The nested objects are checked by themselves, so the test does not depend on has_private_key
  // looking below the top level.
  EXPECT_FALSE(has_private_key(j["userStatus"]["custom_voice"]));
  EXPECT_FALSE(has_private_key(j["userStatus"]["raw"]));
  EXPECT_FALSE(has_private_key(j["customVoice"]));
  EXPECT_EQ(hosted_requests().back()["path"], "/api/user/status?fresh=1");

  const Json status = body_of(client_->Get("/api/user/status", auth()));
  EXPECT_FALSE(has_private_key(status["custom_voice"]));
  EXPECT_EQ(hosted_requests().back()["path"], "/api/user/status");
  // The voice route must agree with what get_custom_voice_from_status makes of the status read
  // just above, so nothing may change the user between the two requests.
  EXPECT_EQ(body_of(client_->Get("/api/custom-voice", auth())),
            (Json{{"ok", true}, {"customVoice", get_custom_voice_from_status(status)}}));
}

// A failing account lookup must not take the whole snapshot down. isLoggedIn stays true because a
// token was given, while status_verified false says the account could not be confirmed; a client
// can thus tell an outage from being signed out.
TEST_F(ApiRoutesTest, FailedAccountStatusStaysInsideTheSnapshot) {
  set_demo_user([](localcloud::CloudUser& u) { u.status_error = true; });
  const auto r = client_->Get("/api/app-state", auth());
  EXPECT_EQ(r->status, 200);
  const Json j = body_of(r);
  EXPECT_EQ(j["userStatus"], (Json{{"isLoggedIn", true},
                                   {"email", nullptr},
                                   {"status_verified", false},
                                   {"error", "Account status is temporarily unavailable"}}));
  // With no status to read from, the voice falls back to "none", although the user may have one.
  EXPECT_EQ(j["customVoice"]["status"], "none");
}

// Sends one sample under each of three part names and checks that the hosted side receives it as a
// file part named "audio", with the file name and bytes unchanged.
TEST_F(ApiRoutesTest, VoiceUploadIsForwardedWhole) {
  // 600000 frames of 2 bytes plus the 44-byte header make 1200044 bytes.
  const std::string sample = wav_sample(600000);  // 1.2 MB
  // The last row states no content type, and the forwarded part must then carry the general type
  // for bytes.
  const struct {
    const char* part;
    const char* content_type;
    const char* forwarded_type;
  } cases[] = {
      {"audio", "audio/wav", "audio/wav"},
      {"file", "audio/wav", "audio/wav"},
      {"sample", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The upload of the previous round left the voice in "processing", so each round starts again
    // from a user without one.
    set_demo_user([](localcloud::CloudUser& u) { u.voice_status = "none"; });
    // The dash and umlauts lie outside ASCII, and & and = have a meaning in URL-encoded forms; in
    // a multipart form they must all arrive untouched. Text parts stand on both sides of the file,
    // so losing those after it would show.
    httplib::MultipartFormDataItems form{
        {"language", "Deutsch – Grüße", "", ""},
        {c.part, sample, "voice sample.wav", c.content_type},
        {"sampleText", "Der Nordwind & die Sonne = 1", "", ""},
    };
    const auto r = client_->Post("/api/custom-voice", auth(), form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.part << " " << r->body;
    const Json answer = body_of(r);
    EXPECT_EQ(answer["customVoice"]["status"], "processing");
    const auto seen = hosted_requests().back();
    EXPECT_EQ(seen["path"], "/api/custom-voice");
    EXPECT_EQ(seen["tokenPresent"], true);
    EXPECT_EQ(seen["form"]["file"]["name"], "audio") << c.part;
    EXPECT_EQ(seen["form"]["file"]["filename"], "voice sample.wav");
    EXPECT_EQ(seen["form"]["file"]["contentType"], c.forwarded_type);
    EXPECT_EQ(seen["form"]["file"]["bytes"], sample.size());
    // Equal length alone would let changed or reordered bytes pass, so the hash is compared too.
    EXPECT_EQ(seen["form"]["file"]["sha256"], sha256_hex(sample));
    EXPECT_EQ(seen["form"]["fields"],
              (nlohmann::json{{"language", "Deutsch – Grüße"}, {"sampleText", "Der Nordwind & die Sonne = 1"}}));
  }
}

// With no usable sample the text fields are still sent on, URL-encoded, and the hosted service
// does the refusing. The later steps cover how its answers come back: JSON unchanged with its
// status, anything unreadable as a 502 with this route's own message.
TEST_F(ApiRoutesTest, VoiceUploadWithoutAFileGoesUrlEncodedAndHostedAnswersPassThrough) {
  // A file part under another name, or without a file name, is no voice sample.
  httplib::MultipartFormDataItems form{
      {"language", "English", "", ""}, {"sampleText", "a b&c", "", ""}, {"other", "xyz", "x.wav", "audio/wav"}};
  auto r = client_->Post("/api/custom-voice", auth(), form);
  // The refusal comes from the hosted side, as the recorded request below shows; the route does
  // not reject a missing sample itself.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(plain(body_of(r)), plain(Json{{"ok", false}, {"error", "Voice sample is missing"}}));
  const auto seen = hosted_requests().back();
  EXPECT_EQ(seen["form"]["contentType"], "application/x-www-form-urlencoded");
  // The part named "other" is gone. A space is written as %20, not as a plus sign, and the &
  // inside a value as %26 so that it does not start a new field.
  EXPECT_EQ(seen["form"]["body"], "language=English&sampleText=a%20b%26c");

  // A truncated WAV reaches the stand-in as it was sent, and its refusal comes back unchanged.
  std::string cut = wav_sample(1000);
  // The header still states the full length: 1000 frames promise 2000 data bytes, and 1990 are
  // left.
  cut.resize(cut.size() - 10);
  r = client_->Post("/api/custom-voice", auth(), httplib::MultipartFormDataItems{{"audio", cut, "a.wav", "audio/wav"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body_of(r)["error"], "Voice sample is incomplete");

  // The hosted status is 200 both times, yet the client gets 502. This differs from
  // hosted_request, which keeps the status of a complete answer that is not JSON.
  for (auto body : {localcloud::FaultBody::not_json, localcloud::FaultBody::drop_mid_body}) {
    local_->set_fault("voice.create", localcloud::Fault{{}, 200, body, "", 1});
    r = client_->Post("/api/custom-voice", auth(),
                      httplib::MultipartFormDataItems{{"audio", wav_sample(100), "a.wav", "audio/wav"}});
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", "Personal voice service is temporarily unavailable"}}));
  }
  // JSON of any form passes through with the hosted status.
  local_->set_fault("voice.create", localcloud::Fault{{}, 413, localcloud::FaultBody::json_array, "", 1});
  r = client_->Post("/api/custom-voice", auth(),
                    httplib::MultipartFormDataItems{{"audio", wav_sample(100), "a.wav", "audio/wav"}});
  // hosted_request replaces an array with an error object, but this route hands it on, so the two
  // must not be made to share that check.
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body_of(r), Json::array({1, 2, 3}));
}

// The token is valid here, so the 400 is about the form alone. A form that cannot be split into
// parts must stop at this server, since forwarding what was understood so far could pass on a
// shortened sample.
TEST_F(ApiRoutesTest, VoiceUploadThatCannotBeReadIsRefusedAndNothingIsForwarded) {
  // Ends without a closing boundary. The first row sends it like that; the other two add the
  // ending, so their body is complete and only the announced content type is wrong.
  const std::string part =
      "--b0\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav_sample(100);
  const struct {
    const char* name;
    const char* content_type;
    std::string body;
  } cases[] = {
      {"cut short before the closing boundary", "multipart/form-data; boundary=b0", part},
      {"boundary not the one announced", "multipart/form-data; boundary=zz", part + "\r\n--b0--\r\n"},
      {"no boundary announced", "multipart/form-data", part + "\r\n--b0--\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = client_->Post("/api/custom-voice", auth(), c.body, c.content_type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", "The voice sample upload could not be read"}})) << c.name;
  }
  EXPECT_TRUE(hosted_requests().empty());
}

// Covers the two ways text fields can arrive, multipart with a sample and URL-encoded without one.
TEST_F(ApiRoutesTest, VoiceUploadForwardsEveryTextField) {
  // A text field that carries its own media type is still a text field.
  set_demo_user([](localcloud::CloudUser& u) { u.voice_status = "none"; });
  httplib::MultipartFormDataItems form{
      {"language", "English", "", "text/plain; charset=utf-8"},
      {"audio", wav_sample(2400), "a.wav", "audio/wav"},
      {"sampleText", "a b&c", "", ""},
  };
  auto r = client_->Post("/api/custom-voice", auth(), form);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(hosted_requests().back()["form"]["fields"],
            (nlohmann::json{{"language", "English"}, {"sampleText", "a b&c"}}));

  // A URL-encoded form has no sample; its fields go on as they came, in their order.
  r = client_->Post("/api/custom-voice", auth(), "sampleText=a+b%26c&language=Deutsch%20%E2%80%93&flag",
                    "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body_of(r)["error"], "Voice sample is missing");
  const auto seen = hosted_requests().back();
  EXPECT_EQ(seen["form"]["contentType"], "application/x-www-form-urlencoded");
  // The fields are decoded and then encoded again: "a+b%26c" is read as "a b&c" and written as
  // "a%20b%26c". The bare name "flag" is kept as a field with an empty value, so it gains an
  // equals sign.
  EXPECT_EQ(seen["form"]["body"], "sampleText=a%20b%26c&language=Deutsch%20%E2%80%93&flag=");
}

TEST_F(ApiRoutesTest, VoiceLifecycleThroughEnableAndDelete) {
  // Set before the upload, and long enough that the status request right after it still finds the
  // voice in "processing".
  localcloud::set_voice_processing_delay(local_->state(), std::chrono::milliseconds(1500));
  set_demo_user([](localcloud::CloudUser& u) { u.voice_status = "none"; });
  auto r = client_->Post("/api/custom-voice", auth(),
                         httplib::MultipartFormDataItems{{"audio", wav_sample(2400), "a.wav", "audio/wav"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(client_->Get("/api/custom-voice/status", auth()))["status"], "processing");
  // The stand-in finishes the voice after its processing delay; a loaded machine may take longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (body_of(client_->Get("/api/custom-voice/status", auth()))["can_use"] != true &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop may also have ended at its deadline, so the state is asked for once more; a voice
  // that is still not ready fails here.
  EXPECT_EQ(body_of(client_->Get("/api/custom-voice/status", auth()))["can_use"], true);

  r = client_->Post("/api/custom-voice/enable", auth(), R"({"enabled":false})", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["customVoice"]["enabled"], false);
  EXPECT_EQ(hosted_requests().back()["form"], (nlohmann::json{{"enabled", false}}));
  // The voice still exists and is ready, but can_use also depends on its being switched on.
  EXPECT_EQ(body_of(client_->Get("/api/custom-voice/status", auth()))["can_use"], false);

  r = client_->Post("/api/custom-voice/delete", auth(), "", "application/json");
  EXPECT_EQ(r->status, 200);
  Json j = body_of(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["deleted"], true);
  EXPECT_EQ(j["customVoice"]["status"], "none");
  // The snapshot has to be built after the deletion; one taken earlier would still show the voice
  // and differ from the top-level value.
  EXPECT_EQ(j["state"]["customVoice"], j["customVoice"]);
  EXPECT_EQ(j["state"]["screen"], "main");

  // A refused delete is answered unchanged, without the snapshot.
  local_->set_fault("voice.delete", localcloud::Fault{{}, 409, localcloud::FaultBody::json_error, "Busy", 1});
  r = client_->Post("/api/custom-voice/delete", auth(), "", "application/json");
  EXPECT_EQ(r->status, 409);
  // Comparing the whole body also proves that no state was added to the refusal.
  EXPECT_EQ(plain(body_of(r)), plain(Json{{"ok", false}, {"error", "Busy"}}));
}

// The steps share one user and build on each other: a refused password change, an accepted one,
// then deletion, after which the account is gone for the rest of the test.
TEST_F(ApiRoutesTest, AccountRoutesPassThrough) {
  auto r = client_->Post("/api/account/change-password", auth(),
                         R"({"currentPassword":"wrong","newPassword":"abcdefgh1"})", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(plain(body_of(r)), plain(Json{{"ok", false}, {"error", "Current password is incorrect"}}));
  r = client_->Post("/api/account/change-password", auth(),
                    R"({"currentPassword":"tolkaris-demo","newPassword":"abcdefgh1"})", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(local_->state().user_by_email("demo@tolkaris.test")->password, "abcdefgh1");

  // Deletion sends no body; the hosted message comes back as it is.
  const auto headers = auth();
  // Both deletions use the headers built once above, so the second one presents the token of a
  // user who no longer exists and must get 401, not another success.
  r = client_->Post("/api/account/delete", headers, "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(plain(body_of(r)), plain(Json{{"ok", true}, {"message", "Your account was deleted"}}));
  EXPECT_FALSE(local_->state().user_by_email("demo@tolkaris.test"));
  r = client_->Post("/api/account/delete", headers, "", "application/json");
  EXPECT_EQ(r->status, 401);
}

// fetch_speech_recognition_token returns the bare token and reports a refusal by throwing a
// runtime_error whose text is the hosted message.
TEST_F(ApiRoutesTest, RecognitionTokenAnswers) {
  const HostedEndpoint hosted = ctx_->hosted();
  const std::string token = fetch_speech_recognition_token(hosted, 900, local_->access_token());
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(hosted_requests().back()["path"], "/api/ai/deepgram-token");

  local_->set_fault("deepgram.token",
                    localcloud::Fault{{}, 403, localcloud::FaultBody::json_error, "Quota used up", 1});
  try {
    fetch_speech_recognition_token(hosted, 900, local_->access_token());
    // Without this line a call that wrongly succeeded would skip the catch block, and the test
    // would pass.
    ADD_FAILURE() << "refusal expected";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Quota used up");
  }
}

// Answers of other hosted services, for the token shapes the stand-in does not produce.
TEST(RecognitionToken, AcceptedShapesAndFallbackMessage) {
  httplib::Server peer;
  // The handler reads answer and status by reference on a server thread. The test changes them
  // only between requests, and each fetch waits for its reply, so the two threads do not touch
  // them at the same time.
  std::string answer;
  int status = 200;
  peer.Post("/api/ai/deepgram-token", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"ttl_seconds", 900}}));
    res.status = status;
    res.set_content(answer, "application/json");
  });
  // Binding first yields the port number the endpoint below needs. Listening blocks until stop is
  // called, hence the separate thread.
  const int port = peer.bind_to_any_port("127.0.0.1");
  std::thread t([&] { peer.listen_after_bind(); });
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The base URL ends in two slashes on purpose: the handler is registered for a path with a
  // single one, so the slashes have to be trimmed for the request to reach it.
  HostedEndpoint hosted{"http://127.0.0.1:" + std::to_string(port) + "//", "0.3.1",
                        std::make_shared<net::HttpClient>()};

  // A leading "!" marks an expected exception text, so a returned token and a thrown message
  // cannot be confused. The rows show that accessToken wins over access_token, that an empty token
  // counts as none, and that a token is ignored unless "ok" is true and the status is a success.
  const struct {
    int status;
    const char* answer;
    std::string token_or_error;
  } cases[] = {
      {200, R"({"ok":true,"access_token":"snake"})", "snake"},
      {200, R"({"ok":true,"accessToken":"camel","access_token":"snake"})", "camel"},
      {200, R"({"ok":true,"accessToken":"","access_token":""})", "!Speech recognition token is unavailable"},
      {200, R"({"accessToken":"x"})", "!Speech recognition token is unavailable"},
      {200, R"({"ok":false,"error":"Not allowed"})", "!Not allowed"},
      {500, R"({"ok":true,"accessToken":"x"})", "!Speech recognition token is unavailable"},
      {200, "not json", "!Tolkaris service is temporarily unavailable."},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.answer;
    std::string got;
    try {
      got = fetch_speech_recognition_token(hosted, 900, "t");
    } catch (const std::runtime_error& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.token_or_error) << c.answer;
  }
  // Pooled connections would hold the peer's workers until their keep-alive ends.
  hosted.client.reset();
  // stop must come before join, because the thread stays in its listening loop until then. Leaving
  // out join would end the program when the thread object is destroyed.
  peer.stop();
  t.join();
}

}  // namespace
}  // namespace tolkaris::api::test

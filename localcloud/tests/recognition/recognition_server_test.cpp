// The recognition stand-in's refusals, checked with a plain HTTPS client that asks for an upgrade.
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/cloud_state.h"
#include "local_cloud.h"
#include "recognition/recognition_tokens.h"

namespace localcloud {
namespace {

// Starts a newly built cloud for each test; upgrade() and the tests reach its records, tokens and
// faults through cloud_.
class RecognitionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs that share a temp directory from using each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("recognition-test-" + random_hex(6));
    LocalCloudOptions options;
    options.pki_dir = dir_ / "pki";
    cloud_ = std::make_unique<LocalCloud>(options);
    cloud_->start();
  }
  void TearDown() override {
    // The cloud goes first, because its pki directory lies inside the directory removed next.
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Status of the answer to an upgrade request to `target` with `token` ("" sends no Authorization header).
  int upgrade(const std::string& target, const std::string& token) {
    httplib::SSLClient client("127.0.0.1", cloud_->recognition().port());
    client.set_ca_cert_path(cloud_->pki().ca_cert.c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // An accepted upgrade leaves the client waiting for a body that never comes; the stand-in's
    // record tells the status then.
    client.set_read_timeout(1, 0);
    auto res = client.Get(target, headers);
    // The client's own answer wins. Without one, the last recorded connection supplies the status,
    // which fits this request only while calls are made one after another.
    if (res) return res->status;
    const auto conns = cloud_->recognition().connections();
    // With no record either, -1 matches no expected status, so the comparison in the test fails.
    return conns.empty() ? -1 : conns.back().http_status;
  }

  std::filesystem::path dir_;
  std::unique_ptr<LocalCloud> cloud_;
};

constexpr const char* kQuery = "/v1/listen?model=nova-3&encoding=linear16&sample_rate=48000&channels=1";

TEST_F(RecognitionServerTest, RefusesWhatTheServiceWouldRefuse) {
  register_recognition_token(cloud_->state(), "good");
  // Expires one second in the past, so the token is registered but already out of date.
  register_recognition_token(cloud_->state(), "expired", unix_now() - 1);
  struct Case {
    std::string target;
    std::string token;
    int status;
  };
  for (const auto& c :
       std::vector<Case>{{kQuery, "", 401},
                         {kQuery, "unknown", 401},
                         {kQuery, "expired", 401},
                         {"/v2/other?model=nova-3", "good", 404},
                         {"/v1/listen?model=nova-3&encoding=opus&sample_rate=48000&channels=1", "good", 400},
                         {"/v1/listen?model=nova-3&encoding=linear16&channels=1", "good", 400},
                         {kQuery, "good", 101}}) {
    EXPECT_EQ(upgrade(c.target, c.token), c.status) << c.target << " token=" << c.token;
  }
  const auto conns = cloud_->recognition().connections();
  // Refusals are recorded as well, so seven cases leave seven records in table order. Index 1 is
  // the unknown token, whose record must hide the value sent; index 6 is the accepted request.
  // Inserting a case shifts these indices.
  ASSERT_EQ(conns.size(), 7u);
  EXPECT_EQ(conns[1].header("Authorization"), "Bearer <redacted>");
  EXPECT_EQ(conns[6].query_value("sample_rate"), "48000");
}

TEST_F(RecognitionServerTest, ConnectFaultRefusesTheNextUpgradeOnly) {
  register_recognition_token(cloud_->state(), "good");
  // With remaining = 1 the fault is spent on a single upgrade, so the same token gets 503 first
  // and 101 right after.
  cloud_->state().faults().set(
      "recognition.connect",
      Fault{.delay = {}, .status = 503, .body = FaultBody::normal, .error = "busy", .remaining = 1});
  EXPECT_EQ(upgrade(kQuery, "good"), 503);
  EXPECT_EQ(upgrade(kQuery, "good"), 101);
}

TEST(RecognitionScript, PhrasesBecomeInterimsThenOneFinalPacedByWordEnds) {
  const auto words = timed_words("Hello, world!", 1.0, 0.5);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "hello");
  EXPECT_EQ(words[0].punctuated_word, "Hello,");
  const auto steps = phrase_steps(words, 0.3);
  // Two words give three steps, the last of them final. It waits for the last word's end plus the
  // 0.3 passed above, and carries both words.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps[0].message["is_final"].get<bool>());
  EXPECT_DOUBLE_EQ(steps[0].after_audio_s, words[0].end);
  EXPECT_TRUE(steps[2].message["is_final"].get<bool>());
  EXPECT_DOUBLE_EQ(steps[2].after_audio_s, words[1].end + 0.3);
  EXPECT_EQ(steps[2].message["channel"]["alternatives"][0]["words"].size(), 2u);

  RecognitionScript looped{steps, 10.0, {}};
  // Cycle 1 of a script with period 10.0 moves both the pacing and the word times inside the
  // message by 10.0, so the two stay in step.
  const auto second = script_cycle(looped, 1);
  EXPECT_DOUBLE_EQ(second[0].after_audio_s, steps[0].after_audio_s + 10.0);
  EXPECT_DOUBLE_EQ(second[2].message["channel"]["alternatives"][0]["words"][1]["end"].get<double>(),
                   words[1].end + 10.0);
}

}  // namespace
}  // namespace localcloud

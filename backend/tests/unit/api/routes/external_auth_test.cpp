/*
 * Covers the hand-off of a browser sign-in to the desktop. The browser's page posts its tokens to
 * the callback route, which checks the origin and the tokens and puts them in ExternalAuthSlot;
 * the session route takes them out again, at most once. The route tests run over HTTP through the
 * shared fixture, while the slot tests call store and take directly to check expiry and concurrent
 * readers.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api_routes_fixture.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api::test {
namespace {

httplib::Headers from(const std::string& origin) { return {{"Origin", origin}}; }
// The shell's page: an allowed origin in every build.
const std::string kPage = build::kWebviewSchemeOrigin;

TEST_F(ApiRoutesTest, BrowserHandOffIsDeliveredOnce) {
  const auto origin = from(kPage);
  // Blanks around a token are trimmed, so "  at-1 " comes back as "at-1", and flow is returned
  // under the name type.
  auto r = client_->Post("/api/auth/external-callback", origin,
                         R"({"access_token":"  at-1 ","refresh_token":"rt-1","flow":"recovery"})", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}}));
  EXPECT_EQ(
      body_of(client_->Get("/api/auth/external-session")),
      (Json{{"ok", true}, {"result", {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"type", "recovery"}}}}));
  // The read above emptied the slot; an empty slot is still a successful answer, with a null
  // result.
  EXPECT_EQ(body_of(client_->Get("/api/auth/external-session")), (Json{{"ok", true}, {"result", nullptr}}));

  // The newer of two callbacks wins; `type` beats `flow`; neither gives "signin".
  client_->Post("/api/auth/external-callback", origin,
                R"({"access_token":"a1","refresh_token":"r1","type":"signup","flow":"recovery"})", "application/json");
  client_->Post("/api/auth/external-callback", origin, R"({"access_token":"a2","refresh_token":"r2"})",
                "application/json");
  EXPECT_EQ(body_of(client_->Get("/api/auth/external-session"))["result"],
            (Json{{"access_token", "a2"}, {"refresh_token", "r2"}, {"type", "signin"}}));
}

TEST_F(ApiRoutesTest, BrowserHandOffRefusals) {
  // Fills the slot first, so that the last check can tell a refused callback from one that
  // overwrote or cleared the record.
  client_->Post("/api/auth/external-callback", from(kPage), R"({"access_token":"keep","refresh_token":"keep"})",
                "application/json");
  const struct {
    std::string origin;
    std::string body;
    int status;
    Json answer;
  } cases[] = {
      {"https://evil.example",
       R"({"access_token":"a","refresh_token":"r"})",
       403,
       {{"ok", false}, {"error", "Forbidden"}}},
      {"", R"({"access_token":"a","refresh_token":"r"})", 403, {{"ok", false}, {"error", "Forbidden"}}},
      {kPage, R"({"access_token":"a","refresh_token":"   "})", 400, {{"ok", false}, {"error", "Missing auth tokens"}}},
      {kPage, R"({"access_token":"a"})", 400, {{"ok", false}, {"error", "Missing auth tokens"}}},
      {kPage, R"({"access_token":"a","refresh_token":7})", 400, {{"ok", false}, {"error", "Missing auth tokens"}}},
      {kPage, "not json", 400, {{"ok", false}, {"error", "Missing auth tokens"}}},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // The empty origin row sends no Origin header at all, and that is refused just like a foreign
    // one.
    if (!c.origin.empty()) headers = from(c.origin);
    const auto r = client_->Post("/api/auth/external-callback", headers, c.body, "application/json");
    EXPECT_EQ(r->status, c.status) << c.origin << " " << c.body;
    EXPECT_EQ(body_of(r), c.answer) << c.body;
  }
  // None of the refused callbacks touched the slot.
  EXPECT_EQ(body_of(client_->Get("/api/auth/external-session"))["result"]["access_token"], "keep");
}

TEST(ExternalAuthSlot, RecordsExpireAfterTenMinutes) {
  // The slot reads this variable as its clock, in seconds, so the test needs no waiting.
  double now = 1000;
  ExternalAuthSlot slot([&] { return now; });
  slot.store("a", "r", "signin");
  now += 600;
  // Exactly 600 seconds is still valid: stored at 1000, taken at 1600. The second record, stored
  // at 1600, is asked for at 2201 and has expired.
  EXPECT_TRUE(slot.take());
  slot.store("a", "r", "signin");
  now += 601;
  EXPECT_FALSE(slot.take());
  now += 1;
  EXPECT_FALSE(slot.take()) << "an expired record is discarded, not kept";
}

// take() must test and empty the slot in one step. If these were separate, two readers could both
// find the record and the same tokens would be delivered twice.
TEST(ExternalAuthSlot, ConcurrentReadersNeverShareARecord) {
  ExternalAuthSlot slot;
  for (int round = 0; round < 200; ++round) {
    slot.store("a", "r", "signin");
    std::atomic<int> delivered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        if (slot.take()) ++delivered;
      });
    }
    // Joining before the check makes the count final, and no thread outlives the counter it refers
    // to.
    for (auto& t : readers) t.join();
    ASSERT_EQ(delivered, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace tolkaris::api::test

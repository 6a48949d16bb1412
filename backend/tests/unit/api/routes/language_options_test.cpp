// The settings screen's language lists: the hosted service's when it answers them, the built-in
// ones when it does not.
#include <gtest/gtest.h>

#include "api/hosted/hosted_proxy.h"
#include "api/state/language_options.h"
#include "api_routes_fixture.h"
#include "common/faults.h"

namespace tolkaris::api::test {
namespace {

using namespace std::chrono_literals;

// The status comes before the delay, so a delayed fault has to pass a status as well, as in
// fault(normal, 0, 2000ms).
localcloud::Fault fault(localcloud::FaultBody body, int status = 0, std::chrono::milliseconds delay = 0ms) {
  localcloud::Fault f;
  f.body = body;
  f.status = status;
  f.delay = delay;
  f.error = "down";
  return f;
}

// Searches the named list for a label. The options are const, so a missing list cannot be created
// on access as it would be otherwise; the name must be one that exists.
bool offers(const Json& options, const std::string& list, const std::string& label) {
  for (const auto& o : options[list]) {
    if (o["label"] == label) return true;
  }
  return false;
}

class LanguageOptionsTest : public ApiRoutesTest {
 protected:
  // Builds a new source from the endpoint as configured at this moment. A source keeps a good
  // answer, so a test has to call this again after changing the URL, or to have the service asked
  // afresh.
  void use_hosted_languages(std::chrono::milliseconds timeout = 2500ms) {
    ctx_->languages = hosted_language_options(ctx_->hosted(), timeout);
  }
};

TEST_F(LanguageOptionsTest, TheHostedServiceOffersTheInstalledTargetsToBothRoutes) {
  use_hosted_languages();
  const Json options = body_of(client_->Get("/api/settings/options"));
  EXPECT_TRUE(offers(options, "languages", "Spanish")) << options.dump();
  EXPECT_TRUE(offers(options, "sourceLanguages", "English")) << options.dump();
  EXPECT_TRUE(offers(options, "sourceLanguages", "Auto-detect")) << options.dump();
  for (const auto& o : options["languages"]) EXPECT_EQ(o.size(), 2u) << "only value and label: " << o.dump();
  // The snapshot must embed the very lists the options route gives, so the two routes cannot drift
  // apart.
  EXPECT_EQ(body_of(client_->Get("/api/app-state", auth()))["settingsOptions"], options);

  // The answer is kept: a service that fails afterwards changes nothing.
  local_->set_fault("desktop.languages", fault(localcloud::FaultBody::json_error, 500));
  EXPECT_EQ(body_of(client_->Get("/api/settings/options")), options);
}

TEST_F(LanguageOptionsTest, AnyFailureOfTheServiceGivesTheBuiltInLists) {
  const Json built_in = settings_options();
  struct Case {
    const char* what;
    localcloud::Fault fault;
  };
  // The slow row holds its answer back for 2000 ms against the 300 ms time-out used below.
  const std::vector<Case> cases{
      {"an error answer", fault(localcloud::FaultBody::json_error, 503)},
      {"a body that is not JSON", fault(localcloud::FaultBody::not_json)},
      {"a JSON array", fault(localcloud::FaultBody::json_array)},
      {"an answer slower than the time-out", fault(localcloud::FaultBody::normal, 0, 2000ms)},
      {"a body cut off", fault(localcloud::FaultBody::drop_mid_body)},
  };
  for (const auto& c : cases) {
    local_->set_fault("desktop.languages", c.fault);
    // Each row gets a new source, so nothing kept from an earlier row can stand in for its result.
    use_hosted_languages(300ms);
    EXPECT_EQ(body_of(client_->Get("/api/settings/options")), built_in) << c.what;
    local_->clear_faults();
  }
  // A service that is not there at all.
  ctx_->config.hosted_api_url = "https://127.0.0.1:1/";
  use_hosted_languages(300ms);
  EXPECT_EQ(body_of(client_->Get("/api/app-state", auth()))["settingsOptions"], built_in);
}

// A usable answer is cut down to its two lists: the "ok" key of the input is missing from the
// expected result.
TEST(LanguageOptionsAnswer, OnlyTwoNonEmptyListsOfLabelledOptionsAreUsable) {
  const Json option = {{"value", "es"}, {"label", "Spanish"}};
  const Json good = {{"ok", true}, {"sourceLanguages", {option}}, {"languages", {option}}};
  EXPECT_EQ(language_options_of(good), (Json{{"sourceLanguages", {option}}, {"languages", {option}}}));
  // One bad list spoils the whole answer, even when the other is good. The rows go from no object
  // at all, through a missing and an empty list, to an option without a label, a value that is a
  // number and a list that is a string. In this notation {{"value", "es"}} is an object, and one
  // more pair of braces makes it a list of one option.
  const std::vector<Json> unusable{
      Json::array(),
      {{"sourceLanguages", {option}}},
      {{"sourceLanguages", {option}}, {"languages", Json::array()}},
      {{"sourceLanguages", {option}}, {"languages", {{{"value", "es"}}}}},
      {{"sourceLanguages", {option}}, {"languages", {{{"value", 3}, {"label", "Three"}}}}},
      {{"sourceLanguages", "English"}, {"languages", {option}}},
  };
  for (const auto& answer : unusable) EXPECT_FALSE(language_options_of(answer)) << answer.dump();
}

}  // namespace
}  // namespace tolkaris::api::test

// The identity stand-in against a real TLS client on loopback, as the interface's identity client
// talks to it.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_cloud.h"

namespace {

using nlohmann::json;

// Each test gets its own server in this process and a client that trusts only that server's CA, so
// a changed password or an added account doesn't reach the next test. Tests act mostly over HTTPS
// and use `cloud_->state()` to prepare accounts or check what the server holds.
class IdentityRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    localcloud::LocalCloudOptions options;
    options.pki_dir = std::filesystem::temp_directory_path() / "tolkaris-identity-test-pki";
    cloud_ = std::make_unique<localcloud::LocalCloud>(options);
    cloud_->start();
    // Made after `start()`, since the port is asked of the running server.
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", cloud_->https_port());
    client_->set_ca_cert_path(cloud_->pki().ca_cert.string());
    // With verification on, a certificate that the CA didn't sign makes every request fail before
    // any route is reached.
    client_->enable_server_certificate_verification(true);
  }

  // GoogleTest calls this even when `SetUp` threw, so `cloud_` may still be null.
  void TearDown() override {
    if (cloud_) cloud_->stop();
  }

  // An empty token sends no Authorization header at all, rather than one with an empty bearer
  // value.
  httplib::Result post(const std::string& path, const json& body, const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client_->Post(path, headers, body.dump(), "application/json");
  }

  // Also serves for refusals: the caller passes the status it expects and gets the parsed body
  // back, error fields included.
  json sign_in(const std::string& email, const std::string& password, int expected_status = 200) {
    auto res = post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expected_status);
    return json::parse(res->body);
  }

  // Doubles as the probe for whether a session is still alive: 200 with the account, or 401 once
  // it has ended.
  json get_user(const std::string& token, int expected_status) {
    auto res = client_->Get("/auth/v1/user", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expected_status);
    return json::parse(res->body);
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<localcloud::LocalCloud> cloud_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(IdentityRoutes, PasswordGrantIssuesASessionTheHostedStandInAccepts) {
  const auto& config = cloud_->state().config();
  const json session = sign_in(config.demo_email, config.demo_password);
  // Must hold before the token is read as a string further down, as the JSON library throws on
  // another type.
  ASSERT_TRUE(session["access_token"].is_string());
  EXPECT_EQ(session["token_type"], "bearer");
  EXPECT_GT(session["expires_at"].get<long long>(), 0);
  EXPECT_EQ(session["user"]["email"], config.demo_email);
  EXPECT_EQ(session["user"]["identities"][0]["provider"], "email");
  // Looks the token up in the shared state directly instead of over HTTP, which ties the issued
  // session to the demo account's id.
  const auto user = cloud_->state().user_for_access_token(session["access_token"].get<std::string>());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->id, cloud_->state().demo_user_id());
}

TEST_F(IdentityRoutes, WrongCredentialsAndUnconfirmedAccountsAreRefused) {
  const auto& config = cloud_->state().config();
  struct Case {
    std::string email, password, code;
  };
  // The last argument leaves the account unconfirmed. Its case below sends the right password, so
  // only the lack of confirmation can be what refuses it.
  cloud_->state().add_user("pending@tolkaris.test", "secret-pass", false);
  // An unknown address and a wrong password must give the same code, so the answer doesn't tell
  // whether an account exists.
  for (const Case& c : {Case{config.demo_email, "wrong", "invalid_credentials"},
                        Case{"nobody@tolkaris.test", "whatever", "invalid_credentials"},
                        Case{"pending@tolkaris.test", "secret-pass", "email_not_confirmed"}}) {
    const json answer = sign_in(c.email, c.password, 400);
    EXPECT_EQ(answer["error_code"], c.code) << c.email;
    EXPECT_TRUE(answer["msg"].is_string());
  }
}

// Sends the same body twice. The first request exchanges the refresh token for a new one, which
// uses up the old, so the second has to fail with 400.
TEST_F(IdentityRoutes, RefreshRotatesTheRefreshToken) {
  const auto& config = cloud_->state().config();
  const json session = sign_in(config.demo_email, config.demo_password);
  const json body = {{"refresh_token", session["refresh_token"]}};
  auto first = post("/auth/v1/token?grant_type=refresh_token", body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(json::parse(first->body)["refresh_token"], session["refresh_token"]);
  auto reused = post("/auth/v1/token?grant_type=refresh_token", body);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 400);
}

TEST_F(IdentityRoutes, PasswordChangeTakesEffectForTheNextSignIn) {
  const auto& config = cloud_->state().config();
  const std::string token = sign_in(config.demo_email, config.demo_password)["access_token"];
  EXPECT_EQ(get_user(token, 200)["email"], config.demo_email);
  // Three characters are too few; the refusal is a 422, apart from the 400 that failed sign-ins
  // get.
  auto short_password = client_->Put("/auth/v1/user", {{"Authorization", "Bearer " + token}},
                                     json{{"password", "abc"}}.dump(), "application/json");
  ASSERT_TRUE(short_password);
  EXPECT_EQ(short_password->status, 422);
  auto changed = client_->Put("/auth/v1/user", {{"Authorization", "Bearer " + token}},
                              json{{"password", "a-new-password"}}.dump(), "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  // Both directions are checked: the old password stops working and the new one starts to.
  sign_in(config.demo_email, config.demo_password, 400);
  sign_in(config.demo_email, "a-new-password", 200);
}

TEST_F(IdentityRoutes, SignUpNeedsTheConfirmationLinkBeforeSignIn) {
  // The address goes in with outer spaces and capitals, while every later step uses the trimmed
  // lower-case form, so the server has to normalise it on sign-up.
  auto res = post("/auth/v1/signup?redirect_to=http%3A%2F%2F127.0.0.1%3A1420%2Fauth%2Fconfirmed%2F",
                  {{"email", " New.User@Tolkaris.test "}, {"password", "long-enough"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json::parse(res->body)["confirmation_sent_at"].is_string());
  // The password is right, but the address isn't confirmed yet; the same call succeeds at the end
  // of the test.
  sign_in("new.user@tolkaris.test", "long-enough", 400);

  // The admin route stands in for the user's mailbox and is where the test gets the confirmation
  // token.
  auto mail = client_->Get("/__admin/identity/mail?email=new.user@tolkaris.test");
  ASSERT_TRUE(mail);
  const json box = json::parse(mail->body)["mail"];
  // Exactly one mail is expected, and the lines below index it, so the test stops here otherwise.
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["type"], "signup");
  auto verify = client_->Get("/auth/v1/verify?token=" + box[0]["token"].get<std::string>() + "&type=signup");
  ASSERT_TRUE(verify);
  // The client doesn't follow redirects by default, so the 303 and its Location can be looked at
  // directly.
  EXPECT_EQ(verify->status, 303);
  const std::string location = verify->get_header_value("Location");
  // `rfind` with position 0 matches only at the very start, so this tests for a prefix: the
  // decoded `redirect_to` followed by the session in the fragment.
  EXPECT_EQ(location.rfind("http://127.0.0.1:1420/auth/confirmed/#access_token=", 0), 0u) << location;
  EXPECT_NE(location.find("type=signup"), std::string::npos);
  sign_in("new.user@tolkaris.test", "long-enough", 200);
}

// The status is the same 200 a new address gets. The body must not give out the real account's id,
// and its empty `identities` list is what marks the answer as not a new account.
TEST_F(IdentityRoutes, SignUpForAnExistingAddressLooksLikeANewOne) {
  const auto& config = cloud_->state().config();
  auto res = post("/auth/v1/signup", {{"email", config.demo_email}, {"password", "long-enough"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json user = json::parse(res->body);
  EXPECT_NE(user["id"], cloud_->state().demo_user_id());
  EXPECT_TRUE(user["identities"].empty());
}

// Opens sessions a and b, ends a with local scope and finds b alive. Then c signs out without a
// scope, which means global, and b must end along with c although b never asked for it.
TEST_F(IdentityRoutes, LocalSignOutEndsOneSessionGlobalEndsAll) {
  const auto& config = cloud_->state().config();
  const std::string a = sign_in(config.demo_email, config.demo_password)["access_token"];
  const std::string b = sign_in(config.demo_email, config.demo_password)["access_token"];
  auto local = post("/auth/v1/logout?scope=local", json::object(), a);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 204);
  get_user(a, 401);
  get_user(b, 200);
  const std::string c = sign_in(config.demo_email, config.demo_password)["access_token"];
  auto global = post("/auth/v1/logout", json::object(), c);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->status, 204);
  get_user(b, 401);
  get_user(c, 401);
}

TEST_F(IdentityRoutes, GoogleAddressSignsInAGoogleAccount) {
  auto res =
      client_->Get("/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fsite.test%2Fauth%2Fcallback%2F");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  const std::string location = res->get_header_value("Location");
  // 13 is the length of "access_token=", so `start` points at the first character of the token.
  const auto start = location.find("access_token=") + 13;
  // The token runs up to the next "&". If none follows, the length becomes huge and `substr` cuts
  // it off at the end of the string.
  const std::string token = location.substr(start, location.find('&', start) - start);
  const json user = get_user(token, 200);
  EXPECT_EQ(user["app_metadata"]["provider"], "google");
}

// A browser sends this OPTIONS request before a cross-origin call with custom headers and makes
// the call only if the answer names its origin and those headers.
TEST_F(IdentityRoutes, PreflightAllowsTheIdentityClientHeaders) {
  auto res = client_->Options("/auth/v1/token?grant_type=password", {{"Origin", "http://127.0.0.1:1420"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1420");
  EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("apikey"), std::string::npos);
}

}  // namespace

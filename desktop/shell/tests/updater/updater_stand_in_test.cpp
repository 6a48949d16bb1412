// The updater against the hosted stand-in over TLS: each release knob, and an install into a
// temporary install root.
#include <gtest/gtest.h>

#include <atomic>

#include <httplib.h>

#include "archive_builder.h"
#include "bridge/command_registry.h"
#include "commands/shell_commands.h"
#include "local_cloud.h"
#include "minisign_fixture.h"
#include "updater/updater.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UpdaterStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localcloud::LocalCloudOptions options;
    options.pki_dir = dir.path() / "pki";
    cloud = std::make_unique<localcloud::LocalCloud>(options);
    cloud->start();

    signing = testing::MinisignKey::generate(dir.path(), "release");
    other = testing::MinisignKey::generate(dir.path(), "other");
    package = testing::build_tar_gz(testing::application_tree("0.3.2"));
    package_file = dir.path() / "tolkaris-0.3.2.tar.gz";
    testing::write_file(package_file, package);
    // Needs the started cloud, since the upload goes over its HTTPS address. Only the package is
    // uploaded here; without a call to offer there is no release to find.
    put("/__admin/hosted/update-package", package, "application/gzip");

    root = dir.path() / "apps" / "tolkaris";
    fs::create_directories(root);
    // The helper returns a bool so that a broken starting tree fails here, before a test body
    // runs.
    ASSERT_TRUE(unpack_old_tree());
  }
  void TearDown() override { cloud->stop(); }

  // Writes the old version straight to disk, independent of the archive code that the install
  // itself uses.
  bool unpack_old_tree() {
    for (const auto& item : testing::application_tree("0.3.1")) {
      // Folder entries are skipped because the parents of each file are created just before it is
      // written.
      if (item.type == AE_IFDIR) continue;
      fs::create_directories((root / item.path).parent_path());
      testing::write_file(root / item.path, item.content);
    }
    return fs::exists(root / "bin/tolkaris-ui");
  }

  void put(const std::string& path, const std::string& body, const char* type = "application/json") {
    httplib::Client client(cloud->https_url());
    client.set_ca_cert_path(cloud->pki().ca_cert.string());
    auto res = client.Put(path, body, type);
    // A fatal assertion leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(res && res->status == 200) << path;
  }

  // Offers `release` (merged over a newer, correctly signed release in the single form).
  void offer(const json& overrides = json::object()) {
    // The signature field holds the whole text of the minisign signature file, encoded as Base64
    // once more.
    json release{{"version", "0.3.2"},
                 {"notes", "Better translations"},
                 {"pub_date", "2026-12-15T10:00:00Z"},
                 {"signature", testing::encode_base64(signing.sign(package_file))}};
    release.update(overrides);
    put("/__admin/hosted/update-release", release.dump());
  }

  Updater make_updater(std::string ca_bundle = "") {
    UpdaterConfig config;
    config.endpoint = cloud->https_url() + kUpdateEndpointPath;
    config.public_key = signing.setting();
    config.target = build_update_target("0.3.1");
    config.ca_bundle = ca_bundle.empty() ? cloud->pki().ca_cert.string() : ca_bundle;
    // Both callbacks capture the fixture, so the updater must not outlive the test. The first
    // creates the installer for the scratch install root, and the second stands for stopping the
    // backend.
    return Updater(
        config, [this]() -> Result<std::unique_ptr<UpdateInstaller>> { return create_tree_swap_installer(root); },
        [this] {
      // The backend is stopped while the running tree is still in place.
      backend_stopped_with = testing::read_file(root / "bin/tolkaris-api-brain");
      ++backend_stops;
        });
  }

  // Declared first so that it is destroyed last, after the cloud whose certificates live inside
  // it.
  testing::ScratchDir dir;
  std::unique_ptr<localcloud::LocalCloud> cloud;
  testing::MinisignKey signing, other;
  std::string package;
  fs::path package_file;
  fs::path root;
  std::string backend_stopped_with;
  int backend_stops = 0;
};

TEST_F(UpdaterStandInTest, NoReleaseIsNoUpdateAndTheRequestNamesThisPlatform) {
  Updater updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found.value().has_value());

  UpdaterConfig encoded;
  encoded.endpoint =
      cloud->https_url() + "/api/desktop/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
  encoded.target = build_update_target("0.3.1");
  encoded.ca_bundle = cloud->pki().ca_cert.string();
  // This updater only checks, so it gets neither an installer factory nor a stop callback, and its
  // configuration has no public key.
  Updater by_encoded(encoded, nullptr, nullptr);
  ASSERT_TRUE(by_encoded.check().ok());

  // The architecture is taken from the build itself, so the test is not tied to one processor
  // type.
  const std::string expected = "/api/desktop/update/linux/" + build_update_target("").arch + "/0.3.1";
  httplib::Client client(cloud->https_url());
  client.set_ca_cert_path(cloud->pki().ca_cert.string());
  auto requests = json::parse(client.Get("/__admin/hosted/update-requests")->body);
  // One request from each updater, in order; the encoded and the plain address must lead to the
  // same path.
  EXPECT_EQ(requests, json::array({expected, expected}));
}

TEST_F(UpdaterStandInTest, NewerReleaseIsOfferedVerifiedAndSwappedIn) {
  offer();
  Updater updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error();
  // Success and the presence of an update are separate answers: the outer result reports whether
  // the check worked, the inner optional whether something newer exists.
  ASSERT_TRUE(found.value().has_value());
  const auto record = found.value()->to_json();
  EXPECT_EQ(record["currentVersion"], "0.3.1");
  EXPECT_EQ(record["version"], "0.3.2");
  EXPECT_EQ(record["date"], "2026-12-15T10:00:00Z");
  EXPECT_EQ(record["body"], "Better translations");
  EXPECT_EQ(record["rawJson"]["version"], "0.3.2");
  EXPECT_TRUE(record["rid"].is_number_integer());

  const Status installed = updater.download_and_install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(backend_stops, 1);
  // The callback read the backend file at the moment it was called. Finding the 0.3.1 text shows
  // that it ran before the trees were swapped.
  EXPECT_EQ(backend_stopped_with, "#!/bin/sh\necho backend 0.3.1\n");
  EXPECT_EQ(testing::read_file(root / "resources/VERSION"), "0.3.2\n");
  // The replaced tree is kept next to the new one under the name tolkaris.previous.
  EXPECT_EQ(testing::read_file(root.parent_path() / "tolkaris.previous/resources/VERSION"), "0.3.1\n");
  // Only the new tree and the one kept for rollback remain beside each other.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tolkaris", "tolkaris.previous"}));

  // Installed once: a second install has nothing to install.
  EXPECT_FALSE(updater.download_and_install().ok());
}

TEST_F(UpdaterStandInTest, OnlyANewerReleaseIsOffered) {
  // An older version, the same version, and a pre-release of the installed one, which sorts below
  // 0.3.1. None is an error; the check succeeds and finds nothing.
  for (const char* version : {"0.3.0", "0.3.1", "0.3.1-rc.1"}) {
    offer({{"version", version}});
    auto found = make_updater().check();
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found.value().has_value()) << version;
  }
  // A pre-release is offered when it is newer, since 0.4.0-beta.1 sorts above 0.3.1. The same step
  // covers the platforms form over the network.
  offer({{"version", "0.4.0-beta.1"}, {"form", "platforms"}});
  auto found = make_updater().check();
  ASSERT_TRUE(found.ok() && found.value().has_value());
  EXPECT_EQ(found.value()->version, "0.4.0-beta.1");
}

TEST_F(UpdaterStandInTest, CheckFailuresReachThePageAsTexts) {
  struct Case {
    const char* name;
    json overrides;
    const char* error;
  };
  // The first row publishes the release under the Windows key only, so the lookup for this
  // platform fails although the document itself is well formed.
  const Case cases[] = {
      {"platforms without our key", {{"form", "platforms"}, {"platformKey", "windows-x86_64"}}, "was not found"},
      {"bad date", {{"pub_date", "yesterday"}}, "RFC 3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.overrides);
    auto found = make_updater().check();
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
  }
  // The stand-in's certificate is trusted only through the configured bundle.
  offer();
  // A valid release is on offer at this point, so the missing certificate bundle is what makes the
  // fetch fail.
  auto untrusted = make_updater("/nonexistent/ca.pem").check();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("Could not fetch a valid release JSON from the remote"), std::string::npos);
}

TEST_F(UpdaterStandInTest, APackageThatDoesNotVerifyOrArriveWholeIsNeverInstalled) {
  struct Case {
    const char* name;
    json overrides;
    const char* fault;  // stand-in fault body for the package download, or null
    const char* error;
  };
  // A genuine minisign signature over the very same package, so the key is the only thing that
  // differs.
  const std::string other_signature = testing::encode_base64(other.sign(package_file));
  const Case cases[] = {
      {"package changed after signing", {{"corruptPackage", true}}, nullptr, "signature check"},
      {"signed with another key", {{"signature", other_signature}}, nullptr, "not with the trusted key"},
      {"signature not Base64", {{"signature", "%%%"}}, nullptr, "Base64"},
      {"download drops mid-body", json::object(), "drop_mid_body", "Failed to download the update"},
      {"package over plain http", {{"insecureUrl", true}}, nullptr, "not HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.overrides);
    if (c.fault != nullptr) {
      // The fault is tied to the package download, so the check before it still gets its normal
      // answer.
      cloud->state().faults().set("update.package", localcloud::fault_from_json({{"body", c.fault}}));
    }
    Updater updater = make_updater();
    auto found = updater.check();
    // The check succeeds in every row, even with a signature that is not Base64: signature and
    // download address are judged only at install time.
    ASSERT_TRUE(found.ok() && found.value().has_value()) << (found.ok() ? "no update" : found.error());
    const Status installed = updater.download_and_install();
    // Cleared before the assertions, because a fatal one leaves the test and the next row needs a
    // working download.
    cloud->state().faults().clear_all();
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    // The counter is never reset between rows, so zero means that no failed install so far has
    // stopped the backend. Verification has to finish before the running application is disturbed.
    EXPECT_EQ(backend_stops, 0);
    EXPECT_EQ(testing::read_file(root / "resources/VERSION"), "0.3.1\n");
    EXPECT_FALSE(fs::exists(root.parent_path() / "tolkaris.previous"));
  }
}

TEST_F(UpdaterStandInTest, AnInstallWithoutAPreviousCheckOrWithAStaleRidIsRefused) {
  Updater updater = make_updater();
  EXPECT_FALSE(updater.download_and_install().ok());
  offer();
  auto found = updater.check();
  ASSERT_TRUE(found.ok() && found.value().has_value());
  // An id that does not match the latest check is refused without discarding the found update,
  // which the next line then installs. The order matters, since a successful install leaves
  // nothing more to install.
  EXPECT_FALSE(updater.download_and_install(found.value()->rid + 1).ok());
  EXPECT_TRUE(updater.download_and_install(found.value()->rid).ok());
}

// The page's update flow through the command bridge: null for no update, the update record, the
// install by the latest check without arguments, and failures as plain texts.
TEST_F(UpdaterStandInTest, PageCommandsAnswerWhatTheInterfaceExpects) {
  Updater updater = make_updater();
  CommandRegistry registry;
  // The commands act on this same updater, so what the check command finds is what the install
  // command uses.
  register_updater_operations(registry, updater);

  auto none = registry.invoke("plugin:updater|check", nullptr);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(registry.invoke("plugin:updater|download_and_install", nullptr).error(),
            "No update has been found to install; check for updates first");

  offer();
  // The first check passed null and this one passes an empty object; the command accepts both as
  // no arguments.
  auto found = registry.invoke("plugin:updater|check", nlohmann::ordered_json::object());
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : found.value().items()) keys.push_back(key);
  // The ordered JSON type keeps insertion order, so this comparison fixes the order of the fields
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));

  auto installed = registry.invoke("plugin:updater|download_and_install", nullptr);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(installed.value().is_null());
  EXPECT_EQ(testing::read_file(root / "resources/VERSION"), "0.3.2\n");

  // The updater still counts 0.3.1 as its current version, because that is set in its
  // configuration and not read from the swapped tree. The check fails on the date.
  offer({{"pub_date", "not a date"}});
  auto failed = registry.invoke("plugin:updater|check", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("RFC 3339"), std::string::npos);

  // After exit's cancel nothing more runs.
  updater.cancel();
  // The release with the bad date is still on offer, so getting this text instead of the date
  // error shows that the cancel takes effect before any answer is parsed.
  EXPECT_EQ(registry.invoke("plugin:updater|check", nullptr).error(), "Tolkaris is closing");
}

}  // namespace
}  // namespace tolkaris::shell

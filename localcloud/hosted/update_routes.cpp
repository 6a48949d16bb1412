/*
 * Answers a desktop client's update check and package download, with admin routes that set what is
 * offered and read back the requests made. The shared state is the "hostedUpdate" object in the
 * state's JSON document; handlers copy what they need under the lock and build the answer after
 * releasing it. Release and package are set separately, so a check can offer a release before its
 * package has been uploaded.
 */
#include "hosted/update_routes.h"

#include "common/http_helpers.h"

namespace localcloud {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxUpdateRequests = 1000;
constexpr const char* kPackageFile = "tolkaris-update.tar.gz";

// Fills in missing keys on each access, so the routes also work on a state nobody has set up. The
// returned reference points into the locked document and must not outlive the with_lock()
// callback.
json& update_ext(json& ext) {
  json& update = ext["hostedUpdate"];
  if (!update.is_object()) update = json::object();
  if (!update.contains("release")) update["release"] = nullptr;
  if (!update.contains("package")) update["package"] = "";
  if (!update.contains("requests")) update["requests"] = json::array();
  return update;
}

// A value of the wrong type counts as missing: a release with "version": 3 is offered with the
// fallback, an empty version.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

void register_update_routes(httplib::Server& server, CloudState& state) {
  server.Get(R"(/api/desktop/update/([^/]+)/([^/]+)/([^/]+))",
             [&state](const httplib::Request& req, httplib::Response& res) {
    const json release = state.with_lock([&req](json& ext) {
      json& update = update_ext(ext);
      // Recorded before the fault check, so failed requests are listed too. Past 1000 entries
      // requests are still answered but no longer recorded.
      if (update["requests"].size() < kMaxUpdateRequests) update["requests"].push_back(req.path);
      return update["release"];
    });
    int forced = 0;
    // A true result ends the request here. Otherwise a nonzero `forced` replaces the usual status
    // while the body is built as normal.
    if (apply_fault(state, "update.release", res, forced)) return;
    if (release.is_null()) {
      res.status = forced != 0 ? forced : 204;
      return;
    }
    const std::string scheme = release.value("insecureUrl", false) ? "http://" : "https://";
    // Built from the request's own Host header, so the download goes to the same address the
    // client used for the check.
    const std::string url = scheme + req.get_header_value("Host") + "/api/desktop/update/package/" + kPackageFile;
    json document{{"version", text_or(release, "version", "")}};
    if (release.contains("notes")) document["notes"] = release["notes"];
    if (release.contains("pub_date")) document["pub_date"] = release["pub_date"];
    const json entry{{"url", url}, {"signature", text_or(release, "signature", "")}};
    if (text_or(release, "form", "single") == "platforms") {
      // A request for linux and x86_64 gives "linux-x86_64" unless the release names another key.
      const std::string key = text_or(release, "platformKey", req.matches[1].str() + "-" + req.matches[2].str());
      document["platforms"] = json{{key, entry}};
    } else {
      document["url"] = entry["url"];
      document["signature"] = entry["signature"];
    }
    json_reply(res, document, forced != 0 ? forced : 200);
  });

  // Does not clash with the check above, whose pattern needs three path segments after "update/"
  // where this one has two.
  server.Get(R"(/api/desktop/update/package/([^/]+))", [&state](const httplib::Request&, httplib::Response& res) {
    auto [package, corrupt] = state.with_lock([](json& ext) {
      json& update = update_ext(ext);
      const bool flip = update["release"].is_object() && update["release"].value("corruptPackage", false);
      return std::make_pair(update["package"].get<std::string>(), flip);
    });
    int forced = 0;
    if (apply_fault(state, "update.package", res, forced)) return;
    if (package.empty()) return json_reply(res, {{"ok", false}, {"error", "No package"}}, 404);
    // Changes the lowest bit of the middle byte, index 5 of 10, so the length stays right while
    // the content does not. Only the local copy is touched, and the empty case has already
    // returned.
    if (corrupt) package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
    res.status = forced != 0 ? forced : 200;
    res.set_content(package, "application/gzip");
  });

  server.Put("/__admin/hosted/update-package", [&state](const httplib::Request& req, httplib::Response& res) {
    state.with_lock([&req](json& ext) { update_ext(ext)["package"] = req.body; });
    json_reply(res, {{"ok", true}, {"bytes", req.body.size()}});
  });
  server.Put("/__admin/hosted/update-release", [&state](const httplib::Request& req, httplib::Response& res) {
    const json release = json::parse(req.body, nullptr, false);
    // The parse reports bad JSON as a discarded value instead of throwing. A plain null is valid
    // and withdraws the offer.
    if (release.is_discarded() || !(release.is_null() || release.is_object())) {
      return json_reply(res, {{"ok", false}, {"error", "release must be a JSON object or null"}}, 400);
    }
    state.with_lock([&release](json& ext) { update_ext(ext)["release"] = release; });
    json_reply(res, {{"ok", true}});
  });
  server.Get("/__admin/hosted/update-requests", [&state](const httplib::Request&, httplib::Response& res) {
    json_reply(res, state.with_lock([](json& ext) { return update_ext(ext)["requests"]; }));
  });
  server.Delete("/__admin/hosted/update-requests", [&state](const httplib::Request&, httplib::Response& res) {
    state.with_lock([](json& ext) { update_ext(ext)["requests"] = json::array(); });
    json_reply(res, {{"ok", true}});
  });
}

}  // namespace localcloud

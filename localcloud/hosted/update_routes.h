#pragma once

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"

namespace localcloud {

// The desktop release endpoint of the hosted stand-in, each behind a fault key:
//   GET /api/desktop/update/{target}/{arch}/{version}   "update.release"  (204 while no release is set)
//   GET /api/desktop/update/package/{file}              "update.package"  (the package bytes; the
//                                                                          fault body "drop_mid_body"
//                                                                          cuts the download short)
// The release is answered whatever version asks, so a release older than the caller's is "older".
//
// Test controls:
//   PUT /__admin/hosted/update-package   raw body: the package file (a .tar.gz the test built)
//   PUT /__admin/hosted/update-release   JSON, or null for "no update":
//     {"version": "0.3.2",                     the offered version ("0.3.0" for an older one)
//      "notes": "...",                         optional, passed through
//      "pub_date": "2026-12-15T10:00:00Z",     optional, passed through as is ("yesterday": bad date)
//      "signature": "<Base64 of .minisig>",    the package's signature file, made by the test
//      "form": "single" | "platforms",         top-level url/signature, or a platforms object
//      "platformKey": "linux-x86_64",          platforms key (default: the request's target-arch;
//                                              "windows-x86_64" gives platforms without ours)
//      "corruptPackage": true,                 the served package has one byte flipped
//      "insecureUrl": true}                    the package address uses http://
//   GET/DELETE /__admin/hosted/update-requests  the paths the release endpoint was asked for
void register_update_routes(httplib::Server& server, CloudState& state);

}  // namespace localcloud

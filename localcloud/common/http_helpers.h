#pragma once

#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"

namespace localcloud {

void json_reply(httplib::Response& res, const nlohmann::json& body, int status = 200);

// The bearer token of a request ("" when there is none).
std::string bearer_token(const httplib::Request& req);

// The user behind the request's bearer token, or nullopt after answering 401.
std::optional<CloudUser> require_user(CloudState& state, const httplib::Request& req, httplib::Response& res);

// Applies the fault registered for `endpoint`, if any. Returns true when the fault has answered the
// request (the handler must return at once); a delay-only or status-only fault returns false after
// sleeping, with `forced_status` set to the status to use (0 = the endpoint's own).
bool apply_fault(CloudState& state, const std::string& endpoint, httplib::Response& res, int& forced_status);

}  // namespace localcloud

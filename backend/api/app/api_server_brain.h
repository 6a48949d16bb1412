#pragma once

namespace tolkaris::api {

// Runs the backend program: configuration, trust store, local API server. Returns the exit status.
int run_api_server_brain();

}  // namespace tolkaris::api

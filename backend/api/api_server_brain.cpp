/*
 * Supplies a run_api_server_brain that starts nothing and returns 0.
 */
#include "api/api_server_brain.h"

namespace tolkaris::api {

int run_api_server_brain() { return 0; }

}  // namespace tolkaris::api

// tolkaris-api-brain: the local API server and streaming translation engine.
#include "api/app/api_server_brain.h"

int main() { return tolkaris::api::run_api_server_brain(); }

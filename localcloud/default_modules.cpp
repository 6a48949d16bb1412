// The set of stand-in modules that one localcloud instance serves.
#include <httplib.h>

#include "common/admin_routes.h"
#include "common/cloud_server.h"
#include "hosted/account_routes.h"
#include "hosted/brain_routes.h"
#include "hosted/browser_access.h"
#include "hosted/hosted_engines.h"
#include "hosted/language_routes.h"
#include "hosted/update_routes.h"
#include "identity/identity_routes.h"

namespace localcloud {

// Hands the server one register function per module. register_account_routes shows the shape: it
// takes the HTTP server and the shared CloudState and adds its routes there. A new module needs
// its include and one more line here.
void add_default_modules(CloudServer& server) {
  server.add_module(register_admin_routes);
  server.add_module(register_account_routes);
  server.add_module(register_brain_routes);
  server.add_module(register_engine_routes);
  server.add_module(register_language_routes);
  server.add_module(register_update_routes);
  server.add_module(register_browser_access);
  server.add_module(register_identity_routes);
}

}  // namespace localcloud

#pragma once

#include "common/cloud_state.h"

namespace httplib {
class Server;
}

namespace localcloud {

// The identity-service stand-in under /auth/v1: password and refresh-token grants, the user
// record (read and password change), sign-up with e-mail confirmation, password recovery,
// sign-out and the Google authorisation address. Access tokens come from `CloudState`, so the
// hosted stand-in accepts them. Sent e-mails are kept in a mailbox that tests read at
// GET /__admin/identity/mail?email=<address>.
// Thread safety: handlers run on the server's worker threads; all shared data lives in `CloudState`.
void register_identity_routes(httplib::Server& server, CloudState& state);

}  // namespace localcloud

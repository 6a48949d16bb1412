/*
 * Builds the policy text on the first call and hands out a reference to that one string from then
 * on.
 */
#include "app/content_policy.h"

namespace tolkaris::shell {

const std::string& content_security_policy() {
  // Adjacent literals are joined as they stand, so each directive but the last needs its own "; ".
  static const std::string policy =
      "default-src 'self'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; "
      "img-src 'self' asset: http://asset.localhost data: blob: https:; "
      "media-src 'self' data: blob: https:; "
      "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8790 http://localhost:8790 https: wss:; "
      "worker-src 'self' blob:; "
      "frame-src 'self' https:; "
      "object-src 'none'; "
      "base-uri 'none'; "
      "form-action 'none'";
  return policy;
}

}  // namespace tolkaris::shell

/*
 * Builds the script that gives the page its one way to call commands. Each invoke posts a JSON
 * message to the native handler and returns a promise, settled from the `ok`, `value` and `error`
 * fields of the JSON reply.
 */
#include <nlohmann/json.hpp>

#include "platform/web_host.h"

namespace tolkaris::shell {

// The page sees only `invoke`; the secret stays in this closure, so frames of other origins that
// reach the message handler cannot use it.
std::string bridge_script(const std::string& secret) {
  // Does nothing without the native channel or when a bridge already exists. dump() quotes and
  // escapes the secret into a valid script literal. Freezing the object and locking the property
  // keep later page code from replacing invoke.
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tolkaris;
  if (!channel || window.__TOLKARIS_BRIDGE__) return;
  var secret = )JS" +
         nlohmann::json(secret).dump() + R"JS(;
  var post = channel.postMessage.bind(channel);
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        message = JSON.stringify({ secret: secret, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        reject('Command arguments cannot be serialised: ' + (error && error.message ? error.message : String(error)));
        return;
      }
      post(message).then(function (text) {
        var reply = JSON.parse(text);
        if (reply.ok) resolve(reply.value);
        else reject(String(reply.error));
      }, function (error) {
        reject(error && error.message ? error.message : String(error));
      });
    });
  }
  Object.defineProperty(window, '__TOLKARIS_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

}  // namespace tolkaris::shell

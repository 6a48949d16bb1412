/*
 * Gives route handlers their JSON answers, their bearer-token check and their fault injection.
 * apply_fault draws a fault from the shared CloudState and either answers in the handler's place
 * or hands back a status to force. The streamed faults run as content providers after the handler
 * has returned, so they capture fault settings by value and CloudState by reference, which must
 * outlive the response. They watch the stopping flag so that a shutdown is not held up by a long
 * answer.
 */
#include "common/http_helpers.h"

#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

namespace localcloud {

void json_reply(httplib::Response& res, const nlohmann::json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string bearer_token(const httplib::Request& req) { return bearer_of(req.get_header_value("Authorization")); }

std::optional<CloudUser> require_user(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  auto user = state.user_for_access_token(bearer_token(req));
  if (!user) json_reply(res, {{"ok", false}, {"error", "Unauthorized"}, {"code", "unauthorized"}}, 401);
  return user;
}

bool apply_fault(CloudState& state, const std::string& endpoint, httplib::Response& res, int& forced_status) {
  forced_status = 0;
  auto fault = state.faults().take(endpoint);
  if (!fault) return false;
  // Sleeps on the request's own thread, after take has released the table's lock, so other
  // endpoints are not held up.
  if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  forced_status = fault->status;
  const int status = fault->status != 0 ? fault->status : 200;
  switch (fault->body) {
    case FaultBody::normal:
      return false;
    case FaultBody::not_json:
      res.status = status;
      res.set_content("<html>upstream error</html>", "text/html");
      return true;
    case FaultBody::json_array:
      res.status = status;
      res.set_content("[1,2,3]", "application/json");
      return true;
    case FaultBody::empty:
      res.status = status;
      res.set_content("", "application/json");
      return true;
    case FaultBody::json_error:
      // With no status set, this body answers 400, where the other fault bodies fall back to 200.
      json_reply(res, {{"ok", false}, {"error", fault->error}}, fault->status != 0 ? fault->status : 400);
      return true;
    case FaultBody::drop_mid_body:
    case FaultBody::stall: {
      const bool stall = fault->body == FaultBody::stall;
      res.status = status;
      // Announce a long body, send a piece of it, then close early (drop) or go quiet (stall).
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [stall, &state](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The first call, at offset 0, sends 4096 bytes of the announced 1 MiB. A later call
        // returns false, which makes httplib give up the response short of its length.
        if (offset == 0) {
          const std::string piece(4096, '\0');
          return sink.write(piece.data(), piece.size());
        }
        if (!stall) return false;
        // Waits at most 600 x 100 ms, about a minute, and ends sooner when the client leaves or
        // the servers stop.
        for (int i = 0; i < 600 && sink.is_writable() && !state.stopping(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
      });
      return true;
    }
    case FaultBody::drip: {
      res.status = status;
      const auto interval = fault->interval;
      // Each byte comes before any sensible wait for data runs out, so only a bound on the whole
      // call ends it.
      res.set_content_provider(1 << 20, "application/json",
                               [interval, &state](std::size_t, std::size_t, httplib::DataSink& sink) {
        // The deadline is set anew for each byte. Sleeping in 20 ms slices lets a long interval
        // still notice a shutdown or a lost client.
        const auto until = std::chrono::steady_clock::now() + interval;
        while (std::chrono::steady_clock::now() < until) {
          if (state.stopping() || !sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sink.write(" ", 1);
      });
      return true;
    }
    case FaultBody::oversized: {
      res.status = status;
      const std::size_t size = std::max<std::size_t>(fault->size, 16);
      // Chunked, with no length announced: the client learns the size only by reading.
      res.set_chunked_content_provider(
          "application/json", [size, sent = std::size_t{0}, &state](std::size_t, httplib::DataSink& sink) mutable {
            if (state.stopping()) return false;
            if (sent == 0) {
              sent = 8;
              return sink.write(R"({"pad":")", 8);
            }
            // Room for the closing two bytes is checked before the subtraction below, so that
            // cannot wrap. With size 16: 8 opening bytes, a block of 6, then 2 closing bytes make
            // exactly 16.
            if (sent + 2 >= size) {
              sink.write(R"("})", 2);
              sink.done();
              return true;
            }
            const std::string block(std::min<std::size_t>(65536, size - sent - 2), 'x');
            sent += block.size();
            return sink.write(block.data(), block.size());
          });
      return true;
    }
  }
  return false;
}

}  // namespace localcloud

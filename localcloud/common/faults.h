#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace localcloud {

// What a stand-in endpoint does instead of (or before) its normal answer.
enum class FaultBody {
  normal,         // the endpoint's own answer (possibly after a delay, with `status` forced)
  not_json,       // a text body that is not JSON
  json_array,     // a JSON array instead of an object
  empty,          // an empty body
  json_error,     // {"ok": false, "error": <error>} (with `status`)
  drop_mid_body,  // start the body, then close the connection
  stall,          // start the body, then send nothing more until the client gives up
  drip,           // announce a long body, then send one byte every `interval` until the client gives up
  oversized,      // a JSON object of about `size` bytes, sent as fast as the client takes it
};

struct Fault {
  std::chrono::milliseconds delay{0};
  int status = 0;  // 0 keeps the endpoint's own status
  FaultBody body = FaultBody::normal;
  std::string error;                         // for json_error
  int remaining = -1;                        // how many requests it applies to; -1 = until cleared
  std::chrono::milliseconds interval{1000};  // for drip
  std::size_t size = std::size_t{64} << 20;  // for oversized
};

Fault fault_from_json(const nlohmann::json& j);
std::optional<FaultBody> fault_body_from_string(const std::string& name);

// Faults by endpoint key (e.g. "brain.start", "brain.tts", "user.status"). Thread-safe.
class FaultTable {
 public:
  void set(const std::string& endpoint, Fault fault);
  void clear(const std::string& endpoint);
  void clear_all();
  // The fault for one request to `endpoint`, counting it against `remaining`.
  std::optional<Fault> take(const std::string& endpoint);

 private:
  std::mutex mutex_;
  std::map<std::string, Fault> faults_;
};

}  // namespace localcloud

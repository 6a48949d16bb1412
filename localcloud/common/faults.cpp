/*
 * Turns JSON fault descriptions into Fault values and keeps them in a mutex-guarded table by
 * endpoint key. A request draws its fault through take, which hands back a copy, so the caller can
 * sleep or stream without holding the table's lock.
 */
#include "common/faults.h"

#include <stdexcept>

namespace localcloud {

std::optional<FaultBody> fault_body_from_string(const std::string& name) {
  static const std::map<std::string, FaultBody> kNames = {
      {"normal", FaultBody::normal},         {"not_json", FaultBody::not_json},
      {"json_array", FaultBody::json_array}, {"empty", FaultBody::empty},
      {"json_error", FaultBody::json_error}, {"drop_mid_body", FaultBody::drop_mid_body},
      {"stall", FaultBody::stall},           {"drip", FaultBody::drip},
      {"oversized", FaultBody::oversized},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

Fault fault_from_json(const nlohmann::json& j) {
  Fault f;
  f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  f.status = j.value("status", 0);
  const auto body = fault_body_from_string(j.value("body", std::string("normal")));
  // A missing "body" reads as "normal", but an unknown name throws instead of quietly acting as
  // the default.
  if (!body) throw std::invalid_argument("unknown fault body");
  f.body = *body;
  f.error = j.value("error", std::string());
  f.remaining = j.value("count", -1);
  f.interval = std::chrono::milliseconds(j.value("intervalMs", 1000));
  f.size = j.value("sizeBytes", f.size);
  return f;
}

void FaultTable::set(const std::string& endpoint, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[endpoint] = std::move(fault);
}

void FaultTable::clear(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  faults_.erase(endpoint);
}

void FaultTable::clear_all() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  // Just a positive count is used up: with count 2, the first take leaves 1, the second reaches 0
  // and erases the entry, the third finds nothing. The default -1 stays until cleared. The copy
  // comes first because erase destroys the stored fault.
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  return f;
}

}  // namespace localcloud

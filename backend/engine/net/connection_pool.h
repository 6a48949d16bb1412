#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "engine/net/http_client.h"

namespace tolkaris::net {

// libcurl's process-wide set-up, done once before the first handle is made.
void ensure_curl_global_init();

// "scheme://host:port" of a URL: the key of its connection pool.
std::string pool_key(const std::string& url);

// One connection's worth of libcurl state: a multi handle (which owns the connection cache) and
// the easy handle that runs on it. A pooled client keeps idle slots per host.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The idle connections of one client, by host, most recently used host first.
// Thread safety: acquire() and release() may be called from any thread.
struct Pool {
  HttpClientOptions options;
  std::mutex mutex;
  // Host pools, most recently used first; each holds idle slots.
  std::list<std::pair<std::string, std::vector<std::unique_ptr<Slot>>>> hosts;
  std::atomic<long> connections_opened{0};

  [[nodiscard]] std::size_t max_host_pools() const;
  // An idle slot of the host when the client reuses connections, else a new one.
  std::unique_ptr<Slot> acquire(const std::string& key);
  // Keeps the slot for the host (within the limits); a slot not kept closes its connection.
  void release(const std::string& key, std::unique_ptr<Slot> slot);
};

}  // namespace tolkaris::net

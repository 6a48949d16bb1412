/*
 * Keeps idle libcurl handles so that a later request to the same scheme, host and port can reuse
 * an open connection. A caller turns its URL into a key, takes a slot with acquire() and hands it
 * back through release() under the same key; in between, the slot belongs to that caller alone.
 * Both calls change the shared host list under the pool's mutex, while new slots are created and
 * surplus ones destroyed outside it.
 */
#include "engine/net/connection_pool.h"

#include <algorithm>

namespace tolkaris::net {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string pool_key(const std::string& url) {
  CURLU* u = curl_url();
  std::string key = url;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

Slot::Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
  if (!multi || !easy) throw NetworkError("Could not initialise the HTTP client");
  // One connection per slot: the pool decides how many connections a host gets.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Slot::~Slot() {
  // The easy handle goes first; libcurl wants it gone before the multi handle it ran on.
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

std::size_t Pool::max_host_pools() const {
  const long per_host = std::max(1L, options.max_host_connections);
  // With 100 connections in total and 20 per host this gives 5 host pools; 10 and 20 divide to 0,
  // which is raised to 1.
  return static_cast<std::size_t>(std::max(1L, options.max_total_connections / per_host));
}

std::unique_ptr<Slot> Pool::acquire(const std::string& key) {
  if (options.reuse_connections) {
    std::lock_guard lock(mutex);
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
      if (it->first != key) continue;
      hosts.splice(hosts.begin(), hosts, it);
      if (!it->second.empty()) {
        // Takes the slot returned last.
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        return slot;
      }
      break;
    }
  }
  return std::make_unique<Slot>();
}

void Pool::release(const std::string& key, std::unique_ptr<Slot> slot) {
  if (!options.reuse_connections || !slot) return;
  std::vector<std::unique_ptr<Slot>> evicted;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == key; });
    if (it == hosts.end()) {
      hosts.emplace_front(key, std::vector<std::unique_ptr<Slot>>{});
      it = hosts.begin();
    } else {
      hosts.splice(hosts.begin(), hosts, it);
    }
    // Beyond the per-host limit the connection is closed instead of kept, as a non-blocking pool does.
    if (it->second.size() < static_cast<std::size_t>(std::max(1L, options.max_host_connections))) {
      it->second.push_back(std::move(slot));
    }
    while (hosts.size() > max_host_pools()) {
      for (auto& s : hosts.back().second) evicted.push_back(std::move(s));
      hosts.pop_back();
    }
  }
  // `slot` (if not kept) and `evicted` close their connections here, outside the lock.
}

}  // namespace tolkaris::net

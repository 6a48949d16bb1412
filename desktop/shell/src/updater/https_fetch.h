#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace tolkaris::shell {

struct HttpsFetchOptions {
  std::string ca_bundle;  // PEM bundle of trusted authorities; empty: libcurl's default store
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{0};   // 0: none (large downloads); the stall limit still applies
  std::chrono::seconds stall_timeout{30};  // fails when less than 1 byte/s arrives for this long
  std::size_t max_bytes = 1 << 20;
  const std::atomic<bool>* cancelled = nullptr;  // polled during the transfer
};

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

// GET over HTTPS only: a plain-http address, and a redirect to one, is refused; the peer's
// certificate and host name are verified against the trusted bundle. A body larger than
// `max_bytes` is an error. The failure text never carries the address's query.
Result<HttpsAnswer> https_get(const std::string& url, const HttpsFetchOptions& options);

// True when `url` starts with "https://" (any case).
bool is_https_url(const std::string& url);

}  // namespace tolkaris::shell

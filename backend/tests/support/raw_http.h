#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolkaris::testing {

// A TCP connection to 127.0.0.1:`port` from `source_ip` (127.0.0.2 plays a non-local peer); -1 when
// the connect fails. The caller closes it.
int raw_connect(int port, const std::string& source_ip = "127.0.0.1");

// Sends `request` bytes to 127.0.0.1:`port` from `source_ip` (127.0.0.2 plays a non-local peer),
// then reads until the peer closes or `timeout` passes. Returns everything read.
std::string raw_http_exchange(int port, const std::string& request, const std::string& source_ip = "127.0.0.1",
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Status code of a raw HTTP response ("HTTP/1.1 204 No Content" → 204), 0 when unreadable.
int raw_status(const std::string& response);
// Status codes of every response in a connection's raw reply, in order (pipelined answers).
std::vector<int> raw_statuses(const std::string& reply);
// Value of a header in a raw response ("" when absent); case-insensitive name.
std::string raw_header(const std::string& response, const std::string& name);
std::string raw_body(const std::string& response);

}  // namespace tolkaris::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

namespace tolkaris::api {

// One accepted connection between requests: its socket, its peer and the bytes read ahead.
struct Connection {
  int fd = -1;
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  // Bytes received but not yet consumed, [begin, end) of buffer (a pipelined request may wait there).
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t served = 0;        // requests answered on this connection
  std::chrono::steady_clock::time_point idle_since;
  // Set once the server has finished with the connection and only drains what the peer still sends.
  std::optional<std::chrono::steady_clock::time_point> closing_until;
  std::uint64_t id = 0;

  explicit Connection(int socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

struct SchedulerLimits {
  std::chrono::seconds read_timeout{5};      // the whole request head, and each wait for body bytes
  std::chrono::seconds write_timeout{5};     // each wait for room to send
  std::chrono::seconds idle_timeout{10};     // a kept-alive connection with no request is closed after this
  std::chrono::seconds body_timeout{120};    // the whole body of one request
  std::chrono::seconds closing_drain{2};     // a closed connection's late input is read and dropped this long
  std::chrono::seconds worker_linger{5};     // an idle worker thread ends after this
  std::size_t general_workers = 48;          // threads serving any request
  std::size_t polling_workers = 8;           // threads serving only the polling routes
  std::size_t max_idle_connections = 4096;   // beyond this the longest-idle connection is closed
  std::size_t max_queued_requests = 1024;    // per lane; beyond this the longest-waiting one is closed
  std::size_t keep_alive_max_count = 1000;   // requests per connection
};

// Serves a connection's next request on a worker thread. Returns true when the connection may be
// kept for another request.
using ServeConnection = std::function<bool(Connection&, std::chrono::steady_clock::time_point head_deadline)>;

// Schedules connections without a thread per connection: connections waiting for a request are
// parked on one epoll thread and cost no thread; a connection whose request bytes arrive goes to a
// worker. Two lanes of workers, each capped and growing on demand: one serves only requests for the
// polling routes (recognised from the request line), so slow requests in the other lane cannot
// delay the interface's polling. A connection the server ends is closed in two steps: its sending
// side first, then, once the peer has finished or closing_drain has passed, the socket, with what
// the peer sent meanwhile read and dropped on the epoll thread. Thread-safe; stop() is idempotent
// and bounded in time.
class ConnectionScheduler {
 public:
  ConnectionScheduler(SchedulerLimits limits, ServeConnection serve);
  ~ConnectionScheduler();
  ConnectionScheduler(const ConnectionScheduler&) = delete;
  ConnectionScheduler& operator=(const ConnectionScheduler&) = delete;

  // Paths whose GET requests go to the polling lane; set before the first connection.
  void set_polling_paths(std::set<std::string> paths) { polling_paths_ = std::move(paths); }

  // Takes ownership of an accepted socket.
  void adopt(int socket);
  // Closes every waiting connection, lets running requests finish (bounded) and ends the threads.
  void stop();

  [[nodiscard]] const SchedulerLimits& limits() const { return limits_; }

 private:
  class Lane;

  void park(std::unique_ptr<Connection> connection);
  void close_gracefully(std::unique_ptr<Connection> connection);
  void dispatch(std::unique_ptr<Connection> connection);
  void serve(std::unique_ptr<Connection> connection);
  bool is_polling_request(const Connection& connection) const;
  void poll_loop();
  void close_expired();

  SchedulerLimits limits_;
  ServeConnection serve_;
  std::set<std::string> polling_paths_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread poller_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> parked_;

  std::shared_ptr<Lane> general_;
  std::shared_ptr<Lane> polling_;
};

// The request stream of one connection: reads through the connection's read-ahead buffer, with
// the head of the request bounded by one deadline and every wait bounded by its time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const SchedulerLimits& limits,
                   std::chrono::steady_clock::time_point deadline);

  // Once the head is read, the rest of the request (its body) gets its own allowance.
  void head_complete();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.fd; }

 private:
  bool wait_for(short events, std::chrono::steady_clock::time_point until) const;

  Connection& connection_;
  const SchedulerLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tolkaris::api

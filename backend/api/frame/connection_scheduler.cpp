#include "api/frame/connection_scheduler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolkaris::api {
namespace {

using Clock = std::chrono::steady_clock;

void socket_names(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(service.data());
  }
}

// Reads and drops what the peer of a closing connection still sends; false once the peer has
// finished or the socket failed. Bounded per call, so one sender cannot hold the epoll thread.
bool drop_late_input(int fd) {
  std::array<char, 16384> scratch{};
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Connection::Connection(int socket) : fd(socket), buffer(4096) {
  socket_names(fd, true, remote_ip, remote_port);
  socket_names(fd, false, local_ip, local_port);
}

Connection::~Connection() {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// A capped set of worker threads fed from a queue of ready connections. Threads start on demand
// and end after lingering idle, so an idle program keeps none. The queue holds connections whose
// request has begun to arrive; when it holds max_queued, the connection waiting longest is closed.
class ConnectionScheduler::Lane : public std::enable_shared_from_this<Lane> {
 public:
  using Work = std::function<void(std::unique_ptr<Connection>)>;
  Lane(std::size_t cap, std::size_t max_queued, std::chrono::seconds linger, Work work)
      : cap_(std::max<std::size_t>(cap, 1)),
        max_queued_(std::max<std::size_t>(max_queued, 1)),
        linger_(linger),
        work_(std::move(work)) {}

  void push(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= max_queued_) queue_.pop_front();
    queue_.push_back(std::move(connection));
    if (queue_.size() > idle_ && threads_ < cap_) {
      ++threads_;
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
    wake_.notify_one();
  }

  void stop(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    done_.wait_until(lock, deadline, [this] { return threads_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait_for(lock, linger_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || queue_.empty()) break;
      auto connection = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work_(std::move(connection));
      lock.lock();
    }
    if (--threads_ == 0) done_.notify_all();
  }

  const std::size_t cap_;
  const std::size_t max_queued_;
  const std::chrono::seconds linger_;
  const Work work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::unique_ptr<Connection>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

ConnectionScheduler::ConnectionScheduler(SchedulerLimits limits, ServeConnection serve_request)
    : limits_(limits), serve_(std::move(serve_request)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  auto work = [this](std::unique_ptr<Connection> c) { this->serve(std::move(c)); };
  general_ = std::make_shared<Lane>(limits_.general_workers, limits_.max_queued_requests, limits_.worker_linger, work);
  polling_ = std::make_shared<Lane>(limits_.polling_workers, limits_.max_queued_requests, limits_.worker_linger, work);
  poller_ = std::thread([this] { poll_loop(); });
}

ConnectionScheduler::~ConnectionScheduler() {
  stop();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void ConnectionScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    parked_.clear();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof(one));
  if (poller_.joinable()) poller_.join();
  // Requests in flight get a bounded time to finish; their connections then close.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  polling_->stop(deadline);
  general_->stop(deadline);
}

void ConnectionScheduler::adopt(int socket) { park(std::make_unique<Connection>(socket)); }

void ConnectionScheduler::park(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (parked_.size() >= limits_.max_idle_connections) {
    // Descriptors are finite: the connection idle the longest gives way to the newest.
    auto oldest = std::min_element(parked_.begin(), parked_.end(), [](const auto& a, const auto& b) {
      return a.second->idle_since < b.second->idle_since;
    });
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, oldest->second->fd, nullptr);
    parked_.erase(oldest);
  }
  connection->idle_since = Clock::now();
  connection->id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = connection->id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd, &ev) != 0) return;
  parked_.emplace(connection->id, std::move(connection));
}

void ConnectionScheduler::dispatch(std::unique_ptr<Connection> connection) {
  if (connection->begin == connection->end) {
    char byte = 0;
    const ssize_t n = ::recv(connection->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // The peer closed (or the socket failed) without a request: nothing to serve.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
  (is_polling_request(*connection) ? polling_ : general_)->push(std::move(connection));
}

bool ConnectionScheduler::is_polling_request(const Connection& connection) const {
  std::array<char, 256> head{};
  std::size_t size = 0;
  if (connection.begin < connection.end) {
    size = std::min(head.size(), connection.end - connection.begin);
    std::copy_n(connection.buffer.data() + connection.begin, size, head.data());
  } else {
    const ssize_t n = ::recv(connection.fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    size = static_cast<std::size_t>(n);
  }
  const std::string_view line(head.data(), size);
  if (!line.starts_with("GET ")) return false;
  const std::size_t end = line.find_first_of(" ?", 4);
  // A request line that has not fully arrived is not recognised; the general lane bounds its wait.
  if (end == std::string_view::npos) return false;
  return polling_paths_.count(std::string(line.substr(4, end - 4))) > 0;
}

void ConnectionScheduler::serve(std::unique_ptr<Connection> connection) {
  const bool keep = serve_(*connection, Clock::now() + limits_.read_timeout);
  ++connection->served;
  if (!keep || connection->served >= limits_.keep_alive_max_count) {
    close_gracefully(std::move(connection));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  if (connection->begin < connection->end) {
    dispatch(std::move(connection));  // the next request was already read with this one
  } else {
    park(std::move(connection));
  }
}

// Closing a socket with unread input makes the kernel reset the connection, and a reset can destroy
// the answer before the peer has read it (a refusal sent before the body was read). The answer is
// ended with a FIN instead, and the socket is closed once the peer has finished sending.
void ConnectionScheduler::close_gracefully(std::unique_ptr<Connection> connection) {
  if (::shutdown(connection->fd, SHUT_WR) != 0) return;
  connection->closing_until = Clock::now() + limits_.closing_drain;
  park(std::move(connection));
}

void ConnectionScheduler::poll_loop() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 250);
    std::vector<std::unique_ptr<Connection>> ready;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed, so its id is copied out before a reference is taken to it.
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        auto it = parked_.find(id);
        if (it == parked_.end()) continue;  // the wake-up, or a connection already closed
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
        ready.push_back(std::move(it->second));
        parked_.erase(it);
      }
    }
    for (auto& connection : ready) {
      if (!connection->closing_until) {
        dispatch(std::move(connection));
      } else if (drop_late_input(connection->fd)) {
        park(std::move(connection));
      }
    }
    close_expired();
  }
}

void ConnectionScheduler::close_expired() {
  const auto now = Clock::now();
  const auto cutoff = now - limits_.idle_timeout;
  std::lock_guard lock(mutex_);
  for (auto it = parked_.begin(); it != parked_.end();) {
    const Connection& c = *it->second;
    if (c.closing_until ? *c.closing_until < now : c.idle_since < cutoff) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
}

ConnectionStream::ConnectionStream(Connection& connection, const SchedulerLimits& limits, Clock::time_point deadline)
    : connection_(connection), limits_(limits), deadline_(deadline) {}

void ConnectionStream::head_complete() { deadline_ = Clock::now() + limits_.body_timeout; }

bool ConnectionStream::wait_for(short events, Clock::time_point until) const {
  pollfd p{connection_.fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, remaining_ms(until));
    if (rc > 0) return true;  // ready, or failed: the next call reports which
    if (rc == 0 || errno != EINTR) return false;
  }
}

bool ConnectionStream::is_readable() const {
  return connection_.begin < connection_.end ||
         wait_for(POLLIN, std::min(deadline_, Clock::now() + limits_.read_timeout));
}

bool ConnectionStream::is_writable() const { return wait_for(POLLOUT, Clock::now() + limits_.write_timeout); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  Connection& c = connection_;
  while (c.begin == c.end) {
    // The head of a request must arrive within its deadline however slowly its bytes trickle in.
    const auto until = std::min(deadline_, Clock::now() + limits_.read_timeout);
    if (!wait_for(POLLIN, until)) return -1;
    const ssize_t n = ::recv(c.fd, c.buffer.data(), c.buffer.size(), MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    c.begin = 0;
    c.end = static_cast<std::size_t>(n);
  }
  const std::size_t count = std::min(size, c.end - c.begin);
  std::copy_n(c.buffer.data() + c.begin, count, ptr);
  c.begin += count;
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  const auto until = Clock::now() + limits_.write_timeout;
  for (;;) {
    const ssize_t n = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(POLLOUT, until)) return -1;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.remote_ip;
  port = connection_.remote_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.local_ip;
  port = connection_.local_port;
}

}  // namespace tolkaris::api

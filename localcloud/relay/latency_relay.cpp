/*
 * Accepts TCP connections and passes their bytes to a target and back, each chunk held until a
 * computed due time. One thread runs the io_context; once the target is connected, relay() runs a
 * read_side and a write_side per direction, joined by a Lane. The reader stamps and queues chunks,
 * the writer sleeps until the front one is due and sends it. Lanes need no lock because only the
 * relay thread touches them; the delays and the connection counter are atomics since other threads
 * use them too.
 */
#include "relay/latency_relay.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace localcloud {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One direction's chunks waiting for their delivery time; an empty chunk stands for the end.
struct Lane {
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
  };
  std::deque<Chunk> chunks;
  explicit Lane(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;  // cancelled when a chunk arrives
  Clock::time_point last_due{};
};

}  // namespace

struct LatencyRelay::Impl : std::enable_shared_from_this<LatencyRelay::Impl> {
  // The initialisers depend on declaration order: ioc exists before acceptor, and the delays read
  // the options member, since o has been moved from.
  explicit Impl(Options o)
      : options(std::move(o)),
        acceptor(ioc),
        round_trip_ms(options.round_trip.count()),
        jitter_ms(options.jitter.count()) {}

  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<long> round_trip_ms;
  std::atomic<long> jitter_ms;
  std::atomic<long> accepted{0};
  std::mutex sockets_mutex;
  std::set<std::shared_ptr<tcp::socket>> sockets;
  std::mt19937 random{std::random_device{}()};  // used on the relay thread only
  int bound_port = 0;
  bool stopped = false;  // owner's thread
  bool closing = false;  // relay thread

  Clock::time_point due_time(Lane& lane) {
    // Half the round trip per direction, in microseconds so that odd values survive: 25 ms gives
    // 12500.
    auto delay = std::chrono::microseconds(round_trip_ms.load() * 1000 / 2);
    if (const long j = jitter_ms.load(); j > 0) {
      delay += std::chrono::microseconds(std::uniform_int_distribution<long>(0, j * 1000)(random));
    }
    // A later chunk never overtakes an earlier one, as on a real link.
    lane.last_due = std::max(lane.last_due, Clock::now() + delay);
    // If the previous chunk is due at 60 ms and this one works out at 55 ms, it becomes 60 ms too.
    return lane.last_due;
  }

  void close_both(tcp::socket& a, tcp::socket& b) {
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }

  asio::awaitable<void> read_side(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                  std::shared_ptr<Lane> lane, bool opens_connection) {
    std::vector<char> buffer(64 * 1024);
    bool first = opens_connection;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
      if (ec == asio::error::eof) {
        // A successful read into a non-empty buffer yields at least one byte, so a data chunk is
        // not mistaken for this empty end marker.
        lane->chunks.push_back({due_time(*lane), {}});
        lane->wake.cancel();
        co_return;
      }
      if (ec) {
        close_both(*from, *to);
        lane->wake.cancel();
        co_return;
      }
      Clock::time_point due = due_time(*lane);
      if (first) {
        // The loopback connect skipped the TCP handshake's round trip; the client's first bytes pay it.
        first = false;
        // With a 100 ms round trip and no jitter the first chunk is due 50 + 100 = 150 ms after
        // its arrival; storing that in last_due keeps the second chunk behind it.
        due += std::chrono::milliseconds(round_trip_ms.load());
        lane->last_due = due;
      }
      lane->chunks.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + static_cast<long>(n))});
      lane->wake.cancel();
    }
  }

  asio::awaitable<void> write_side(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                   std::shared_ptr<Lane> lane) {
    for (;;) {
      if (lane->chunks.empty()) {
        if (!from->is_open() || !to->is_open()) co_return;
        lane->wake.expires_at(Clock::time_point::max());
        // Nothing suspends between the empty check and this wait, so on one thread a chunk can't
        // slip in unnoticed.
        co_await lane->wake.async_wait(use_tuple);
        continue;
      }
      if (Clock::now() < lane->chunks.front().due) {
        // A separate timer, so that chunks arriving meanwhile, which cancel wake, don't interrupt
        // this wait; the front chunk stays the earliest since due times don't decrease.
        asio::steady_timer timer(co_await asio::this_coro::executor, lane->chunks.front().due);
        co_await timer.async_wait(use_tuple);
        continue;
      }
      Lane::Chunk chunk = std::move(lane->chunks.front());
      lane->chunks.pop_front();
      boost::system::error_code ec;
      if (chunk.bytes.empty()) {
        // The peer finished sending: pass the half-close on once the data before it is delivered.
        to->shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      std::tie(ec, std::ignore) = co_await asio::async_write(*to, asio::buffer(chunk.bytes), use_tuple);
      if (ec) {
        close_both(*from, *to);
        co_return;
      }
    }
  }

  asio::awaitable<void> relay(tcp::socket accepted_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(accepted_socket));
    auto server = std::make_shared<tcp::socket>(ioc);
    // A socket accepted just before stop() may get here after its sweep over sockets; registering
    // it then would leave it open and the join waiting.
    if (closing) co_return;
    {
      std::lock_guard lock(sockets_mutex);
      sockets.insert(client);
      sockets.insert(server);
    }
    tcp::resolver resolver(ioc);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(options.target_host, std::to_string(options.target_port), use_tuple);
    boost::system::error_code cec = rec;
    if (!cec) std::tie(cec, std::ignore) = co_await asio::async_connect(*server, endpoints, use_tuple);
    if (!cec) {
      boost::system::error_code ignored;
      client->set_option(tcp::no_delay(true), ignored);
      server->set_option(tcp::no_delay(true), ignored);
      auto up = std::make_shared<Lane>(ioc.get_executor());
      auto down = std::make_shared<Lane>(ioc.get_executor());
      using namespace asio::experimental::awaitable_operators;
      // && waits for all four; they return on socket errors instead of throwing, so one direction
      // may finish while the other still carries data.
      co_await ((read_side(client, server, up, true) && write_side(client, server, up)) &&
                (read_side(server, client, down, false) && write_side(server, client, down)));
    }
    close_both(*client, *server);
    std::lock_guard lock(sockets_mutex);
    sockets.erase(client);
    sockets.erase(server);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      accepted.fetch_add(1);
      // self keeps Impl alive for as long as the relay coroutine, which works through a plain
      // this.
      asio::co_spawn(
          ioc, [self = shared_from_this(), s = std::move(socket)]() mutable { return self->relay(std::move(s)); },
          asio::detached);
    }
  }
};

LatencyRelay::LatencyRelay(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LatencyRelay::~LatencyRelay() { stop(); }

void LatencyRelay::start() {
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.listen_host),
                               static_cast<unsigned short>(impl_->options.listen_port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket because a listen_port of 0 lets the system choose.
  impl_->bound_port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(
      impl_->ioc, [self = impl_] { return self->accept_loop(); }, asio::detached);
  impl_->thread = std::thread([self = impl_] { self->ioc.run(); });
}

void LatencyRelay::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (!impl_->thread.joinable()) return;
  // Posted so that the sockets and the acceptor are closed on the thread that uses them.
  asio::post(impl_->ioc, [self = impl_] {
    self->closing = true;
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    std::lock_guard lock(self->sockets_mutex);
    for (const auto& s : self->sockets) s->close(ignored);
  });
  // With every socket closed each relay task ends within one delivery delay, and the loop with them.
  impl_->thread.join();
}

// Takes effect for chunks read from now on; those already queued keep their due time.
void LatencyRelay::set_delay(std::chrono::milliseconds round_trip, std::chrono::milliseconds jitter) {
  impl_->round_trip_ms.store(round_trip.count());
  impl_->jitter_ms.store(jitter.count());
}

int LatencyRelay::port() const { return impl_->bound_port; }

long LatencyRelay::connections() const { return impl_->accepted.load(); }

}  // namespace localcloud

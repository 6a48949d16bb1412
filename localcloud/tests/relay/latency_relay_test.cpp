// The latency relay over loopback: what a round trip costs through it, that bytes and the end of a
// stream arrive intact and in order under jitter, and that stopping it ends the relayed connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "relay/latency_relay.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Echoes every connection's bytes back and closes its side when the peer has finished sending.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || closing_) return;
        connections_.emplace_back([s = std::move(socket)]() mutable {
          std::vector<char> buffer(16384);
          boost::system::error_code rec;
          for (;;) {
            const std::size_t n = s.read_some(asio::buffer(buffer), rec);
            if (rec) break;
            asio::write(s, asio::buffer(buffer.data(), n), rec);
            if (rec) break;
          }
          s.shutdown(tcp::socket::shutdown_send, rec);
        });
      }
    });
  }
  ~EchoServer() {
    closing_ = true;
    // Wakes the blocking accept, which then sees the flag.
    boost::system::error_code ignored;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    acceptor_.close(ignored);
    for (auto& c : connections_) c.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<bool> closing_{false};
};

localcloud::LatencyRelay::Options relay_to(const EchoServer& echo, std::chrono::milliseconds rtt,
                                           std::chrono::milliseconds jitter = {}) {
  localcloud::LatencyRelay::Options o;
  o.target_port = echo.port();
  o.round_trip = rtt;
  o.jitter = jitter;
  return o;
}

tcp::socket connect_to(asio::io_context& ioc, int port) {
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  s.set_option(tcp::no_delay(true));
  return s;
}

TEST(LatencyRelay, EachRoundTripCostsTheConfiguredRoundTrip) {
  for (const auto rtt : {0ms, 100ms, 240ms}) {
    SCOPED_TRACE(rtt.count());
    EchoServer echo;
    localcloud::LatencyRelay relay(relay_to(echo, rtt));
    relay.start();
    asio::io_context ioc;
    tcp::socket s = connect_to(ioc, relay.port());
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      const std::string ping = "ping " + std::to_string(i);
      std::string pong(ping.size(), '\0');
      const auto start = Clock::now();
      asio::write(s, asio::buffer(ping));
      asio::read(s, asio::buffer(pong));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_EQ(pong, ping);
    }
    // The first exchange of a connection also pays the TCP handshake's round trip.
    EXPECT_GE(ms.front(), 2.0 * static_cast<double>(rtt.count()));
    std::sort(ms.begin(), ms.end());
    EXPECT_GE(ms.front(), static_cast<double>(rtt.count()));
    // Half a round trip each way, not a whole one: a doubled delay would land far above this.
    EXPECT_LT(ms[ms.size() / 2], static_cast<double>(rtt.count()) * 1.4 + 60.0);
    EXPECT_EQ(relay.connections(), 1);
  }
}

TEST(LatencyRelay, BytesAndTheEndOfTheStreamArriveIntactAndInOrderUnderJitter) {
  EchoServer echo;
  localcloud::LatencyRelay relay(relay_to(echo, 20ms, 30ms));
  relay.start();
  asio::io_context ioc;
  tcp::socket s = connect_to(ioc, relay.port());
  std::vector<char> sent(1 << 20);
  std::mt19937 random(7);
  std::generate(sent.begin(), sent.end(), [&] { return static_cast<char>(random()); });
  std::thread writer([&] {
    // Many small writes, each its own chunk with its own jitter.
    for (std::size_t at = 0; at < sent.size(); at += 4096) asio::write(s, asio::buffer(sent.data() + at, 4096));
    s.shutdown(tcp::socket::shutdown_send);
  });
  std::vector<char> received;
  boost::system::error_code ec;
  std::vector<char> buffer(65536);
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  writer.join();
  // The echo server closes only after the relay passed our half-close on; that end comes back as eof.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

TEST(LatencyRelay, StopEndsRelayedConnectionsAndRefusesNewOnes) {
  EchoServer echo;
  localcloud::LatencyRelay relay(relay_to(echo, 400ms));
  relay.start();
  const int port = relay.port();
  asio::io_context ioc;
  tcp::socket s = connect_to(ioc, port);
  asio::write(s, asio::buffer(std::string("in flight")));
  relay.stop();
  relay.stop();
  char byte = 0;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_TRUE(ec);
}

}  // namespace

/*
 * Opens a TLS websocket to a local speech endpoint, streams 16-bit samples to it and collects the
 * JSON replies. The constructor connects and completes both handshakes, so a constructed client is
 * ready to send. Sending and reading share one stream: the send calls read no replies, which are
 * picked up by a later read_until. That call stores the error that ended the stream, after which
 * ended() and close_code() tell how it finished.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace localcloud::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A blocking client of the recognition stand-in: sends audio as the engine does (20 ms blocks), then
// reads what came back. Not thread-safe.
class ListenClient {
 public:
  ListenClient(int port, const std::filesystem::path& ca, const std::string& token, int rate, int channels,
               const std::string& extra_query = "")
      : tls_(ssl::context::tls_client), ws_(ioc_, tls_), rate_(rate), channels_(channels) {
    tls_.load_verify_file(ca.string());
    tls_.set_verify_mode(ssl::verify_peer);
    beast::get_lowest_layer(ws_).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.next_layer().handshake(ssl::stream_base::client);
    // Must be set before the websocket handshake, since the decorator adds the bearer token to
    // that upgrade request.
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1", "/v1/listen?model=nova-3&encoding=linear16&sample_rate=" + std::to_string(rate) +
                                   "&channels=" + std::to_string(channels) +
                                   "&interim_results=true&smart_format=false&punctuate=true&language=multi" +
                                   extra_query);
  }

  void send_audio(const std::vector<std::int16_t>& samples) {
    // A fiftieth of a second across all channels: 48000 Hz stereo gives 960 * 2 = 1920 samples, so
    // a full block never splits a channel pair.
    const std::size_t block = static_cast<std::size_t>(rate_ / 50) * channels_;
    for (std::size_t at = 0; at < samples.size(); at += block) send_block(samples, at, block);
  }
  void send_block(const std::vector<std::int16_t>& samples, std::size_t at, std::size_t block) {
    // The last block may be short: 2000 samples in blocks of 960 go out as 960, 960 and 80. The
    // offset must not pass the end, or the unsigned subtraction wraps.
    const std::size_t n = std::min(block, samples.size() - at);
    ws_.binary(true);
    ws_.write(net::buffer(samples.data() + at, n * sizeof(std::int16_t)));
  }
  void send_bytes(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(net::buffer(bytes));
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  // Reads messages until `done` holds for the last one or the connection ends; everything read.
  std::vector<nlohmann::json> read_until(const std::function<bool(const nlohmann::json&)>& done,
                                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<nlohmann::json> out;
    beast::get_lowest_layer(ws_).expires_after(limit);
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        ended_ = ec;
        break;
      }
      // Parse exceptions are off, so text that is not JSON becomes a discarded value. It is still
      // kept and passed to done, which must cope with it.
      out.push_back(nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
      if (done(out.back())) break;
    }
    beast::get_lowest_layer(ws_).expires_never();
    return out;
  }
  void close() { ws_.close(websocket::close_code::normal); }
  [[nodiscard]] beast::error_code ended() const { return ended_; }
  [[nodiscard]] int close_code() const { return ws_.reason().code; }

 private:
  // Declared before ws_, which is built on ioc_ and tls_ and so must be destroyed before them.
  net::io_context ioc_;
  ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  int rate_;
  int channels_;
  beast::error_code ended_;
};

}  // namespace localcloud::testing

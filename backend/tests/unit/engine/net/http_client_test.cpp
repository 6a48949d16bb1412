// HttpClient against a real TLS server on loopback (cpp-httplib with the stand-ins' test CA).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "common/test_pki.h"
#include "engine/net/http_client.h"
#include "engine/support/tls.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolkaris::net::CancelSignal;
using tolkaris::net::HttpClient;
using tolkaris::net::HttpClientOptions;
using tolkaris::net::HttpRequest;
using tolkaris::net::MultipartPart;
using tolkaris::net::NetworkError;

// Handshakes completed by every TestServer in this process. It is never reset, so tests compare
// the difference between two readings.
std::atomic<long> g_handshakes{0};

void count_handshake(const SSL*, int where, int) {
  // OpenSSL calls this at many points of a connection and passes a bit mask; only the bit for a
  // finished handshake counts.
  if (where & SSL_CB_HANDSHAKE_DONE) g_handshakes.fetch_add(1);
}

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on. The sequence repeats every 256 bytes, so
// blocks of 65536 laid end to end equal one long pattern, and a lost or doubled byte shows up as a
// mismatch.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// A TLS server with the routes these tests need, on a free loopback port.
class TestServer {
 public:
  explicit TestServer(const std::string& host = "127.0.0.1")
      : pki_(localcloud::TestPki::ensure(dir_.path())), server_(pki_.server_cert.c_str(), pki_.server_key.c_str()) {
    // Set before the server listens, so that the first connection is counted too.
    SSL_CTX_set_info_callback(server_.ssl_context(), count_handshake);
    // A kept-alive connection occupies its worker while it is open. The pool must hold the 24
    // calls that wait for one another in /together, with room for connections left over from
    // earlier calls.
    server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // A server that closed a connection after a few requests would force new handshakes and spoil
    // the counts in the pooling tests.
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"ok":false})", "application/json");
    });
    // Answers once `n` requests are inside together (or after ten seconds), so they all hold a
    // connection at the same time however slowly the callers start.
    server_.Get("/together", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.get_param_value("n"));
      std::unique_lock lock(together_mutex_);
      // Each waiter remembers the round it came in with. The last arrival resets the count for the
      // next group, so the count cannot tell the waiters they are released; the changed round
      // number can.
      const int round = together_round_;
      if (++together_arrived_ == n) {
        together_arrived_ = 0;
        ++together_round_;
        together_cv_.notify_all();
      } else {
        // Waiting releases the mutex, which lets the remaining requests come in and be counted.
        // The predicate also guards against spurious wake-ups.
        together_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return together_round_ != round; });
      }
      res.set_content("together", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request& req, httplib::Response& res) {
      // The sleep comes before any part of the answer, so the client is left waiting for the
      // headers, not for the body.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.set_content("late", "text/plain");
    });
    // 8 pieces of 100 bytes, one every `gap` ms.
    server_.Get("/trickle", [](const httplib::Request& req, httplib::Response& res) {
      const int gap = std::stoi(req.get_param_value("gap"));
      // The provider is called until the announced 800 bytes are out, which takes eight calls.
      // With a gap of 400 the body needs 3.2 s.
      res.set_content_provider(800, "application/octet-stream",
                               [gap](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        return sink.write(std::string(100, 'x').data(), 100);
      });
    });
    // A body of `size` bytes produced as fast as the client takes it; progress is observable.
    server_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoull(req.get_param_value("size"));
      // Starts again for each request, so produced() speaks of the latest big body only.
      produced_ = 0;
      res.set_content_provider(size, "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string block = pattern(65536);
        // `length` is what is still owed, so the last block is cut to fit: a size of 70000 goes
        // out as 65536 and then 4464 bytes.
        const std::size_t n = std::min<std::size_t>(length, block.size());
        // Stored before the write, which blocks when the client stops reading. The value therefore
        // includes the block still being sent and never falls short of what has gone out.
        produced_ = offset + n;
        return sink.write(block.data(), n);
      });
    });
    // One byte every `gap` ms of an announced 1000: each wait is short, the whole is not.
    server_.Get("/drip", [this](const httplib::Request& req, httplib::Response& res) {
      const int gap = std::stoi(req.get_param_value("gap"));
      res.set_content_provider(1000, "application/octet-stream",
                               [this, gap](std::size_t, std::size_t, httplib::DataSink& sink) {
        // Waits in steps of 10 ms to notice a stopping server soon; a gap of 250 is 25 steps.
        for (int waited = 0; waited < gap && !stopping_.load(); waited += 10) {
          std::this_thread::sleep_for(10ms);
        }
        return !stopping_.load() && sink.write("x", 1);
      });
    });
    // As /big, but chunked: no length is announced, so only reading tells the size.
    server_.Get("/big-chunked", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoull(req.get_param_value("size"));
      produced_ = 0;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, size](std::size_t offset, httplib::DataSink& sink) {
        // `offset` counts the bytes already produced. With no announced length, done() is what
        // tells the client that the body is complete.
        if (offset >= size) {
          sink.done();
          return true;
        }
        const std::string block = pattern(65536);
        const std::size_t n = std::min<std::size_t>(size - offset, block.size());
        produced_ = offset + n;
        return sink.write(block.data(), n);
      });
    });
    // One piece, then silence (stall) or a closed connection (drop).
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) { half_body(res, true); });
    server_.Get("/drop", [this](const httplib::Request&, httplib::Response& res) { half_body(res, false); });
    server_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      // Reports on each part instead of sending it back: a large file is compared here with the
      // pattern of its own length, and only contents under 64 bytes are returned as text.
      json out = json::object();
      for (const auto& [name, file] : req.files) {
        out[name] = {{"size", file.content.size()},
                     {"filename", file.filename},
                     {"contentType", file.content_type},
                     {"matches", file.content == pattern(file.content.size())},
                     {"content", file.content.size() < 64 ? file.content : std::string()}};
      }
      res.set_content(out.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    base_ = "https://" + host + ":" + std::to_string(port_);
  }

  ~TestServer() {
    // Must come before stop(): the handlers of /stall and /drip loop until they see this flag, and
    // the listening thread cannot finish while a worker is still in one of them.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url(const std::string& path) const { return base_ + path; }
  [[nodiscard]] std::string ca() const { return pki_.ca_cert.string(); }
  [[nodiscard]] std::size_t produced() const { return produced_.load(); }

 private:
  static void echo(const httplib::Request& req, httplib::Response& res) {
    json headers = json::object();
    // Keyed by header name, so a header sent twice shows only its last value.
    for (const auto& [k, v] : req.headers) headers[k] = v;
    res.set_header("X-Echo", "yes");
    res.set_content(json{{"method", req.method}, {"headers", headers}, {"body", req.body}}.dump(), "application/json");
  }

  void half_body(httplib::Response& res, bool stall) {
    res.set_content_provider(100000, "application/octet-stream",
                             [this, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The first call sends 1000 of the announced 100000 bytes. The next one either waits for the
      // server to stop or returns false at once, which ends the connection with the body
      // incomplete.
      if (offset == 0) return sink.write(std::string(1000, 'a').data(), 1000);
      // A socket whose peer left still looks writable; the server's own stop ends the stall.
      while (stall && !stopping_.load()) std::this_thread::sleep_for(20ms);
      return false;
    });
  }

  // The order of these members matters: the certificates are made in this directory and the server
  // loads them while it is constructed. Destruction runs the other way, so the directory goes
  // last.
  tolkaris::testing::TempDir dir_;
  localcloud::TestPki pki_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::atomic<std::size_t> produced_{0};
  std::atomic<bool> stopping_{false};
  std::mutex together_mutex_;
  std::condition_variable together_cv_;
  int together_arrived_ = 0;
  int together_round_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // The server member already exists when SetUp runs, so its CA file can be named here. TearDown
  // clears the setting, which would otherwise outlive this test's directory.
  void SetUp() override { tolkaris::engine::set_trust_bundle(server_.ca()); }
  void TearDown() override { tolkaris::engine::set_trust_bundle(""); }

  static HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
  }

  TestServer server_;
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  HttpClient client;
  HttpRequest req = get(server_.url("/echo"));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer "}, {"X-Custom", "v1"}};
  req.body = R"({"a":1})";
  const auto res = client.perform(req);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  // The server sends "X-Echo"; finding it in lower case shows that the lookup ignores case.
  EXPECT_EQ(res.header("x-echo"), "yes");
  const json echo = json::parse(res.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["headers"]["X-Custom"], "v1");
  EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
  // The header goes out even with nothing after the scheme (the server trims the trailing blank).
  ASSERT_TRUE(echo["headers"].contains("Authorization"));
  EXPECT_EQ(echo["headers"]["Authorization"], "Bearer");
  // An Expect header would ask the server for an interim answer before the body is sent, costing
  // an extra wait.
  EXPECT_FALSE(echo["headers"].contains("Expect"));
}

TEST_F(HttpClientTest, ErrorStatusesAreReturnedWithTheirText) {
  HttpClient client;
  struct Case {
    int status;
    const char* text;
  };
  // The wording follows the class of the status, 4xx for the client and 5xx for the server, then
  // the reason and the address. An error status is an answer, so perform() returns it instead of
  // throwing.
  for (const Case& c : {Case{404, "404 Client Error: Not Found for url: "},
                        Case{500, "500 Server Error: Internal Server Error for url: "},
                        Case{503, "503 Server Error: Service Unavailable for url: "}}) {
    const std::string url = server_.url("/status/" + std::to_string(c.status));
    const auto res = client.perform(get(url));
    EXPECT_EQ(res.status, c.status);
    EXPECT_FALSE(res.is_success());
    EXPECT_EQ(res.error_text(url), c.text + url);
  }
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
  HttpClient client;
  // Without the test CA, the system roots do not vouch for the server.
  tolkaris::engine::set_trust_bundle("");
  EXPECT_THROW(client.perform(get(server_.url("/echo"))), NetworkError);

  // Trusted CA, but the certificate does not name 127.0.0.2.
  tolkaris::engine::set_trust_bundle(server_.ca());
  TestServer other("127.0.0.2");
  // The second server has its own directory and CA file. Trusting that CA leaves the host name as
  // the only ground for refusal.
  tolkaris::engine::set_trust_bundle(other.ca());
  try {
    client.perform(get(other.url("/echo")));
    FAIL() << "host name was not verified";
  } catch (const NetworkError& e) {
    // The failure must be reported as a refusal, not as a server that did not answer.
    EXPECT_FALSE(e.timed_out());
  }
}

TEST_F(HttpClientTest, TimeOutBoundsEachWaitNotTheWholeTransfer) {
  HttpClient client;
  // Eight pieces 400 ms apart take over three seconds, but no single wait (the TLS handshake
  // included, which a sanitizer build slows) reaches 1.5 s.
  const auto res = client.perform(get(server_.url("/trickle?gap=400"), 1500ms));
  EXPECT_EQ(res.body.size(), 800u);

  const auto start = std::chrono::steady_clock::now();
  HttpRequest slow = get(server_.url("/slow?ms=1500"), 300ms);
  // The token is there to check that the error message does not repeat request headers, since such
  // messages may end up in logs.
  slow.headers = {{"Authorization", "Bearer secret-token-123"}};
  try {
    client.perform(slow);
    FAIL() << "no time-out";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("secret-token-123"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(HttpClientTest, DeadlineBoundsTheWholeExchangeOfADrippingService) {
  HttpClient client;
  // Runs once through perform() and once through open() and read(), as the deadline has to hold on
  // both paths.
  for (const bool streamed : {false, true}) {
    // Every byte comes well within the 1 s wait, so only the deadline can end the call.
    HttpRequest req = get(server_.url("/drip?gap=250"), 1000ms);
    // The full body would take 1000 times 250 ms, over four minutes. The deadline cuts it off
    // after a handful of bytes.
    req.deadline = 1500ms;
    req.headers = {{"Authorization", "Bearer secret-token-123"}};
    const auto start = std::chrono::steady_clock::now();
    try {
      if (streamed) {
        auto stream = client.open(req);
        char buffer[64];
        // The deadline covers the reads after open() as well. A read of 0 would mean a regular end
        // and lead to the FAIL below.
        while (stream->read(buffer, sizeof buffer) > 0) {
        }
      } else {
        client.perform(req);
      }
      FAIL() << "a dripping body completed (streamed " << streamed << ")";
    } catch (const NetworkError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
      EXPECT_NE(std::string(e.what()).find("did not complete within 1500 ms"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret-token-123"), std::string::npos);
    }
    // Leaves slack above the 1.5 s deadline for a slow machine, yet stays far below the time the
    // whole body needs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "streamed " << streamed;
  }
  // A deadline the exchange stays within changes nothing.
  HttpRequest quick = get(server_.url("/trickle?gap=50"), 1000ms);
  quick.deadline = 10s;
  EXPECT_EQ(client.perform(quick).body.size(), 800u);
}

TEST_F(HttpClientTest, AnswerLargerThanTheBoundFailsWithoutBeingRead) {
  HttpClient client;
  // 64 MiB is sixteen times the default bound of 4 MiB. The limit of a quarter, 16 MiB, leaves
  // room for data that the sockets buffer after the client has stopped reading.
  constexpr std::size_t kSize = 64u << 20;
  for (const char* route : {"/big", "/big-chunked"}) {
    HttpRequest req = get(server_.url(std::string(route) + "?size=" + std::to_string(kSize)));
    try {
      client.perform(req);
      FAIL() << route << ": a 64 MB answer was read whole";
    } catch (const NetworkError& e) {
      EXPECT_FALSE(e.timed_out());
      EXPECT_NE(std::string(e.what()).find("larger than 4194304 bytes"), std::string::npos)
          << route << ": " << e.what();
    }
    // The client hung up early: the server never got to produce the rest.
    EXPECT_LT(server_.produced(), kSize / 4) << route;
  }
  // Within the bound, or read as a stream, the same answer is whole.
  HttpRequest small = get(server_.url("/big-chunked?size=" + std::to_string(HttpRequest::DEFAULT_MAX_BODY)));
  // The body is exactly as long as the bound, so the bound itself is still allowed and only a
  // longer body fails.
  EXPECT_EQ(client.perform(small).body.size(), HttpRequest::DEFAULT_MAX_BODY);
  // 16 MiB is four times the bound, yet it must arrive whole: the caller takes a stream block by
  // block, so its total size is not limited.
  auto stream = client.open(get(server_.url("/big-chunked?size=" + std::to_string(kSize / 4))));
  std::size_t total = 0;
  std::vector<char> block(65536);
  while (const std::size_t n = stream->read(block.data(), block.size())) total += n;
  EXPECT_EQ(total, kSize / 4);
}

TEST_F(HttpClientTest, StalledOrDroppedBodiesFail) {
  HttpClient client;
  try {
    client.perform(get(server_.url("/stall"), 400ms));
    FAIL() << "a stalled body completed";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  // 1000 of 100000 bytes must count as a failure; returning them as a short but successful answer
  // would hide the loss.
  EXPECT_THROW(client.perform(get(server_.url("/drop"), 2000ms)), NetworkError);

  auto stream = client.open(get(server_.url("/drop"), 2000ms));
  char buffer[4096];
  // A read hands over what has arrived instead of waiting to fill the buffer: 1000 bytes into room
  // for 4096. The broken connection is reported by a later read, so no received data is lost.
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 1000u);
  EXPECT_THROW(while (stream->read(buffer, sizeof buffer) > 0){}, NetworkError);
}

TEST_F(HttpClientTest, StreamReadsTheBodyInBlocksWithBackPressure) {
  HttpClient client;
  constexpr std::size_t kSize = 64u << 20;
  auto stream = client.open(get(server_.url("/big?size=" + std::to_string(kSize))));
  EXPECT_EQ(stream->status(), 200);
  std::vector<char> block(8192);
  ASSERT_EQ(stream->read(block.data(), block.size()), block.size());
  EXPECT_EQ(std::memcmp(block.data(), pattern(8192).data(), 8192), 0);
  // A reader that pauses must stall the sender instead of buffering the whole body.
  std::this_thread::sleep_for(500ms);
  // Only 8 KiB were read, so anything near 16 MiB would mean the client kept taking data during
  // the pause.
  EXPECT_LT(server_.produced(), kSize / 4);

  std::size_t total = block.size();
  while (const std::size_t n = stream->read(block.data(), block.size())) {
    ASSERT_LE(n, block.size());
    total += n;
  }
  EXPECT_EQ(total, kSize);
  // The last of the 1024 blocks brings the count to the full size, which shows that the pause
  // delayed the sender without breaking the transfer.
  EXPECT_EQ(server_.produced(), kSize);
}

TEST_F(HttpClientTest, CloseFromAnotherThreadWakesABlockedRead) {
  HttpClient client;
  // With a 20 s time-out, a read that ends within the 5 s allowed below was ended by close().
  auto stream = client.open(get(server_.url("/stall"), 20000ms));
  char buffer[4096];
  ASSERT_EQ(stream->read(buffer, sizeof buffer), 1000u);
  auto reader = std::async(std::launch::async, [&] { return stream->read(buffer, sizeof buffer); });
  // Still unfinished after 200 ms: the read is waiting for data that will not come, and only then
  // is the stream closed.
  ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  stream->close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "close() left the read blocked";
  // A read ended by close() returns 0 like the end of a body and does not throw. Further reads do
  // the same, and closing a second time does no harm.
  EXPECT_EQ(reader.get(), 0u);
  stream->close();
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 0u);
}

// A cancel ends every exchange that carries the signal, wherever it waits (a whole-answer call, a
// stream waiting for its headers), long before its own time-out; calls that start later end before
// they send anything, and calls without the signal are not touched.
TEST_F(HttpClientTest, CancelEndsCallsInProgressAndEveryLaterOne) {
  HttpClient client;
  auto signal = std::make_shared<CancelSignal>();
  // The service answers after 3 s, the call would wait 20 s: an end within 1.5 s is the cancel's.
  HttpRequest whole = get(server_.url("/slow?ms=3000"), 20000ms);
  whole.cancel = signal;
  // The copy carries the same shared signal, so one cancel() has to reach both calls.
  HttpRequest streamed = whole;
  auto performing = std::async(std::launch::async, [&] { return client.perform(whole); });
  auto opening = std::async(std::launch::async, [&] { return client.open(streamed); });
  // Gives the calls time to get under way, so the cancel meets an exchange in progress and not one
  // that has yet to start.
  ASSERT_EQ(performing.wait_for(300ms), std::future_status::timeout);

  const auto cancelled_at = std::chrono::steady_clock::now();
  signal->cancel();
  ASSERT_EQ(performing.wait_for(5s), std::future_status::ready) << "cancel left the call waiting";
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready) << "cancel left the stream waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
  EXPECT_THROW(performing.get(), NetworkError);
  EXPECT_THROW(opening.get(), NetworkError);

  const auto later_at = std::chrono::steady_clock::now();
  // The signal stays cancelled once set, so a request that carries it cannot be used again. The
  // client itself can, as the last call shows.
  EXPECT_THROW(client.perform(whole), NetworkError);
  EXPECT_LT(std::chrono::steady_clock::now() - later_at, 1s);
  EXPECT_EQ(client.perform(get(server_.url("/slow?ms=10"))).status, 200) << "a call without the signal was refused";
}

TEST_F(HttpClientTest, MultipartStreamsFilePartsFromTheReader) {
  HttpClient client;
  for (const bool known_size : {true, false}) {
    constexpr std::size_t kSize = 3u << 20;
    const std::string source = pattern(kSize);
    std::size_t offset = 0;
    std::size_t calls = 0;
    std::size_t largest_call = 0;
    HttpRequest req = get(server_.url("/upload"));
    req.method = "POST";
    req.multipart.push_back(MultipartPart{"note", "hello", "", "", {}, 0});
    // A reader with a size of 0 stands for a length not known beforehand; the second pass of the
    // loop covers that case.
    MultipartPart file{"sample", "", "voice.wav", "audio/wav", {}, known_size ? kSize : 0};
    // Copies the next piece and returns its length; once the source is used up that is 0, which
    // ends the part. It captures locals by reference, which is sound because perform() returns
    // before they go out of scope.
    file.reader = [&](char* buffer, std::size_t capacity) {
      const std::size_t n = std::min(capacity, kSize - offset);
      std::memcpy(buffer, source.data() + offset, n);
      offset += n;
      ++calls;
      // Records the room offered, not the bytes copied, so one huge buffer would be noticed even
      // if it were only partly filled.
      largest_call = std::max(largest_call, capacity);
      return n;
    };
    req.multipart.push_back(std::move(file));
    const auto res = client.perform(req);
    ASSERT_EQ(res.status, 200) << res.body;
    const json out = json::parse(res.body);
    EXPECT_EQ(out["sample"]["size"], kSize);
    EXPECT_EQ(out["sample"]["matches"], true);
    EXPECT_EQ(out["sample"]["filename"], "voice.wav");
    EXPECT_EQ(out["sample"]["contentType"], "audio/wav");
    EXPECT_EQ(out["note"]["content"], "hello");
    // Pulled in many small pieces while sending, never as one buffer of the whole file.
    EXPECT_GT(calls, 10u);
    EXPECT_LT(largest_call, kSize / 4);
  }
}

TEST_F(HttpClientTest, PooledClientReusesConnectionsAcrossThreads) {
  HttpClient pooled;
  // Other tests have added to the counter before, so only the increase from here on is compared.
  const long before = g_handshakes.load();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (pooled.perform(get(server_.url("/echo"))).status == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_GE(pooled.connections_opened(), 1);
  // At most eight calls run at once, so eight connections are enough for all 200 requests. Fewer
  // are possible when threads start late and pick up a connection another has given back.
  EXPECT_LE(pooled.connections_opened(), 8);
  EXPECT_LE(g_handshakes.load() - before, 8);

  HttpClientOptions per_call_options;
  per_call_options.reuse_connections = false;
  HttpClient per_call(per_call_options);
  const long mid = g_handshakes.load();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(per_call.perform(get(server_.url("/echo"))).status, 200);
  // Without reuse each call opens its own connection, and the server's handshake count confirms
  // the client's own figure.
  EXPECT_EQ(per_call.connections_opened(), 10);
  EXPECT_EQ(g_handshakes.load() - mid, 10);
}

TEST_F(HttpClientTest, PoolKeepsAtMostSixteenIdleConnectionsPerHost) {
  HttpClient pooled;
  // No call of a burst is answered until all 24 are inside, so none can take over a connection
  // that another has finished with.
  auto burst = [&] {
    std::vector<std::future<long>> calls;
    for (int i = 0; i < 24; ++i) {
      calls.push_back(
          std::async(std::launch::async, [&] { return pooled.perform(get(server_.url("/together?n=24"))).status; }));
    }
    // Waits for every call, so all connections have been handed back before the next burst begins.
    for (auto& c : calls) ASSERT_EQ(c.get(), 200);
  };
  burst();
  const long first = pooled.connections_opened();
  // The pool limits the idle connections it keeps, not those in use, so all 24 may be open
  // together.
  EXPECT_EQ(first, 24);
  burst();
  // Sixteen connections were kept and reused; the other eight had to be opened again.
  EXPECT_EQ(pooled.connections_opened() - first, 8);
}

}  // namespace

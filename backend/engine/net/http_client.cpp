/*
 * Puts the public client on top of Exchange, which does the transfer on the calling thread.
 * perform() runs one exchange to its end, while open() stops after the headers and wraps the
 * exchange in a stream that reads the body on demand. Client and exchanges share the pool, so an
 * open stream can outlive its client.
 */
#include "engine/net/http_client.h"

#include <atomic>
#include <mutex>

#include "engine/net/connection_pool.h"
#include "engine/net/exchange.h"

namespace tolkaris::net {
namespace {

class CurlHttpStream final : public HttpStream {
 public:
  // Status, reason and headers are copied so that they stay readable after close() has destroyed
  // the exchange.
  explicit CurlHttpStream(std::unique_ptr<Exchange> exchange)
      : exchange_(std::move(exchange)),
        status_(exchange_->status()),
        reason_(exchange_->reason()),
        headers_(exchange_->headers()) {}

  ~CurlHttpStream() override { close(); }

  long status() const override { return status_; }
  const std::string& reason() const override { return reason_; }
  const HeaderList& headers() const override { return headers_; }

  std::size_t read(char* buffer, std::size_t capacity) override {
    std::lock_guard lock(drive_mutex_);
    if (closed_.load() || !exchange_) return 0;
    return exchange_->read(buffer, capacity);
  }

  void close() override {
    {
      std::lock_guard lock(wake_mutex_);
      // Only the first caller goes on; a later one returns at once, perhaps before the exchange is
      // gone.
      if (closed_.exchange(true)) return;
      if (exchange_) exchange_->wake_and_abort();
    }
    // A blocked read() wakes at once, so this waits only for it to return.
    std::lock_guard lock(drive_mutex_);
    // Declared outside the inner block, so the exchange is destroyed after wake_mutex_ is released
    // but still under drive_mutex_.
    std::unique_ptr<Exchange> done;
    {
      std::lock_guard wake_lock(wake_mutex_);
      done = std::move(exchange_);
    }
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  const long status_;
  const std::string reason_;
  const HeaderList headers_;
  std::mutex drive_mutex_;  // held by read() while it drives the transfer
  std::mutex wake_mutex_;   // keeps the exchange alive while close() wakes it
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::string HttpResponse::error_text(std::string_view url) const {
  // Every status below 500 is called a client error, so callers should pass error statuses only.
  const std::string kind = status >= 500 ? "Server Error" : "Client Error";
  const std::string text = reason.empty() ? standard_reason(status) : reason;
  return std::to_string(status) + " " + kind + ": " + text + " for url: " + std::string(url);
}

std::string HttpStream::read_all() {
  std::string out;
  char buffer[16384];
  while (const std::size_t n = read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

struct HttpClient::Impl {
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  ensure_curl_global_init();
  impl_->pool->options = std::move(options);
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
  Exchange exchange(impl_->pool, request, std::nullopt, false);
  return exchange.run_to_end();
}

std::unique_ptr<HttpStream> HttpClient::open(const HttpRequest& request) {
  // The request goes in twice: the second becomes the copy the stream's exchange owns.
  auto exchange = std::make_unique<Exchange>(impl_->pool, request, request, true);
  exchange->wait_for_headers();
  return std::make_unique<CurlHttpStream>(std::move(exchange));
}

long HttpClient::connections_opened() const { return impl_->pool->connections_opened.load(); }

}  // namespace tolkaris::net

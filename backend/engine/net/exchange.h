#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "engine/net/connection_pool.h"
#include "engine/net/http_client.h"

namespace tolkaris::net {

// Case-insensitive ASCII comparison of header names.
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of an error status; empty for others.
std::string standard_reason(long status);

// One request/response exchange driven on the calling thread through the slot's multi handle.
// Thread safety: one driving thread; wake_and_abort() from any thread.
class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  // `owned`, when set, is a copy of the request the exchange keeps (a stream outlives its caller).
  Exchange(std::shared_ptr<Pool> pool, const HttpRequest& request, std::optional<HttpRequest> owned, bool streaming);
  ~Exchange() { finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the transfer until the status line and headers are in (or it ended).
  void wait_for_headers();
  // Drives the transfer to its end and returns the whole response.
  HttpResponse run_to_end();
  // Streaming: up to `capacity` bytes of body, 0 at the end or after wake_and_abort().
  std::size_t read(char* buffer, std::size_t capacity);
  // From any thread: makes a drive in progress (and every later one) return at once.
  void wake_and_abort();
  // Detaches the transfer and hands the slot back to the pool (closing it when the exchange did
  // not end cleanly, so a half-read response never reaches the next caller).
  void finish();

  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const HeaderList& headers() const { return headers_; }

 private:
  void setup();
  void setup_transport(CURL* e);
  void setup_headers(CURL* e);
  void setup_body(CURL* e);
  void setup_callbacks(CURL* e);
  void build_mime();

  // Runs the transfer until `until()` holds, the transfer ends, or it is aborted. A transfer
  // failure is kept for fail_if_error(); a silence longer than the time-out, or reaching the
  // request's deadline, ends the exchange.
  template <typename Until>
  void drive(Until until);
  // One round of the multi handle; true when the transfer has ended.
  bool perform_once();
  void fail_if_error() const;
  // Throws NetworkError when the request's CancelSignal ended the exchange before its end.
  void fail_if_cancelled() const;
  void resume();

  static int on_connected(void* self, char*, char*, int, int);
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* arg);

  std::shared_ptr<Pool> pool_;
  std::optional<HttpRequest> owned_;
  const HttpRequest& request_;
  const bool streaming_;
  const std::string key_;
  std::unique_ptr<Slot> slot_;
  std::mutex wake_mutex_;
  CURLM* slot_multi_ = nullptr;  // under wake_mutex_: the multi a wake-up may poke
  curl_slist* headers_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  bool attached_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  std::atomic<bool> aborted_{false};
  Clock::time_point last_activity_{};
  Clock::time_point deadline_ = Clock::time_point::max();  // the whole exchange's end
  bool past_deadline_ = false;
  bool too_large_ = false;
  curl_off_t seen_down_ = 0;
  curl_off_t seen_up_ = 0;
  bool done_ = false;
  bool timed_out_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;

  long status_ = 0;
  std::string reason_;
  HeaderList headers_;
  bool headers_done_ = false;
  std::string body_;
  std::size_t body_offset_ = 0;
};

}  // namespace tolkaris::net

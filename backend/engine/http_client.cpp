/*
 * Runs HTTP requests over libcurl on the calling thread, either collecting the whole response or
 * handing the body out as a stream. HttpClient builds an Exchange, which takes a Slot from the
 * Pool, configures it in setup() and moves data in drive(); libcurl's callbacks fill the status,
 * headers and body that the callers of drive() wait for. A stream's transfer advances only while
 * its opener or read() drives it, and close() may come from another thread to interrupt a read.
 * Transport failures are thrown as NetworkError, while an HTTP error status is returned like any
 * other response.
 */
#include "engine/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "engine/tls.h"

namespace tolkaris::net {
namespace {

using Clock = std::chrono::steady_clock;

// A streamed body buffers at most this much before the transfer is paused (back-pressure).
constexpr std::size_t kStreamBufferLimit = 64 * 1024;

// libcurl needs its global set-up before other calls; call_once makes clients created on several
// threads at once wait for the same single run.
void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold for bytes
           // from 0x80 up.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string standard_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// "scheme://host:port" of a URL: the key of its connection pool.
std::string pool_key(const std::string& url) {
  CURLU* u = curl_url();
  std::string key = url;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's own port, so an https URL without a port and one
    // with :443 share a pool. If any piece cannot be had, the whole URL stays the key.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

// One connection's worth of libcurl state: a multi handle (which owns the connection cache) and
// the easy handle that runs on it. A pooled client keeps idle slots per host.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!multi || !easy) throw NetworkError("Could not initialise the HTTP client");
    // One connection per slot: the pool decides how many connections a host gets.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

}  // namespace

struct Pool {
  HttpClientOptions options;
  std::mutex mutex;
  // Host pools, most recently used first; each holds idle slots.
  std::list<std::pair<std::string, std::vector<std::unique_ptr<Slot>>>> hosts;
  std::atomic<long> connections_opened{0};

  std::size_t max_host_pools() const {
    // A total of 100 connections at 10 per host allows 10 hosts. Both figures are raised to at
    // least 1, so a total of 5 at 10 per host still keeps one host.
    const long per_host = std::max(1L, options.max_host_connections);
    return static_cast<std::size_t>(std::max(1L, options.max_total_connections / per_host));
  }

  std::unique_ptr<Slot> acquire(const std::string& key) {
    if (options.reuse_connections) {
      std::lock_guard lock(mutex);
      for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        if (it->first != key) continue;
        hosts.splice(hosts.begin(), hosts, it);
        if (!it->second.empty()) {
          auto slot = std::move(it->second.back());
          it->second.pop_back();
          return slot;
        }
        break;
      }
    }
    // Runs with the lock released. A missing idle slot is not waited for, so the per-host limit
    // bounds the connections kept idle, not those in use.
    return std::make_unique<Slot>();
  }

  void release(const std::string& key, std::unique_ptr<Slot> slot) {
    if (!options.reuse_connections || !slot) return;
    std::vector<std::unique_ptr<Slot>> evicted;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == key; });
      if (it == hosts.end()) {
        hosts.emplace_front(key, std::vector<std::unique_ptr<Slot>>{});
        it = hosts.begin();
      } else {
        // splice relinks the node without copying it, so `it` stays valid and still names this
        // host.
        hosts.splice(hosts.begin(), hosts, it);
      }
      // Beyond the per-host limit the connection is closed instead of kept, as a non-blocking pool does.
      if (it->second.size() < static_cast<std::size_t>(std::max(1L, options.max_host_connections))) {
        it->second.push_back(std::move(slot));
      }
      while (hosts.size() > max_host_pools()) {
        for (auto& s : hosts.back().second) evicted.push_back(std::move(s));
        hosts.pop_back();
      }
    }
    // `slot` (if not kept) and `evicted` close their connections here, outside the lock.
  }
};

// One request/response exchange driven on the calling thread through the slot's multi handle.
class Exchange {
 public:
  // Members are initialised in declaration order, and this list relies on it: request_ binds to
  // owned_ when there is a copy, key_ reads request_, and slot_ needs key_. Without a copy the
  // caller's request must outlive the exchange, because the body and any part readers are used in
  // place.
  Exchange(std::shared_ptr<Pool> pool, const HttpRequest& request, std::optional<HttpRequest> owned, bool streaming)
      : pool_(std::move(pool)),
        owned_(std::move(owned)),
        request_(owned_ ? *owned_ : request),
        streaming_(streaming),
        key_(pool_key(request_.url)),
        slot_(pool_->acquire(key_)) {
    setup();
  }

  ~Exchange() { finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the transfer until the status line and headers are in (or it ended).
  void wait_for_headers() {
    drive([this] { return headers_done_; });
    // Headers in hand count as success even if the transfer has failed since; read() reports that
    // failure once the buffered body is used up.
    if (headers_done_) return;
    fail_if_error();
    throw NetworkError("Connection closed before a response arrived (" + request_.url + ")");
  }

  // Drives the transfer to its end and returns the whole response.
  HttpResponse run_to_end() {
    // The condition never holds, so the transfer runs until it ends or times out. The time-out
    // measures silence, not total time: a slow response that keeps arriving is not cut off.
    drive([] { return false; });
    fail_if_error();
    HttpResponse response;
    response.status = status_;
    response.reason = reason_;
    response.headers = std::move(headers_);
    response.body = std::move(body_);
    return response;
  }

  // Streaming: up to `capacity` bytes of body, 0 at the end or after wake_and_abort().
  std::size_t read(char* buffer, std::size_t capacity) {
    if (aborted_.load() || !slot_) return 0;
    // Buffered bytes are served before any error is raised, so what arrived ahead of a failure is
    // still delivered.
    if (body_offset_ == body_.size()) {
      if (done_) {
        fail_if_error();
        return 0;
      }
      resume();
      // Each read waits at most the time-out for new data, as a socket time-out would.
      last_activity_ = Clock::now();
      drive([this] { return body_offset_ < body_.size(); });
      if (aborted_.load()) return 0;
      if (body_offset_ == body_.size()) {
        fail_if_error();
        return 0;
      }
    }
    const std::size_t n = std::min(capacity, body_.size() - body_offset_);
    std::memcpy(buffer, body_.data() + body_offset_, n);
    body_offset_ += n;
    if (body_offset_ == body_.size()) {
      body_.clear();
      body_offset_ = 0;
    }
    return n;
  }

  // From any thread: makes a drive in progress (and every later one) return at once.
  void wake_and_abort() {
    // Set before the wake-up, so the loop in drive() sees it as soon as its poll returns.
    // curl_multi_wakeup() may be called from another thread, and a wake-up sent just before the
    // poll starts still ends that poll.
    aborted_.store(true);
    std::lock_guard lock(wake_mutex_);
    if (slot_multi_) curl_multi_wakeup(slot_multi_);
  }

  // Detaches the transfer and hands the slot back to the pool (closing it when the exchange did
  // not end cleanly, so a half-read response never reaches the next caller).
  void finish() {
    if (!slot_) return;
    long connects = 0;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
      pool_->connections_opened.fetch_add(connects);
    }
    // Detached before the header list and the form are freed, because libcurl uses both in place
    // while the transfer is attached.
    if (attached_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    attached_ = false;
    if (headers_list_) curl_slist_free_all(headers_list_);
    headers_list_ = nullptr;
    if (mime_) curl_mime_free(mime_);
    mime_ = nullptr;
    std::unique_ptr<Slot> slot;
    {
      std::lock_guard lock(wake_mutex_);
      // Taken together with clearing slot_multi_ under wake_mutex_, so wake_and_abort() either
      // pokes a live multi handle or finds none.
      slot = std::move(slot_);
      slot_multi_ = nullptr;
    }
    const bool clean = done_ && result_ == CURLE_OK && !aborted_.load() && !timed_out_;
    if (clean) pool_->release(key_, std::move(slot));
  }

  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const HeaderList& headers() const { return headers_; }

 private:
  void setup() {
    CURL* e = slot_->easy;
    // A pooled handle still carries the previous request's options and callback pointers; the
    // reset drops them, while the multi handle keeps the connection. Following redirects is off
    // after a reset and not turned on here, so a 3xx comes back as the response.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
    // At least 1, because libcurl takes 0 to mean its own default connect time-out.
    const long timeout_ms = std::max<long>(1, static_cast<long>(request_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);

    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = pool_->options.ca_bundle.empty() ? engine::trust_bundle() : pool_->options.ca_bundle;
    if (!bundle.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
      // Only the bundle is trusted, not a compiled-in certificate directory as well.
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!pool_->options.reuse_connections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    bool has_expect = false;
    for (const auto& [name, value] : request_.headers) {
      has_expect = has_expect || iequals(name, "Expect");
      // libcurl leaves out a header given as "Name:" with nothing after the colon; the form
      // "Name;" sends it with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_list_ = curl_slist_append(headers_list_, line.c_str());
    }
    // Waiting for "100 Continue" would cost a round trip on every larger upload.
    if (!has_expect) headers_list_ = curl_slist_append(headers_list_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_);

    const std::string& method = request_.method;
    if (!request_.multipart.empty()) {
      build_mime();
      curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // libcurl keeps only the pointer, so the body must stay in place until the transfer is
      // detached. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      // Setting the post fields makes the request a POST; this replaces only the method word, so a
      // PUT or PATCH sends its body the same way.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // libcurl calls the progress callback only with this at 0; otherwise on_progress() could
    // neither note activity nor stop the transfer.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) throw NetworkError("Could not start the HTTP request");
    attached_ = true;
    slot_multi_ = slot_->multi;
    last_activity_ = Clock::now();
  }

  void build_mime() {
    mime_ = curl_mime_init(slot_->easy);
    for (const auto& part : request_.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime_);
      curl_mime_name(p, part.name.c_str());
      if (part.reader) {
        // -1 tells libcurl that the length is unknown, and over HTTP/1.1 the form is then sent in
        // chunks.
        const curl_off_t size = part.size > 0 ? static_cast<curl_off_t>(part.size) : -1;
        // Streamed straight from the reader into the socket, never collected in memory.
        curl_mime_data_cb(p, size, &Exchange::on_part_read, nullptr, nullptr,
                          const_cast<MultipartPart*>(&part));
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
  }

  // Runs the transfer until `until()` holds, the transfer ends, or it is aborted. A transfer
  // failure is kept for fail_if_error(); a silence longer than the time-out ends the exchange.
  template <typename Until>
  void drive(Until until) {
    CURLM* multi = slot_->multi;
    while (!aborted_.load() && !done_) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      // curl_multi_perform() reports only failures of the multi handle itself; the result of the
      // transfer arrives as a message in this queue.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Checked after the perform and before the wait, so data already received does not sit out a
      // poll.
      if (done_ || until()) break;
      const auto idle_limit = last_activity_ + request_.timeout;
      const auto now = Clock::now();
      if (now >= idle_limit) {
        timed_out_ = true;
        done_ = true;
        break;
      }
      // The cast rounds down, so without the extra 1 a remaining 0.4 ms would become a wait of 0
      // and a busy loop. With a 30 s time-out the cap below still brings the loop round about once
      // a second.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr);
    }
  }

  void fail_if_error() const {
    if (timed_out_) {
      throw NetworkError("Read timed out after " + std::to_string(request_.timeout.count()) +
                             " ms waiting for " + request_.url,
                         true);
    }
    if (done_ && result_ != CURLE_OK) {
      // The error buffer holds the more specific text when libcurl filled it. The last argument is
      // true for libcurl's own time-out, as it is for the silence limit above.
      std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result_);
      throw NetworkError(text + " (" + request_.url + ")", result_ == CURLE_OPERATION_TIMEDOUT);
    }
  }

  void resume() {
    if (!paused_) return;
    // Cleared first, because unpausing can hand the held data to on_body() before the call
    // returns, and that may pause again. Clearing it afterwards would lose the new pause and leave
    // the transfer stuck.
    paused_ = false;
    curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
  }

  static int on_connected(void* self, char*, char*, int, int) {
    // The wait for a response gets the full time-out from the moment the connection is ready,
    // however long connecting took.
    static_cast<Exchange*>(self)->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(self);
    // libcurl calls this regularly even when nothing moves, so only a changed byte count is
    // activity. This keeps a long upload from timing out while its bytes are still going out.
    if (dlnow != ex->seen_down_ || ulnow != ex->seen_up_) {
      ex->seen_down_ = dlnow;
      ex->seen_up_ = ulnow;
      ex->last_activity_ = Clock::now();
    }
    return ex->aborted_.load() ? 1 : 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    ex->last_activity_ = Clock::now();
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after "100 Continue" too) starts a fresh header set.
      ex->headers_.clear();
      ex->reason_.clear();
      const auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", which gives status 404 and
        // reason "Not Found". Without a second space the number ends at the line end and the
        // reason stays empty.
        std::string_view rest = line.substr(sp1 + 1);
        const auto sp2 = rest.find(' ');
        ex->status_ = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
        if (sp2 != std::string_view::npos) ex->reason_ = std::string(trim_blanks(rest.substr(sp2 + 1)));
      }
    } else if (trim_blanks(line).empty()) {
      // The blank line after an interim 1xx answer does not count, as the final response's headers
      // are still to come.
      if (ex->status_ >= 200) ex->headers_done_ = true;
    } else {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        ex->headers_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
      }
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    ex->last_activity_ = Clock::now();
    // Tested before the append, so 65,535 unread bytes still admit one whole block and the buffer
    // can pass the limit by that much. Only streams pause, since a collected response has no
    // reader to resume it.
    if (ex->streaming_ && ex->body_.size() - ex->body_offset_ >= kStreamBufferLimit) {
      // The reader is behind: hold the data in libcurl and stop reading the socket until it catches up.
      ex->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->body_.append(data, n);
    return n;
  }

  static std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* arg) {
    const auto* part = static_cast<const MultipartPart*>(arg);
    // An exception must not pass through libcurl's C code; the abort makes the transfer fail,
    // which fail_if_error() turns into a NetworkError.
    try {
      return part->reader(buffer, size * count);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }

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

namespace {

class CurlHttpStream final : public HttpStream {
 public:
  // Status, reason and headers are copied, so they stay readable after close() has destroyed the
  // exchange.
  explicit CurlHttpStream(std::unique_ptr<Exchange> exchange)
      : exchange_(std::move(exchange)), status_(exchange_->status()), reason_(exchange_->reason()),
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
      // The first call does the work; a later one returns at once without waiting for it.
      if (closed_.exchange(true)) return;
      if (exchange_) exchange_->wake_and_abort();
    }
    // A blocked read() wakes at once, so this waits only for it to return.
    std::lock_guard lock(drive_mutex_);
    std::unique_ptr<Exchange> done;
    {
      std::lock_guard wake_lock(wake_mutex_);
      // With drive_mutex_ held no read can be inside the exchange. It is destroyed as this
      // function returns, which detaches the transfer.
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
  // A 404 without a reason phrase gives "404 Client Error: Not Found for url: " and the URL; a
  // status missing from standard_reason() leaves that place empty.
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
  // Shared with each exchange, so a stream may outlive the client that opened it.
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  ensure_curl_global_init();
  impl_->pool->options = std::move(options);
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
  // Needs no copy of the request, because the exchange ends before this call returns.
  Exchange exchange(impl_->pool, request, std::nullopt, false);
  return exchange.run_to_end();
}

std::unique_ptr<HttpStream> HttpClient::open(const HttpRequest& request) {
  // The request is passed twice so that the exchange keeps its own copy: the stream is read after
  // this call returns, when the caller's request may be gone.
  auto exchange = std::make_unique<Exchange>(impl_->pool, request, request, true);
  exchange->wait_for_headers();
  return std::make_unique<CurlHttpStream>(std::move(exchange));
}

long HttpClient::connections_opened() const { return impl_->pool->connections_opened.load(); }

}  // namespace tolkaris::net

/*
 * Runs one HTTP request on a pooled libcurl slot, either collecting the whole response or handing
 * the body out piece by piece. The constructor takes a slot and configures it; wait_for_headers(),
 * run_to_end() and read() then push the transfer forward through drive(), and libcurl's callbacks
 * fill the status, headers, body buffer and activity time from inside those calls. A CancelSignal
 * can stop the transfer from another thread by setting an atomic flag and waking the poll.
 * finish() detaches from the signal, frees the request's libcurl objects and returns the slot to
 * the pool only after a clean end.
 */
#include "engine/net/exchange.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/support/tls.h"

namespace tolkaris::net {
namespace {

// A streamed body buffers at most this much before the transfer is paused (back-pressure).
constexpr std::size_t kStreamBufferLimit = 64 * 1024;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 127 can be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Any other status, 200 included, gives an empty string.
      return {};
  }
}

Exchange::Exchange(std::shared_ptr<Pool> pool, const HttpRequest& request, std::optional<HttpRequest> owned,
                   bool streaming)
    : pool_(std::move(pool)),
      owned_(std::move(owned)),
      request_(owned_ ? *owned_ : request),
      streaming_(streaming),
      key_(pool_key(request_.url)),
      slot_(pool_->acquire(key_)) {
  // Setup comes before attach(), so a cancel that arrives right after attaching already finds a
  // multi handle to wake. If the signal had fired earlier, attach() refuses and the flag keeps
  // drive() from starting the transfer.
  setup();
  if (request_.cancel && !request_.cancel->attach(this)) aborted_.store(true);
}

void CancelSignal::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Under the lock: an exchange cannot finish (and go away) while it is being woken.
  for (Exchange* exchange : live_) exchange->wake_and_abort();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelSignal::attach(Exchange* exchange) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that cancel() holds: an exchange is either in live_ when cancel()
  // walks it or is turned away here, so no cancel slips in between.
  if (cancelled_) return false;
  live_.insert(exchange);
  return true;
}

void CancelSignal::detach(Exchange* exchange) {
  std::lock_guard lock(mutex_);
  live_.erase(exchange);
}

void Exchange::wait_for_headers() {
  // Also returns when the transfer ends, times out or is aborted first. Once the headers are
  // complete, a later failure is left for read() to report.
  drive([this] { return headers_done_; });
  if (headers_done_) return;
  fail_if_cancelled();
  fail_if_error();
  throw NetworkError("Connection closed before a response arrived (" + request_.url + ")");
}

HttpResponse Exchange::run_to_end() {
  // The condition never holds, so only the end of the transfer, a time-out or an abort stops the
  // loop. Headers and body are moved out afterwards, so the result can be taken once.
  drive([] { return false; });
  fail_if_cancelled();
  fail_if_error();
  HttpResponse response;
  response.status = status_;
  response.reason = reason_;
  response.headers = std::move(headers_);
  response.body = std::move(body_);
  return response;
}

// Serves buffered bytes first and runs the transfer only when the buffer is empty, so an error
// shows up after the data received before it has been read. It returns 0 at the end of the body,
// after an abort, or once finish() has given up the slot.
std::size_t Exchange::read(char* buffer, std::size_t capacity) {
  if (aborted_.load() || !slot_) return 0;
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
  // With 100 bytes buffered and a capacity of 64, the first call returns 64 and the second 36; the
  // buffer is then emptied so that a long stream does not pile up in memory.
  const std::size_t n = std::min(capacity, body_.size() - body_offset_);
  std::memcpy(buffer, body_.data() + body_offset_, n);
  body_offset_ += n;
  if (body_offset_ == body_.size()) {
    body_.clear();
    body_offset_ = 0;
  }
  return n;
}

void Exchange::wake_and_abort() {
  // The flag is set before the wake-up so that the woken drive() loop sees it. The mutex keeps
  // finish() from giving away the multi handle during the call.
  aborted_.store(true);
  std::lock_guard lock(wake_mutex_);
  if (slot_multi_) curl_multi_wakeup(slot_multi_);
}

void Exchange::fail_if_cancelled() const {
  // A transfer that was already done when the cancel came is not reported as cancelled.
  if (request_.cancel && request_.cancel->cancelled() && !done_) {
    throw NetworkError("Request cancelled: " + request_.url);
  }
}

void Exchange::finish() {
  // Detaching comes first: once it returns, the signal can no longer reach this exchange. A second
  // call to finish() stops at the empty slot below.
  if (request_.cancel) request_.cancel->detach(this);
  if (!slot_) return;
  // Counts the new connections this transfer opened, which is 0 when a pooled one was reused.
  long connects = 0;
  if (curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    pool_->connections_opened.fetch_add(connects);
  }
  // The easy handle still points to the header list and the MIME data, so it leaves the multi
  // handle before they are freed.
  if (attached_) curl_multi_remove_handle(slot_->multi, slot_->easy);
  attached_ = false;
  if (headers_list_) curl_slist_free_all(headers_list_);
  headers_list_ = nullptr;
  if (mime_) curl_mime_free(mime_);
  mime_ = nullptr;
  // Declared outside the locked block, so a slot that is not released closes its connection after
  // wake_mutex_ is free.
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(wake_mutex_);
    slot = std::move(slot_);
    slot_multi_ = nullptr;
  }
  // A transfer that ended cleanly leaves the connection at a message boundary, even when a stream
  // was closed after its last byte; an abort before the end never counts as done.
  const bool clean = done_ && result_ == CURLE_OK && !timed_out_;
  if (clean) pool_->release(key_, std::move(slot));
}

void Exchange::setup() {
  CURL* e = slot_->easy;
  // A pooled handle still carries the options of its last request, including pointers to freed
  // lists. The reset clears them but leaves open connections alone.
  curl_easy_reset(e);
  setup_transport(e);
  setup_headers(e);
  setup_body(e);
  setup_callbacks(e);
  if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) throw NetworkError("Could not start the HTTP request");
  attached_ = true;
  slot_multi_ = slot_->multi;
  last_activity_ = Clock::now();
  if (request_.deadline.count() > 0) deadline_ = last_activity_ + request_.deadline;
}

void Exchange::setup_transport(CURL* e) {
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  const bool http2 = pool_->options.reuse_connections && pool_->options.offer_http2;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  // libcurl reads 0 as "use the built-in default", so a zero time-out becomes 1 ms.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (request_.deadline.count() > 0) {
    // libcurl keeps the same overall bound as the drive loop, so neither outlasts the other.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request_.deadline.count())));
  }
  if (!streaming_ && request_.max_body > 0) {
    // A declared length over the bound is refused before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.max_body));
  }

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl require that the certificate's name matches the host.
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
}

void Exchange::setup_headers(CURL* e) {
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    has_expect = has_expect || iequals(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove the
    // header instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_list_ = curl_slist_append(headers_list_, line.c_str());
  }
  // Waiting for "100 Continue" would cost a round trip on every larger upload.
  if (!has_expect) headers_list_ = curl_slist_append(headers_list_, "Expect:");
  // libcurl keeps the pointer, not a copy, so the list has to live until finish() frees it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_);
}

void Exchange::setup_body(CURL* e) {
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
    // The body is not copied and must stay in place for the whole transfer. The explicit size lets
    // it contain zero bytes. POSTFIELDS also selects POST, so for a method such as PUT only the
    // verb is replaced below.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void Exchange::setup_callbacks(CURL* e) {
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // libcurl calls the progress callback only when NOPROGRESS is off; without it neither upload
  // activity nor an abort during the transfer would be noticed there.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
}

void Exchange::build_mime() {
  mime_ = curl_mime_init(slot_->easy);
  for (const auto& part : request_.multipart) {
    curl_mimepart* p = curl_mime_addpart(mime_);
    curl_mime_name(p, part.name.c_str());
    if (part.reader) {
      // A size of 0 counts as unknown and is passed as -1. The callback gets a pointer to the part
      // itself, so request_.multipart must not change while the transfer runs.
      const curl_off_t size = part.size > 0 ? static_cast<curl_off_t>(part.size) : -1;
      // Streamed straight from the reader into the socket, never collected in memory.
      curl_mime_data_cb(p, size, &Exchange::on_part_read, nullptr, nullptr, const_cast<MultipartPart*>(&part));
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
}

bool Exchange::perform_once() {
  CURLM* multi = slot_->multi;
  int running = 0;
  // A failure of the multi handle itself yields no completion message, so it is recorded here as a
  // finished transfer with an error for fail_if_error() to raise.
  if (curl_multi_perform(multi, &running) != CURLM_OK) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    return true;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return done_;
}

// Advances the transfer until the condition holds, it ends, it is aborted or its time is up. The
// condition is tested after a step, so a call on a live transfer performs at least one. It throws
// nothing itself; callers inspect the state afterwards.
template <typename Until>
void Exchange::drive(Until until) {
  while (!aborted_.load() && !done_) {
    if (perform_once() || until()) break;
    // The earlier limit wins: with a 30 s time-out and a deadline 10 s after the start, a silent
    // server is given up at 10 s. Activity moves the first limit, never the deadline.
    const auto idle_limit = std::min(last_activity_ + request_.timeout, deadline_);
    const auto now = Clock::now();
    if (now >= idle_limit) {
      timed_out_ = true;
      past_deadline_ = now >= deadline_;
      done_ = true;
      break;
    }
    // The cast rounds down, so 0.4 ms left would become a wait of 0 and spin; the extra 1 prevents
    // that. One poll lasts at most a second.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - now).count() + 1;
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr);
  }
}

void Exchange::fail_if_error() const {
  // Tested first because on_body() stops an oversized transfer by refusing data, which libcurl
  // would otherwise report as a plain write error.
  if (too_large_ || (done_ && result_ == CURLE_FILESIZE_EXCEEDED)) {
    throw NetworkError("Response body larger than " + std::to_string(request_.max_body) + " bytes from " +
                       request_.url);
  }
  // libcurl's own timer for the whole call may fire a few milliseconds before ours: its timeout
  // that close to the deadline is the deadline.
  constexpr auto kTimerSlack = std::chrono::milliseconds(50);
  // With a 5000 ms deadline, a libcurl time-out at 4980 ms falls within the slack and is reported
  // as the deadline. A connect time-out at 1000 ms is not, and reaches the last check below.
  if (past_deadline_ || (done_ && result_ == CURLE_OPERATION_TIMEDOUT && request_.deadline.count() > 0 &&
                         Clock::now() + kTimerSlack >= deadline_)) {
    throw NetworkError(
        "Request did not complete within " + std::to_string(request_.deadline.count()) + " ms: " + request_.url, true);
  }
  if (timed_out_) {
    throw NetworkError(
        "Read timed out after " + std::to_string(request_.timeout.count()) + " ms waiting for " + request_.url, true);
  }
  if (done_ && result_ != CURLE_OK) {
    std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result_);
    throw NetworkError(text + " (" + request_.url + ")", result_ == CURLE_OPERATION_TIMEDOUT);
  }
}

void Exchange::resume() {
  if (!paused_) return;
  // Cleared before the call because curl_easy_pause() may deliver the held data at once, and
  // on_body() may then set it again.
  paused_ = false;
  curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
}

int Exchange::on_connected(void* self, char*, char*, int, int) {
  // Runs when the connection is ready and before the request is sent, so connecting does not use
  // up the idle time for the response.
  static_cast<Exchange*>(self)->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int Exchange::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(self);
  // libcurl calls this even when nothing moves, so only changed byte counts count as activity.
  // This keeps a long upload alive while the server is still silent.
  if (dlnow != ex->seen_down_ || ulnow != ex->seen_up_) {
    ex->seen_down_ = dlnow;
    ex->seen_up_ = ulnow;
    ex->last_activity_ = Clock::now();
  }
  return ex->aborted_.load() ? 1 : 0;
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t n = size * count;
  ex->last_activity_ = Clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue" too) starts a fresh header set.
    ex->headers_.clear();
    ex->reason_.clear();
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; an HTTP/2 status line has
    // no reason text and leaves it empty.
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      const auto sp2 = rest.find(' ');
      ex->status_ = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) ex->reason_ = std::string(trim_blanks(rest.substr(sp2 + 1)));
    }
  } else if (trim_blanks(line).empty()) {
    // The blank line ends a header block, but after a 1xx status the real response is still to
    // come.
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

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t n = size * count;
  ex->last_activity_ = Clock::now();
  // With a bound of 1000 and 900 bytes held, a chunk of 100 is accepted and one of 200 ends the
  // transfer.
  if (!ex->streaming_ && ex->request_.max_body > 0 && ex->body_.size() + n > ex->request_.max_body) {
    // Ends the transfer here: a body without a declared length is refused once it passes the bound.
    ex->too_large_ = true;
    return 0;
  }
  // The test comes before the append, so the buffer can pass the limit by one chunk. A paused
  // chunk must not be stored, since libcurl delivers it again after resume().
  if (ex->streaming_ && ex->body_.size() - ex->body_offset_ >= kStreamBufferLimit) {
    // The reader is behind: hold the data in libcurl and stop reading the socket until it catches up.
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  ex->body_.append(data, n);
  return n;
}

std::size_t Exchange::on_part_read(char* buffer, std::size_t size, std::size_t count, void* arg) {
  const auto* part = static_cast<const MultipartPart*>(arg);
  try {
    return part->reader(buffer, size * count);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace tolkaris::net

/*
 * Fetches one HTTPS address into memory with libcurl and blocks until the transfer ends.
 * https_get() sets up a new handle whose two callbacks share one Transfer on its stack: one
 * collects the body up to the size limit, the other passes on the caller's cancel flag. An HTTP
 * status such as 404 is still a successful result, so callers must look at the status themselves.
 */
#include "updater/https_fetch.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "support/app_identity.h"

namespace tolkaris::shell {
namespace {

struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const std::atomic<bool>* cancelled = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never exceeds the limit. With a limit of 10 and 8 bytes
  // held, 2 more fit and 3 more abort.
  if (transfer->body.size() + bytes > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort the transfer. Without a flag the transfer cannot be
  // cancelled.
  return transfer->cancelled != nullptr && transfer->cancelled->load() ? 1 : 0;
}

// The address without its query and fragment, for error texts.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

bool is_https_url(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

Result<HttpsAnswer> https_get(const std::string& url, const HttpsFetchOptions& options) {
  if (!is_https_url(url)) return Failure{"refusing a non-HTTPS address: " + without_query(url)};
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The handle is released on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failure{"cannot create an HTTP client"};
  CURL* h = curl.get();
  Transfer transfer;
  transfer.max_bytes = options.max_bytes;
  transfer.cancelled = options.cancelled;
  const std::string agent = std::string(identity::kExecutableName) + "/" + identity::kVersion;
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // libcurl keeps a separate protocol list for redirects; without this line a redirect could lead
  // to plain HTTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count() * 1000));
  }
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress callback only when this is 0, so cancellation depends on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(h);
  // Tested before the result code, because libcurl reports the refused chunk merely as a write
  // error.
  if (transfer.too_large) return Failure{"the answer from " + without_query(url) + " is larger than expected"};
  if (code == CURLE_ABORTED_BY_CALLBACK) return Failure{"the transfer was cancelled"};
  if (code != CURLE_OK) {
    // The error buffer has the more specific text but may be left empty, in which case the general
    // text for the code is used.
    const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    return Failure{detail + " (" + without_query(url) + ")"};
  }
  HttpsAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace tolkaris::shell

/*
 * Takes a recognition URL apart with libcurl's URL parser and returns host, port and path with
 * defaults filled in, without touching the network. parse_recognition_address() checks syntax and
 * scheme first, then reads the parts through url_part(). The host is stored bare, and authority()
 * puts the brackets back for the Host header.
 */
#include "engine/recognition/recognition_address.h"

#include <memory>

#include <curl/curl.h>
#include <boost/asio/ip/address.hpp>

#include "engine/support/text.h"

namespace tolkaris::engine {
namespace {

constexpr const char* kDefaultPath = "/v1/listen";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; empty when the URL has none.
std::string url_part(CURLU* url, CURLUPart which) {
  // libcurl allocates this text, so it is copied before curl_free() releases it.
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// A colon in the host marks an IPv6 literal: host "::1" with port "443" gives "[::1]:443".
std::string RecognitionAddress::authority() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

RecognitionAddress parse_recognition_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  // wss may be unknown to this libcurl build; it is only taken apart here, never fetched by curl.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    throw RecognitionAddressError(std::string("Speech recognition address is malformed: ") + curl_url_strerror(rc));
  }
  if (ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME)) != "wss") {
    throw RecognitionAddressError("Speech recognition address must be a wss:// URL");
  }
  RecognitionAddress address;
  address.host = url_part(parsed.get(), CURLUPART_HOST);
  // libcurl returns an IPv6 host with its brackets; make_address() below would refuse "[::1]", and
  // host_is_ip would come out false.
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  if (address.host.empty()) throw RecognitionAddressError("Speech recognition address has no host");
  boost::system::error_code ec;
  boost::asio::ip::make_address(address.host, ec);
  address.host_is_ip = !ec;
  address.port = url_part(parsed.get(), CURLUPART_PORT);
  if (address.port.empty()) address.port = "443";
  address.path = url_part(parsed.get(), CURLUPART_PATH);
  if (address.path.empty() || address.path == "/") address.path = kDefaultPath;
  return address;
}

}  // namespace tolkaris::engine

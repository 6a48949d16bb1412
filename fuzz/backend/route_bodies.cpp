// The JSON body of every route that reads one, sent through the whole request pipeline. The first
// byte picks the route and the media type; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_harness.h"

namespace {

struct Route {
  std::string_view method;
  std::string_view path;
};

constexpr Route kJsonRoutes[] = {
    {"PATCH", "/api/settings"},           {"PATCH", "/api/audio/devices"}, {"POST", "/api/auth/external-callback"},
    {"POST", "/api/custom-voice/enable"}, {"POST", "/api/account/delete"}, {"POST", "/api/account/change-password"},
};

// Sent from the application's own page, as the interface sends them.
constexpr std::string_view kMediaTypes[] = {
    "Origin: tolkaris://localhost\r\nContent-Type: application/json\r\n",
    "Origin: tolkaris://localhost\r\nContent-Type: application/merge-patch+json; charset=utf-8\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kRoutes = std::size(kJsonRoutes);
  const Route& route = kJsonRoutes[data[0] % kRoutes];
  const std::string_view media = kMediaTypes[(data[0] / kRoutes) % std::size(kMediaTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  tolkaris::fuzz::serve_raw(tolkaris::fuzz::make_request(route.method, route.path, media, body));
  return 0;
}

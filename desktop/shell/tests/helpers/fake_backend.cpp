// A stand-in for the backend program, started by the supervisor tests like the real one. It
// serves /api/health and /api/shutdown on API_HOST:API_PORT; FAKE_BACKEND_MODE picks how it
// behaves on shutdown:
//   normal           answers, then exits 0.2 s later
//   ignore-shutdown  answers and keeps serving
//   linger           answers, stops serving, but never exits
//   mute             never listens at all
// FAKE_BACKEND_REPORT names a file that receives its working directory and environment as JSON;
// FAKE_BACKEND_LOG a file that gets one "METHOD /path" line per request.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}
}  // namespace

int main() {
  const std::string mode = env("FAKE_BACKEND_MODE", "normal");
  if (const std::string report = env("FAKE_BACKEND_REPORT"); !report.empty()) {
    nlohmann::json out;
    char cwd[4096];
    out["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    out["pid"] = ::getpid();
    out["pgid_is_pid"] = ::getpgrp() == ::getpid();
    out["sid_is_pid"] = ::getsid(0) == ::getpid();
    out["stdin_tty"] = ::isatty(0) != 0;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) out["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::ofstream(report + ".tmp") << out.dump();
    std::rename((report + ".tmp").c_str(), report.c_str());
  }

  if (mode == "mute") {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  httplib::Server server;
  if (const std::string log = env("FAKE_BACKEND_LOG"); !log.empty()) {
    server.set_logger([log](const httplib::Request& req, const httplib::Response&) {
      std::ofstream(log, std::ios::app) << req.method << " " << req.path << "\n";
    });
  }
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"runtime":"brain","version":"fake"})", "application/json");
  });
  server.Post("/api/session/stop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/api/shutdown", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
    if (mode == "ignore-shutdown") return;
    std::thread([&server, mode] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (mode == "linger") {
        server.stop();
        return;
      }
      std::_Exit(0);
    }).detach();
  });
  const bool ok = server.listen(env("API_HOST", "127.0.0.1"), std::stoi(env("API_PORT", "8790")));
  if (!ok) return 3;
  // Only "linger" gets here: it stopped serving but stays alive.
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

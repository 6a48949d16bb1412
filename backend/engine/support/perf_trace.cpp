/*
 * Builds one trace line per event, prints it to the console and appends it to a log file with a
 * local timestamp. perf_trace() drives both outputs from the same formatted string. Tracing can be
 * switched off through the environment, which silences the file but not the console. The settings
 * are read from the environment on each write, not cached.
 */
#include "engine/support/perf_trace.h"
#include "engine/support/text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/support/console.h"

namespace tolkaris::engine {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool tracing_enabled() {
  const std::string value = ascii_lower(trim_ascii_space(env_or_empty("TOLKARIS_PERF_TRACE")));
  // Tracing is on by default: an unset or unrecognised value enables it, and " OFF " disables it.
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

std::string home_folder() {
  std::string home = env_or_empty("HOME");
  // Without HOME the log path becomes relative to the current directory.
  return home.empty() ? std::string(".") : home;
}

}  // namespace

double monotonic_seconds() {
  using namespace std::chrono;
  // The clock's zero point is arbitrary, so only differences between readings mean anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string perf_log_path() {
  namespace fs = std::filesystem;
  if (std::string custom = env_or_empty("TOLKARIS_PERF_LOG"); !custom.empty()) return custom;
#if defined(_WIN32)
  std::string base = env_or_empty("APPDATA");
  if (base.empty()) base = home_folder();
  return (fs::path(base) / "Tolkaris" / "tolkaris_brain_perf_trace.log").string();
#elif defined(__APPLE__)
  return (fs::path(home_folder()) / "Library" / "Application Support" / "Tolkaris" / "tolkaris_brain_perf_trace.log")
      .string();
#else
  return (fs::path(home_folder()) / ".config" / "Tolkaris" / "tolkaris_brain_perf_trace.log").string();
#endif
}

void perf_write(std::string_view line) {
  if (!tracing_enabled()) return;
  namespace fs = std::filesystem;
  static std::mutex file_mutex;
  try {
    const fs::path path = perf_log_path();
    std::error_code ec;
    // The error code overload keeps a failed folder creation from throwing; the open below then
    // decides whether the line is lost.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Held until the stream closes at the end of the block, so lines from threads of this process
    // do not mix.
    std::lock_guard lock(file_mutex);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) return;
    out << stamp << ' ' << line << '\n';
  } catch (...) {
    // A trace line that cannot be written is lost on purpose; the console line was printed.
  }
}

std::string trace_clock(double monotonic) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", monotonic);
  return text;
}

std::string format_perf_line(std::string_view event, std::optional<double> started, const TraceFields& fields,
                             double now) {
  std::string line = "PERF brain_runtime.";
  line += event;
  if (started) {
    // Fractions are cut, not rounded: started 10.0 and now 10.0129 give "+12ms".
    const auto ms = static_cast<long long>(std::trunc((now - *started) * 1000.0));
    line += " +" + std::to_string(ms) + "ms";
  }
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

void perf_trace(std::string_view event, std::optional<double> started, const TraceFields& fields) {
  const std::string line = format_perf_line(event, started, fields, monotonic_seconds());
  print_line(line);
  perf_write(line);
}

}  // namespace tolkaris::engine

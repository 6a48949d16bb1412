#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolkaris::engine {

using TraceFields = std::vector<std::pair<std::string, std::string>>;

// Seconds on the monotonic clock; the start times handed to perf_trace are readings of it.
double monotonic_seconds();

// Path of the trace file: TOLKARIS_PERF_LOG when set, else the per-user default.
std::string perf_log_path();

// Appends "<local time> <line>" to the trace file unless TOLKARIS_PERF_TRACE turns it off.
// Any I/O error loses the line silently.
void perf_write(std::string_view line);

// Prints "PERF brain_runtime.<event>[ +<ms>ms][ name=value...]" and appends it to the trace file.
void perf_trace(std::string_view event, std::optional<double> started = std::nullopt, const TraceFields& fields = {});

// A reading of monotonic_seconds() as a trace field value (seconds, millisecond resolution), so a
// report can place the stages of one utterance on one time line.
std::string trace_clock(double monotonic);

// The trace line itself, without printing or writing it.
std::string format_perf_line(std::string_view event, std::optional<double> started, const TraceFields& fields,
                             double now);

}  // namespace tolkaris::engine

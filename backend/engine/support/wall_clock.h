#pragma once

namespace tolkaris::engine {

// The system's wall clock (not monotonic), for time stamps that leave the process.
[[nodiscard]] double wall_clock_seconds();    // seconds since the Unix epoch
[[nodiscard]] long long wall_clock_millis();  // whole milliseconds since the Unix epoch

}  // namespace tolkaris::engine

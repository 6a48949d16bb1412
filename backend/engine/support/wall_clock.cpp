/*
 * Reads the system clock's time since its epoch, as fractional seconds or as milliseconds with the
 * fraction cut off; no state is kept.
 */
#include "engine/support/wall_clock.h"

#include <chrono>

namespace tolkaris::engine {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

long long wall_clock_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tolkaris::engine

#!/usr/bin/env bash
# A long Listen session on the headless audio rig under the interface's polling load. Prints the
# backend's RSS, threads, open descriptors and translation count every minute, then the RSS growth
# after the first five minutes. Exits non-zero when a minute passes without a translation or the
# backend goes away.
#
#   scripts/soak.sh [MINUTES]        default 60; TOLKARIS_PRESET picks the build (default debug)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
preset=${TOLKARIS_PRESET:-debug}
source scripts/lib/build-env.sh
build_env "$preset"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2 --target soak_session tolkaris-api-brain >/dev/null
exec "build/$preset/backend/tests/soak_session" "$minutes"

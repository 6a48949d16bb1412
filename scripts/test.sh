#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through ctest (unit, integration with the
# local stand-ins and the headless audio rig, desktop shell under Xvfb) and the interface's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PRESET=${TOLKARIS_TEST_PRESET:-debug}

bash scripts/install-deps.sh

cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET"

status=0
for hook in scripts/test.d/*.sh; do
  [ -e "$hook" ] || continue
  echo "== $hook"
  PRESET="$PRESET" bash "$hook" || status=1
done

echo "== ctest ($PRESET)"
ctest --preset "$PRESET" --output-on-failure --timeout 600 -j 2 || status=1

exit $status

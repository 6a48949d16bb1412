#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through ctest (unit, integration with the
# local stand-ins and the headless audio rig, the desktop shell under Xvfb) and the interface's
# unit, component and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${TOLKARIS_TEST_PRESET:-debug}
export TOLKARIS_PRESET=$PRESET
# Compiler cache entries keyed by paths relative to the checkout, so any clone reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Keys leave out the build folder too, so a fresh clone elsewhere reuses them (debug info may name
# the folder the object was first built in).
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

bash scripts/install-deps.sh

echo "== interface build"
bash scripts/build-ui.sh

echo "== C++ build ($PRESET)"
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

echo "== interface unit and component tests"
(cd desktop/ui && npm test --silent) || status=1

echo "== interface end-to-end tests"
(cd desktop/ui && npm run e2e --silent) || status=1

exit $status

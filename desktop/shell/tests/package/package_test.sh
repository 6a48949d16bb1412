#!/usr/bin/env bash
# The installed application and its packages: the install layout, the desktop entry, the
# .tar.gz and .deb contents, and the installed shell started under Xvfb from a temporary install
# root reaching its own packaged backend (not the build tree's).
# Usage: package_test.sh <build dir>   (tolkaris-ui and tolkaris-api-brain built)
set -euo pipefail
BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d /tmp/tolkaris-package-XXXXXX)
SHELL_PID=""
ID=com.ostrenvale.tolkaris

cleanup() {
  if [ -n "$SHELL_PID" ] && kill -0 "$SHELL_PID" 2>/dev/null; then kill -KILL "$SHELL_PID" 2>/dev/null || true; fi
  for pid in $(pids_of "$WORK/root/bin/tolkaris-api-brain"); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Processes whose executable is exactly $1.
pids_of() {
  local exe
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    [ "$exe" = "$1" ] && echo "${d#/proc/}"
  done
  return 0
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

echo "== install layout"
cmake --install "$BUILD" --prefix "$WORK/root" >/dev/null
for f in bin/tolkaris-ui bin/tolkaris-api-brain; do
  [ -x "$WORK/root/$f" ] || fail "$f is not an installed program"
done
for f in bin/tolkaris-ca-bundle.pem \
         share/applications/$ID.desktop share/icons/hicolor/32x32/apps/$ID.png \
         share/icons/hicolor/128x128/apps/$ID.png share/icons/hicolor/256x256/apps/$ID.png \
         share/icons/hicolor/scalable/apps/$ID.svg; do
  [ -f "$WORK/root/$f" ] || fail "$f is missing from the install"
done
# The Linux shell makes the virtual microphone through the sound server: no installer script ships.
[ ! -e "$WORK/root/resources/installers" ] || fail "a Linux install carries installer files"
desktop-file-validate "$WORK/root/share/applications/$ID.desktop" || fail "desktop entry does not validate"
# Only a development build may know the build tree's backend program.
if ! grep -q '^TOLKARIS_DEVELOPMENT_BUILD:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  if grep -qaF "$BUILD/backend/tolkaris-api-brain" "$WORK/root/bin/tolkaris-ui"; then
    fail "a release shell carries the build tree's backend path"
  fi
fi

echo "== packages"
(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log"; fail "cpack failed"; }
TGZ=$(ls "$WORK"/pkg/tolkaris-*.tar.gz)
DEB=$(ls "$WORK"/pkg/tolkaris-*.deb)
tar -tzf "$TGZ" | sed 's|^\./||' | sort >"$WORK/tgz.list"
for f in bin/tolkaris-ui bin/tolkaris-api-brain bin/tolkaris-ca-bundle.pem share/applications/$ID.desktop; do
  grep -qx "$f" "$WORK/tgz.list" || fail "$f is not in the .tar.gz"
done
# The update package is the tree itself: relative entries, no top folder, nothing climbing out.
if grep -E '^/|(^|/)\.\.(/|$)' "$WORK/tgz.list"; then fail "the .tar.gz has unsafe entries"; fi
dpkg-deb -c "$DEB" | awk '{print $6}' >"$WORK/deb.list"
for f in ./opt/tolkaris/bin/tolkaris-ui ./opt/tolkaris/bin/tolkaris-api-brain ./opt/tolkaris/share/applications/$ID.desktop; do
  grep -qx "$f" "$WORK/deb.list" || fail "$f is not in the .deb"
done
dpkg-deb -I "$DEB" postinst >/dev/null || fail "the .deb has no postinst"
echo "tar.gz: $(wc -l <"$WORK/tgz.list") entries, deb: $(wc -l <"$WORK/deb.list") entries"

echo "== installed shell reaches its packaged backend"
health() { curl -fsS --max-time 1 http://127.0.0.1:8790/api/health >/dev/null 2>&1; }
if health; then fail "a backend already answers on 127.0.0.1:8790; stop it first"; fi
# The installed tree is unpacked from the .tar.gz, as the updater would.
mkdir -p "$WORK/unpacked/tolkaris"
tar -xzf "$TGZ" -C "$WORK/unpacked/tolkaris"
ROOT="$WORK/unpacked/tolkaris"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 TOLKARIS_UI_CONSOLE_STDOUT=1
xvfb-run -a "$ROOT/bin/tolkaris-ui" >"$WORK/shell.log" 2>&1 &
SHELL_WRAPPER=$!
wait_for 60 health || { cat "$WORK/shell.log"; fail "no backend answered"; }
BACKEND=$(pids_of "$ROOT/bin/tolkaris-api-brain")
[ -n "$BACKEND" ] || fail "the answering backend is not $ROOT/bin/tolkaris-api-brain"
[ "$(readlink "/proc/$BACKEND/cwd")" = "$ROOT/bin" ] || fail "the backend's working directory is not $ROOT/bin"
SHELL_PID=$(pids_of "$ROOT/bin/tolkaris-ui")
[ -n "$SHELL_PID" ] || fail "the shell is not running from $ROOT"
echo "backend $BACKEND started by shell $SHELL_PID from $ROOT"

# Closing the window stops the backend it started.
kill -TERM "$SHELL_PID"
wait_for 20 bash -c "! kill -0 $BACKEND 2>/dev/null" || fail "the backend outlived the shell's close"
wait "$SHELL_WRAPPER" || true
echo "PASS"

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent: packages that
# are already present are skipped, and apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git clang-14 clang-format-14 lld-14 libclang-rt-14-dev
  libcpp-httplib-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libssl-dev
  portaudio19-dev libasound2-dev libasound2-plugins libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libarchive-dev libbrotli-dev brotli libglib2.0-dev
  minisign desktop-file-utils
  pulseaudio pulseaudio-utils alsa-utils espeak-ng sox
  libespeak-ng-dev libsamplerate0-dev libsonic-dev libspeexdsp-dev libkissfft-dev apertium apertium-eng-spa apertium-eng-cat apertium-fr-es
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata flite
  xvfb xauth x11-utils imagemagick chromium
  openssl curl ca-certificates procps psmisc python3
)

# Node.js and npm come with the machine (a newer build than Debian's npm); only check they exist.
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "install-deps: all packages present"

#!/usr/bin/env bash
# Installs the interface's packages exactly as the lock file pins them (when they changed) and
# builds the static assets the desktop shell embeds (desktop/ui/dist).
set -euo pipefail
cd "$(dirname "$0")/../desktop/ui"
stamp=node_modules/.tolkaris-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npm run build --silent

#!/usr/bin/env bash
# The main job on this machine, against the local stand-ins of the outside services.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tolkaris-api-brain tolkaris-localcloud
echo "demo: starting the local stand-ins (not the real services) and the backend"
build/release/localcloud/tolkaris-localcloud --pki-dir .localcloud/pki > /tmp/tolkaris-localcloud.log 2>&1 &
CLOUD=$!
trap 'kill $CLOUD $BACKEND 2>/dev/null || true' EXIT
sleep 1
HOSTED_API_URL=https://127.0.0.1:8800 SSL_CERT_FILE=.localcloud/pki/ca.pem build/release/backend/tolkaris-api-brain &
BACKEND=$!
for _ in $(seq 1 100); do
  if curl -fsS http://127.0.0.1:8790/api/health 2>/dev/null; then break; fi
  sleep 0.1
done
curl -fsS -X POST http://127.0.0.1:8790/api/shutdown || true
wait $BACKEND || true

#!/usr/bin/env bash
# Offers a signed update on the hosted stand-in, for tests and demos of the shell's updater.
#   offer_update.sh <stand-in origin> <test CA pem> <package .tar.gz> <key dir> [version] [release JSON]
# Makes a minisign key pair in <key dir> (unless one is there), signs the package with it, uploads
# the package and the release (version default 0.3.2; the optional JSON object is merged into the
# release: {"form":"platforms"}, {"corruptPackage":true}, {"pub_date":"yesterday"}...), and prints
# the environment the shell needs to take it:
#   TOLKARIS_UPDATER_ORIGIN=<origin> TOLKARIS_UPDATER_PUBKEY=<Base64 of the .pub file> SSL_CERT_FILE=<CA>
set -euo pipefail
ORIGIN=$1 CA=$2 PACKAGE=$3 KEYS=$4 VERSION=${5:-0.3.2} EXTRA=${6:-'{}'}
mkdir -p "$KEYS"
[ -f "$KEYS/update.key" ] || minisign -G -W -p "$KEYS/update.pub" -s "$KEYS/update.key" >/dev/null
minisign -S -s "$KEYS/update.key" -x "$KEYS/package.minisig" -t "tolkaris $VERSION" -m "$PACKAGE" >/dev/null
SIGNATURE=$(base64 -w0 "$KEYS/package.minisig")
curl -fsS --cacert "$CA" -X PUT -H 'Content-Type: application/gzip' --data-binary "@$PACKAGE" \
  "$ORIGIN/__admin/hosted/update-package" >/dev/null
RELEASE=$(python3 -c 'import json,sys; r={"version":sys.argv[1],"notes":"Tolkaris "+sys.argv[1],"pub_date":"2026-12-15T10:00:00Z","signature":sys.argv[2]}; r.update(json.loads(sys.argv[3])); print(json.dumps(r))' \
  "$VERSION" "$SIGNATURE" "$EXTRA")
curl -fsS --cacert "$CA" -X PUT -H 'Content-Type: application/json' --data "$RELEASE" \
  "$ORIGIN/__admin/hosted/update-release" >/dev/null
echo "TOLKARIS_UPDATER_ORIGIN=$ORIGIN TOLKARIS_UPDATER_PUBKEY=$(base64 -w0 "$KEYS/update.pub") SSL_CERT_FILE=$CA"

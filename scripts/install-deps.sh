#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Telvane need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev libboost-program-options1.81-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev libavahi-client-dev
  adb
)
if [ "${1:-}" = "--test" ]; then
  packages+=(libgtest-dev libgmock-dev python3 openssl socat wrk nginx-light)
fi
if [ "${1:-}" = "--demo" ]; then
  packages+=(python3 curl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

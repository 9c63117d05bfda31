#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Telvane need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev libboost-program-options1.81-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev libavahi-client-dev
  adb
  # The dashboard's screen view: noVNC's modules are copied into the build's Resources.
  novnc
  # The doctor (telvane --check, GET /diagnostics) reads the VNC server app's package with aapt.
  aapt
)
if [ "${1:-}" = "--test" ]; then
  packages+=(libgtest-dev libgmock-dev python3 openssl socat wrk nginx-light iproute2)
  # The multicast DNS tests run their own bus and avahi-daemon, and browse with python-zeroconf.
  packages+=(avahi-daemon dbus-daemon python3-zeroconf)
  # The doctor's tests build tiny APKs with aapt against Android's framework resources.
  packages+=(android-framework-res)
  # The device simulator's DES (VNC authentication) is checked against pycryptodome's.
  packages+=(python3-pycryptodome)
  # `make lint`: run-clang-tidy over src/.
  packages+=(clang-tidy)
  # The metrics test scrapes the gateway with Debian's Prometheus server and checks its page with
  # promtool; the server runs from the test, on loopback, with a configuration and storage of its own.
  packages+=(prometheus)
  # The browser tests (tests/browser) drive Debian's Chromium from Node.js; Debian's Node.js and
  # npm are taken only where the machine has none.
  packages+=(chromium)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # The screen view against a VNC server not written here: TigerVNC's Xvnc, the root window's
  # colour set with xsetroot, the X pointer read with xdotool.
  packages+=(tigervnc-standalone-server x11-xserver-utils xdotool)
fi
if [ "${1:-}" = "--demo" ]; then
  # The demo's stand-in for the VNC server app is a tiny APK built with aapt.
  packages+=(python3 curl android-framework-res)
fi
if [ "${1:-}" = "--fuzz" ]; then
  # clang with libFuzzer and its sanitizer runtimes (Debian 12: clang 14); llvm-symbolizer for
  # readable stacks.
  packages+=(clang libclang-rt-14-dev llvm)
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
# Where installing avahi-daemon started the host's daemon, stop that one again: no test uses it.
if [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
  if [ -d /run/systemd/system ]; then
    $sudo systemctl stop avahi-daemon.socket avahi-daemon.service || true
  elif avahi-daemon --check 2>/dev/null; then
    $sudo avahi-daemon --kill || true
  fi
fi
# Likewise Prometheus: the package's own server (on every address, port 9090) is not wanted.
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now prometheus.service || true
fi

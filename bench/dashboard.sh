#!/usr/bin/env bash
# The dashboard under a burst, in Debian's Chromium: a hundred phones and a thousand events within
# one second (bench/dashboard_bench.mjs); its long tasks (over 50 ms, from the Performance API)
# and the time until every row is right, sorted by status and unsorted, at full speed and with
# the CPU slowed 4 and 6 times.
# Usage: bench/dashboard.sh   (needs `npm ci` in tests/browser for playwright-core).
#
# The page is the real dashboard (Resources/frontend); what it talks to is a stand-in for the
# gateway on loopback that serves a device list of DEVICES (100) phones and sends EVENTS (1000)
# events over SECONDS (1) on the event stream, so the figures are the page's alone.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEVICES=${DEVICES:-100}
EVENTS=${EVENTS:-1000}
SECONDS_=${SECONDS_:-1}
echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/'), $(/usr/bin/chromium --version 2>/dev/null || echo chromium)"
status=0
for throttle in 1 4 6; do
  for sort in status none; do
    node "$ROOT/bench/dashboard_bench.mjs" --devices "$DEVICES" --events "$EVENTS" --seconds "$SECONDS_" \
        --throttle "$throttle" --sort "$sort" || status=1
  done
done
exit $status

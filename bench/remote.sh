#!/usr/bin/env bash
# Requests per second of the raw remote command `version` through one remote command server (the
# remote_server driver, as automation runs it for a device) beside running `adb version` directly
# in a loop from this shell, the reference: each request runs adb once.
# The server's own cost is measured last with a command it refuses without starting adb.
# Usage: bench/remote.sh [build-dir]   (default: build; the remote_server target is built first).
# DURATION (default 10) seconds per measurement, ROUNDS (default 3) rounds that alternate the
# sides, CONNECTIONS (default "1 4") concurrent wrk connections per server measurement (the server
# answers one request at a time, so more connections only queue).
# `adb version` needs no adb server or device; everything runs on loopback.
set -euo pipefail
export LC_ALL=C

BUILD_DIR=${1:-build}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-"1 4"}
ADB=${ADB:-/usr/lib/android-sdk/platform-tools/adb}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
WORK=$(mktemp -d)
SERVER_PID=""

cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

cmake --build "$BUILD_DIR" --target remote_server >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; exit 1; }
"$BUILD_DIR/bench/remote_server" "$ADB" "$WORK/port" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(<"$WORK/port")
URL="http://127.0.0.1:$PORT/"
BODY='{"command": "version", "timeout": 10}'

# Both sides must answer adb's version text, so that a failing adb cannot pass for a fast one.
answer=$(curl -s --data-binary "$BODY" "$URL")
[[ $answer == "Android Debug Bridge version"* ]] || { echo "the server answered: $answer" >&2; exit 1; }
"$ADB" version >"$WORK/out" 2>&1
[[ $(<"$WORK/out") == "Android Debug Bridge version"* ]] || { echo "adb version failed" >&2; exit 1; }

cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
LUA
# A command the server refuses without starting adb: what the server costs by itself.
cat >"$WORK/refused.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"command": "push a b", "timeout": 10}'
LUA

# Runs adb version for DURATION seconds and prints the runs per second. The clock is read without
# a fork (EPOCHREALTIME in microseconds), so only adb's start and run are counted.
direct_rate() {
    local runs=0 start now stop
    start=${EPOCHREALTIME/./}
    stop=$((start + DURATION * 1000000))
    now=$start
    while ((now < stop)); do
        "$ADB" version >"$WORK/out" 2>&1
        runs=$((runs + 1))
        now=${EPOCHREALTIME/./}
    done
    awk -v n="$runs" -v us="$((now - start))" 'BEGIN {printf "%.1f", n / (us / 1e6)}'
}

# wrk against the server with $1 connections; prints requests/s, or fails on any error answer.
server_rate() {
    wrk -t1 -c"$1" -d"${DURATION}s" --timeout 30s -s "$WORK/post.lua" "$URL" >"$WORK/wrk.out"
    if grep -qE "Non-2xx|Socket errors" "$WORK/wrk.out"; then
        cat "$WORK/wrk.out" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ {printf "%.1f", $2}' "$WORK/wrk.out"
}

median() { sort -n | awk '{v[NR] = $1} END {printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

header=$(printf '%-6s %12s' round direct/s)
for c in $CONNECTIONS; do header+=$(printf ' %12s %8s' "server_c$c/s" ratio); done
echo "$header   ($DURATION s each, adb $("$ADB" version | sed -n 2p))"
for ((round = 1; round <= ROUNDS; round++)); do
    direct=$(direct_rate)
    echo "$direct" >>"$WORK/direct"
    line=$(printf '%-6s %12s' "$round" "$direct")
    for c in $CONNECTIONS; do
        rate=$(server_rate "$c")
        echo "$rate" >>"$WORK/server_c$c"
        line+=$(printf ' %12s %8s' "$rate" "$(awk -v a="$rate" -v b="$direct" 'BEGIN {printf "%.3f", a / b}')")
    done
    echo "$line"
done
direct=$(median <"$WORK/direct")
line=$(printf '%-6s %12s' median "$direct")
for c in $CONNECTIONS; do
    rate=$(median <"$WORK/server_c$c")
    line+=$(printf ' %12s %8s' "$rate" "$(awk -v a="$rate" -v b="$direct" 'BEGIN {printf "%.3f", a / b}')")
done
echo "$line"

# The server alone: every answer must be the refusal's 400.
for c in $CONNECTIONS; do
    wrk -t1 -c"$c" -d"${DURATION}s" --timeout 30s -s "$WORK/refused.lua" "$URL" >"$WORK/wrk.out"
    awk -v c="$c" '/^ +[0-9]+ requests in/ {n = $1} /^ +Non-2xx/ {bad = $5} /^Requests\/sec:/ {rate = $2}
        END {if (n != bad) {print "unexpected answers" > "/dev/stderr"; exit 1}
             printf "server alone (refused command, no adb), %s connection(s): %.0f requests/s\n", c, rate}' \
        "$WORK/wrk.out"
done

#!/usr/bin/python3
"""The timed part of bench/steady.sh: plug latency, then the gateway's CPU with phones under automation.

Plug latency: each phone is created unplugged, then plugged through the simulator's control
interface; the time runs from the plug request to the first GET /devices/<serial> that finds the
phone (the device listener has seen it and its ADD has been handled). Steady state: automation is
started on every plugged phone; once all are `on`, the gateway's CPU time, its own and its reaped
children's (utime, stime, cutime, cstime of /proc/<pid>/stat), is read over WINDOW seconds.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_driver import Bench  # noqa: E402
from registry_driver import request  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def listed(port, serial):
    try:
        request(port, "GET", f"/devices/{serial}", timeout=5)
        return True
    except RuntimeError:
        return False


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "control", "pid", "phones", "window"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--command-delay", type=float, default=0.05)
    options = parser.parse_args()
    options.many = options.phones
    bench = Bench(options)

    latencies = []
    serials = []
    for _ in range(options.phones):
        created = bench.sim("POST", "/devices", {"count": 1, "plug": False,
                                                 "knobs": {"command_delay": options.command_delay}})
        serial = created["devices"][0]["serial"]
        start = time.monotonic()
        bench.sim("POST", f"/devices/{serial}/plug")
        while not listed(options.gateway, serial):
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{serial} not listed 60 s after its plug")
            time.sleep(0.002)
        latencies.append(time.monotonic() - start)
        serials.append(serial)
        while not bench.initialised(serial):
            time.sleep(0.05)
    ms = [value * 1000 for value in latencies]
    print(f"plug latency ({len(ms)} phones, one at a time): median {statistics.median(ms):.1f} ms, "
          f"p99 {percentile(ms, 0.99):.1f} ms, max {max(ms):.1f} ms")

    took, _, _ = bench.act_and_wait(serials, "start", "on")
    print(f"{len(serials)} starts at once: all on after {took:.2f} s")
    time.sleep(5)  # the starts' own work is over
    before, start = cpu_seconds(options.pid), time.monotonic()
    time.sleep(options.window)
    used, elapsed = cpu_seconds(options.pid) - before, time.monotonic() - start
    print(f"steady state, {len(serials)} phones on: gateway CPU incl. children {used:.2f} s over "
          f"{elapsed:.1f} s = {used / elapsed:.4f} CPU-s/s")
    statuses = bench.statuses()
    off = [serial for serial in serials if statuses.get(serial) != "on"]
    print(f"phones not on at the end: {len(off)}")


if __name__ == "__main__":
    main()

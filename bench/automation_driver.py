#!/usr/bin/python3
"""The timed part of bench/automation.sh: starts automation on simulated phones through REST.

A start is timed from its POST /devices/<serial>/start to the first GET that shows the phone's
automation_status `on`. Prints the figures as text lines.
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registry_driver import load_for, request, wrk_p99  # noqa: E402

POLL = 0.02


class Bench:
    def __init__(self, options):
        self.options = options
        self.pool = concurrent.futures.ThreadPoolExecutor(max(16, options.many))

    def sim(self, method, path, body=None):
        return request(self.options.control, method, path, body)

    def gateway(self, method, path, body=None):
        return request(self.options.gateway, method, path, body)

    def add_phones(self, count, limit=30):
        """Plugs `count` phones one after another, each once the gateway has taken the one before in;
        returns their serials. (Not timed: the registry benchmark times plugging.)"""
        serials = []
        for _ in range(count):
            created = self.sim("POST", "/devices", {"count": 1, "plug": True,
                                                    "knobs": {"command_delay": self.options.command_delay}})
            serial = created["devices"][0]["serial"]
            deadline = time.monotonic() + limit
            while not self.initialised(serial):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{serial} not taken in after {limit} s")
                time.sleep(0.1)
            serials.append(serial)
        return serials

    def initialised(self, serial):
        try:
            log = self.gateway("GET", f"/devices/{serial}/log")
        except RuntimeError:
            return False
        return any(isinstance(line, str) and line.startswith("Log directory for device") for line in log)

    def statuses(self):
        return {entry["serial"]: entry["automation_status"] for entry in self.gateway("GET", "/devices/")}

    def act_and_wait(self, serials, action, wanted, limit=float(os.environ.get("START_LIMIT", "120"))):
        """POSTs `action` to every phone at once; returns (seconds until all show `wanted`, per phone)."""
        start = time.monotonic()
        list(self.pool.map(lambda s: self.gateway("POST", f"/devices/{s}/{action}", {}), serials))
        posted = time.monotonic() - start
        done = {}
        while len(done) < len(serials):
            if time.monotonic() - start > limit:
                raise RuntimeError(f"{len(serials) - len(done)} phones not {wanted} after {limit} s: "
                                   f"{self.statuses()}")
            now_statuses = self.statuses()
            now = time.monotonic() - start
            for serial in serials:
                status = now_statuses.get(serial)
                if status == "error":
                    raise RuntimeError(f"{serial}: {action} ended in error: "
                                       f"{self.gateway('GET', f'/devices/{serial}/log')}")
                if status == wanted and serial not in done:
                    done[serial] = now
            time.sleep(POLL)
        return max(done.values()), sorted(done.values()), posted


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "control", "many", "single-runs", "wrk-connections"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--command-delay", type=float, default=0.05)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--paced-load", default="")
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    bench = Bench(options)
    url = f"http://127.0.0.1:{options.gateway}/devices/"

    serials = bench.add_phones(options.many)
    print(f"{len(serials)} phones taken in, each answering every command after {options.command_delay} s")

    # GET /devices/ with every phone registered and nothing running, for comparison.
    if options.wrk_connections:
        subprocess.run(["wrk", "-t1", f"-c{options.wrk_connections}", "-d3s", "--latency", url],
                       stdout=open(f"{options.work}/wrk-idle.out", "w"), check=True)
        idle_p99, _ = wrk_p99(f"{options.work}/wrk-idle.out")
        print(f"GET /devices/ p99 with {len(serials)} phones, automation off: {idle_p99:.2f} ms")

    singles, single_stops = [], []
    for _ in range(options.single_runs):
        seconds, _, _ = bench.act_and_wait(serials[:1], "start", "on")
        singles.append(seconds)
        seconds, _, _ = bench.act_and_wait(serials[:1], "stop", "off")
        single_stops.append(seconds)
    one = statistics.median(singles)
    print(f"1 start to on: {one:.3f} s (median of {', '.join(f'{s:.3f}' for s in singles)}); "
          f"its stop to off: {statistics.median(single_stops):.3f} s")

    slices = load_for(options, url, options.gateway, "/devices/")
    if options.wrk_connections:
        slices.start()
        time.sleep(1.5)
    try:
        seconds, times, posted = bench.act_and_wait(serials, "start", "on")
        time.sleep(1.0)
    finally:
        if options.wrk_connections:
            slices.stop()
    print(f"{len(serials)} starts at once (POSTs answered after {posted:.3f} s): all on after {seconds:.3f} s "
          f"(first {times[0]:.3f}, median {statistics.median(times):.3f}); ratio to one start: "
          f"{seconds / one:.2f}")
    if options.wrk_connections:
        print(f"GET /devices/ during the starts, {slices.label}: p99 per slice "
              f"{', '.join(f'{p:.2f}' for p in slices.p99s)} ms; worst {max(slices.p99s):.2f} ms; "
              f"{slices.requests} requests, {slices.errors} errors")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The timed part of bench/soak.sh: random plugging, unplugging, starts and stops of simulated phones
through the gateway's REST API for a set time, with a paced GET /devices/ load, while the gateway's
resources are sampled. Prints the figures as text lines.
"""

import argparse
import collections
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registry_driver import PacedLoad, request  # noqa: E402

ACTION_LIMIT = 90  # seconds a start, stop or re-plug may take before it counts as an error


class Soak:
    def __init__(self, options):
        self.options = options
        self.deadline = time.monotonic() + options.minutes * 60
        self.errors = collections.Counter()
        self.error_examples = {}
        self.actions = collections.Counter()
        self.lock = threading.Lock()
        self.busy = set()

    def gateway(self, method, path, body=None):
        return request(self.options.gateway, method, path, body)

    def sim(self, method, path, body=None):
        return request(self.options.control, method, path, body)

    def error(self, kind, detail):
        with self.lock:
            self.errors[kind] += 1
            self.error_examples.setdefault(kind, detail)

    def statuses(self):
        return {entry["serial"]: entry["automation_status"] for entry in self.gateway("GET", "/devices/")}

    def wait_for(self, serial, wanted):
        """Waits until the phone shows one of `wanted` (None: not listed); returns what it showed."""
        limit = time.monotonic() + ACTION_LIMIT
        while time.monotonic() < limit:
            status = self.statuses().get(serial)
            if status in wanted:
                return status
            time.sleep(0.2)
        return "timed out"

    def initialised(self, serial):
        """True once the phone's initialisation has ended (its consumer log names its log folder): a
        start before that is dropped by design."""
        try:
            log = self.gateway("GET", f"/devices/{serial}/log")
        except RuntimeError:
            return False
        return any(isinstance(line, str) and line.startswith("Log directory for device") for line in log)

    def wait_initialised(self, serial):
        limit = time.monotonic() + ACTION_LIMIT
        while time.monotonic() < limit:
            if self.initialised(serial):
                return True
            time.sleep(0.2)
        return False

    def claim(self, serials):
        with self.lock:
            free = [s for s in serials if s not in self.busy]
            if not free:
                return None
            serial = random.choice(free)
            self.busy.add(serial)
            return serial

    def release(self, serial):
        with self.lock:
            self.busy.discard(serial)

    def act(self, serial, status):
        roll = random.random()
        if status == "off" and roll < 0.5:
            self.actions["start"] += 1
            self.gateway("POST", f"/devices/{serial}/start", {})
            ended = self.wait_for(serial, ("on", "error"))
            if ended != "on":
                log = self.gateway("GET", f"/devices/{serial}/log")
                self.error("start not on", f"{serial}: {ended}; {log[-3:] if log else log}")
        elif status == "on" and roll < 0.6:
            self.actions["stop"] += 1
            self.gateway("POST", f"/devices/{serial}/stop", {})
            ended = self.wait_for(serial, ("off", "error"))
            if ended != "off":
                self.error("stop not off", f"{serial}: {ended}")
        elif roll < 0.8:
            self.actions[f"unplug ({status})"] += 1
            self.sim("POST", f"/devices/{serial}/unplug")
            if self.wait_for(serial, (None,)) is not None:
                self.error("unplugged phone still listed", serial)
            time.sleep(random.uniform(0.5, 3.0))
            self.sim("POST", f"/devices/{serial}/plug")
            if not self.wait_initialised(serial):
                self.error("re-plugged phone not back", serial)
        else:
            time.sleep(random.uniform(0.5, 2.0))

    def worker(self, serials):
        while time.monotonic() < self.deadline:
            serial = self.claim(serials)
            if serial is None:
                time.sleep(0.1)
                continue
            try:
                status = self.statuses().get(serial)
                if status in ("off", "on"):
                    self.act(serial, status)
                elif status is None:
                    self.error("phone missing", serial)
                    time.sleep(1)
                else:
                    time.sleep(0.5)
            except Exception as failure:  # a REST or control call failed
                self.error(type(failure).__name__, str(failure)[:300])
                time.sleep(1)
            finally:
                self.release(serial)


def sample(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    values["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    children = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        children += 1
            except (OSError, IndexError, ValueError):
                pass
    values["children"] = children
    return values


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "control", "pid", "phones", "workers", "rate", "sample"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--command-delay", type=float, default=0.05)
    parser.add_argument("--paced-load", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    soak = Soak(options)

    created = soak.sim("POST", "/devices", {"count": options.phones, "plug": True,
                                            "knobs": {"command_delay": options.command_delay}})
    serials = [d["serial"] for d in created["devices"]]
    limit = time.monotonic() + 120
    while not all(soak.initialised(serial) for serial in serials):
        if time.monotonic() > limit:
            raise RuntimeError("the phones were not all taken in within 120 s")
        time.sleep(0.5)
    print(f"{len(serials)} phones taken in; soaking for {options.minutes} min with {options.workers} workers, "
          f"GET /devices/ at {options.rate}/s")

    load = PacedLoad(options.paced_load, options.gateway, "/devices/", options.rate, 4, options.work)
    load.start()
    started = time.monotonic()
    soak.deadline = started + options.minutes * 60
    threads = [threading.Thread(target=soak.worker, args=(serials,), daemon=True) for _ in range(options.workers)]
    for thread in threads:
        thread.start()
    samples = []
    while time.monotonic() < soak.deadline:
        samples.append((time.monotonic() - started, sample(options.pid)))
        time.sleep(options.sample)
    for thread in threads:
        thread.join()
    load.stop()
    samples.append((time.monotonic() - started, sample(options.pid)))

    print("minute  RSS MiB  peak MiB  descriptors  threads  children")
    shown = -1
    for seconds, values in samples:
        if int(seconds // 60) != shown or values is samples[-1][1]:
            shown = int(seconds // 60)
            print(f"{seconds / 60:6.1f}  {values['VmRSS'] / 1024:7.1f}  {values['VmHWM'] / 1024:8.1f}  "
                  f"{values['fds']:11d}  {values['Threads']:7d}  {values['children']:8d}")
    warm = [v for s, v in samples if s >= min(300, options.minutes * 60 / 6)]
    rss_start, rss_end = warm[0]["VmRSS"], samples[-1][1]["VmRSS"]
    print(f"RSS after warm-up {rss_start / 1024:.1f} MiB, at the end {rss_end / 1024:.1f} MiB: growth "
          f"{100.0 * (rss_end - rss_start) / rss_start:+.1f}% (peak {max(v['VmHWM'] for _, v in samples) / 1024:.1f} MiB)")
    fds = [v["fds"] for v in warm]
    print(f"descriptors after warm-up: min {min(fds)}, median {statistics.median(fds)}, max {max(fds)}; "
          f"at the end {samples[-1][1]['fds']}")
    print(f"actions: {dict(soak.actions)}")
    print(f"errors: {sum(soak.errors.values())} {dict(soak.errors)}")
    for kind, example in soak.error_examples.items():
        print(f"  e.g. {kind}: {example}")
    with open(options.log, errors="replace") as log:
        error_lines = [line for line in log if "(ERROR)" in line]
    print(f"gateway log ERROR records: {len(error_lines)}")
    for line in error_lines[:5]:
        print(f"  {line.rstrip()[:240]}")
    print(f"GET /devices/ at {options.rate}/s: {load.requests} requests, {load.errors} errors, "
          f"p99 per 1 s slice: worst {max(load.p99s):.2f} ms, median {statistics.median(load.p99s):.2f} ms; "
          f"overall p99 {load.total_p99:.2f} ms")


if __name__ == "__main__":
    main()

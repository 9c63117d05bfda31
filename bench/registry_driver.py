#!/usr/bin/python3
"""The timed part of bench/registry.sh: plugs simulated phones and watches the gateway take them in.

A phone counts as initialised once GET /devices/ of the gateway lists it with its facts (model and
SDK read from the phone) and the settings file on the phone is no longer the stale one planted
before the plug. Prints the figures as text lines.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import statistics
import subprocess
import threading
import time

CONFIG_PATH = "/data/local/tmp/telvane_config.properties"
STALE = "[DeviceSettings]\nvnc_port = 5901\n"


def request(port, method, path, body=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        data = answer.read()
        if answer.status >= 300:
            raise RuntimeError(f"{method} {path}: {answer.status} {data[:200]!r}")
        return json.loads(data) if data else None
    finally:
        connection.close()


class Bench:
    def __init__(self, options):
        self.options = options
        self.pool = concurrent.futures.ThreadPoolExecutor(16)

    def sim(self, method, path, body=None):
        return request(self.options.control, method, path, body)

    def add_phones(self, count):
        """Creates unplugged phones holding a stale settings file; returns their serials."""
        created = self.sim("POST", "/devices", {"count": count, "plug": False,
                                                "knobs": {"command_delay": self.options.command_delay}})
        serials = [d["serial"] for d in created["devices"]]
        list(self.pool.map(lambda s: self.sim("PUT", f"/devices/{s}/file", {"path": CONFIG_PATH, "content": STALE}),
                           serials))
        return serials

    def listed_with_facts(self):
        devices = request(self.options.gateway, "GET", "/devices/")
        found = set()
        for entry in devices:
            text = json.dumps(entry)
            serial = entry.get("serial") or entry.get("device_serial") or ""
            if not serial:
                for value in _values(entry):
                    if isinstance(value, str) and value.startswith("127.0.0.1:"):
                        serial = value
                        break
            if serial and "SimPhone" in text:
                found.add(serial)
        return found

    def rewritten(self, serial):
        answer = self.sim("GET", f"/devices/{serial}/file?path={CONFIG_PATH}")
        return answer.get("exists") and answer.get("content") != STALE

    def plug_and_wait(self, serials, limit=float(os.environ.get("PLUG_LIMIT", "60"))):
        """Plugs all at once; returns (seconds until all were initialised, per-phone seconds)."""
        start = time.monotonic()
        list(self.pool.map(lambda s: self.sim("POST", f"/devices/{s}/plug"), serials))
        plugged = time.monotonic() - start
        done = {}
        pending = set(serials)
        while pending and time.monotonic() - start < limit:
            listed = self.listed_with_facts()
            candidates = [s for s in pending if s in listed]
            for serial, ok in zip(candidates, self.pool.map(self.rewritten, candidates)):
                if ok:
                    done[serial] = time.monotonic() - start
                    pending.discard(serial)
            if pending:
                time.sleep(0.02)
        if pending:
            raise RuntimeError(f"{len(pending)} phones not initialised after {limit} s")
        return max(done.values()), sorted(done.values()), plugged

    def rss(self):
        values = {}
        with open(f"/proc/{self.options.pid}/status") as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values


def _values(entry):
    if isinstance(entry, dict):
        for value in entry.values():
            yield from _values(value)
    elif isinstance(entry, list):
        for value in entry:
            yield from _values(value)
    else:
        yield entry


def wrk_p99(path):
    with open(path) as handle:
        text = handle.read()
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "99%":
            value = words[1]
            for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
                if value.endswith(unit):
                    return float(value[:-len(unit)]) * scale, text
    raise RuntimeError("no p99 in wrk output:\n" + text)


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "control", "pid", "many", "total", "single-runs", "wrk-connections"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--command-delay", type=float, default=0.05)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--paced-load", default="")
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    bench = Bench(options)
    url = f"http://127.0.0.1:{options.gateway}/devices/"

    # Idle latency of GET /devices/ with no phones, for comparison.
    if options.wrk_connections:
        subprocess.run(["wrk", "-t1", f"-c{options.wrk_connections}", "-d3s", "--latency", url],
                       stdout=open(f"{options.work}/wrk-idle.out", "w"), check=True)
        idle_p99, _ = wrk_p99(f"{options.work}/wrk-idle.out")
        print(f"GET /devices/ p99 with no phones: {idle_p99:.2f} ms")

    singles = []
    for _ in range(options.single_runs):
        serials = bench.add_phones(1)
        seconds, _, _ = bench.plug_and_wait(serials)
        singles.append(seconds)
        time.sleep(0.5)
    one = statistics.median(singles)
    print(f"1 phone initialised in: {one:.3f} s (median of {', '.join(f'{s:.3f}' for s in singles)})")

    serials = bench.add_phones(options.many)
    slices = load_for(options, url, options.gateway, "/devices/")
    if options.wrk_connections:
        slices.start()
    time.sleep(1.5)
    try:
        seconds, times, plugged = bench.plug_and_wait(serials)
        time.sleep(1.0)
    finally:
        if options.wrk_connections:
            slices.stop()
    print(f"{options.many} phones plugged at once (control answered after {plugged:.3f} s); all initialised in "
          f"{seconds:.3f} s (first {times[0]:.3f}, median {statistics.median(times):.3f}); "
          f"ratio to one phone: {seconds / one:.2f}")
    if options.wrk_connections:
        print(f"GET /devices/ during the plug, {slices.label}: p99 per slice "
              f"{', '.join(f'{p:.2f}' for p in slices.p99s)} ms; worst {max(slices.p99s):.2f} ms; "
              f"{slices.requests} requests, {slices.errors} errors")

    rest = options.total - options.single_runs - options.many
    if rest > 0:
        bench.plug_and_wait(bench.add_phones(rest))
    time.sleep(2.0)
    registered = len(request(options.gateway, "GET", "/devices/"))
    memory = bench.rss()
    print(f"gateway with {registered} phones registered: RSS {memory['VmRSS'] / 1024:.1f} MiB, "
          f"peak RSS (VmHWM) {memory['VmHWM'] / 1024:.1f} MiB")
    subprocess.run(["wrk", "-t1", f"-c{options.wrk_connections}", "-d3s", "--latency", url],
                   stdout=open(f"{options.work}/wrk-full.out", "w"), check=True)
    full_p99, _ = wrk_p99(f"{options.work}/wrk-full.out")
    print(f"GET /devices/ p99 with {registered} phones, idle otherwise: {full_p99:.2f} ms")


class WrkSlices(threading.Thread):
    """Runs wrk in back-to-back slices of one second until stopped, keeping each slice's p99."""

    def __init__(self, url, connections, work):
        super().__init__(daemon=True)
        self.url, self.connections, self.work = url, connections, work
        self.p99s, self.requests, self.errors = [], 0, 0
        self._halt = threading.Event()

    def run(self):
        number = 0
        while not self._halt.is_set():
            out = f"{self.work}/wrk-slice-{number}.out"
            with open(out, "w") as handle:
                subprocess.run(["wrk", "-t1", f"-c{self.connections}", "-d1s", "--latency", self.url],
                               stdout=handle, check=True)
            p99, text = wrk_p99(out)
            self.p99s.append(p99)
            for line in text.splitlines():
                words = line.split()
                if "requests in" in line:
                    self.requests += int(words[0])
                if line.strip().startswith("Socket errors") or line.strip().startswith("Non-2xx"):
                    self.errors += sum(int(w.rstrip(",")) for w in words if w.rstrip(",").isdigit())
            number += 1

    def stop(self):
        self._halt.set()
        self.join()


class PacedLoad:
    """GET requests at a fixed rate (bench/paced_load) while the measured work runs, with each latency
    counted from the moment the request was due; the same figures as WrkSlices."""

    def __init__(self, binary, port, path, rate, connections, work):
        self.command = [binary, "127.0.0.1", str(port), path, str(rate), str(connections), "3600"]
        self.out = f"{work}/paced-load.out"
        self.p99s, self.requests, self.errors, self.total_p99 = [], 0, 0, 0.0
        self.label = f"paced load {rate}/s over {connections} connections"

    def start(self):
        self.process = subprocess.Popen(self.command, stdout=open(self.out, "w"))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        with open(self.out) as handle:
            for line in handle:
                words = line.split()
                if words[0] == "slice":
                    self.p99s.append(float(words[7]))
                elif words[0] == "total":
                    self.requests, self.errors = int(words[2]), int(words[4])
                    self.total_p99 = float(words[6])


def load_for(options, url, port, path):
    """The load to run during the measured work: paced when --rate is set, else wrk's flood."""
    if options.rate:
        return PacedLoad(options.paced_load, port, path, options.rate, options.wrk_connections, options.work)
    load = WrkSlices(url, options.wrk_connections, options.work)
    load.label = f"wrk -c{options.wrk_connections} in 1 s slices"
    return load


if __name__ == "__main__":
    main()

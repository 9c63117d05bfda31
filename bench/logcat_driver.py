#!/usr/bin/env python3
"""The phone's log under load: VIEWERS clients of GET /devices/<serial>/logcat while the phone
writes RATE lines a second. For every line each viewer receives: the latency from the line's time
stamp (written by the phone with millisecond resolution, in this host's local time) to the time
the kernel received the read that holds it; the lines and `missed` counts per viewer; the
gateway's CPU seconds over the run."""
import argparse
import datetime
import http.client
import json
import os
import selectors
import socket
import struct
import subprocess
import time

SO_TIMESTAMPNS = 35  # Linux, asm-generic/socket.h
TIMESTAMP_SPACE = socket.CMSG_SPACE(struct.calcsize("qq"))


def request(port, method, path, body=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        data = answer.read()
        if answer.status >= 300:
            raise RuntimeError(f"{method} {path}: {answer.status} {data[:200]!r}")
        return data
    finally:
        connection.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stamp_seconds(text, year):
    """'MM-DD HH:MM:SS.mmm' in local time: seconds since the epoch."""
    moment = datetime.datetime.strptime(f"{year}-{text}", "%Y-%m-%d %H:%M:%S.%f")
    return moment.timestamp()


class Viewer:
    def __init__(self, port, serial):
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.sendall(f"GET /devices/{serial}/logcat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                            "Accept: text/event-stream\r\n\r\n".encode())
        self.buffer = b""
        self.header = None
        self.lines = 0
        self.missed = 0
        self.latencies = []
        self.ended = False

    def read(self, year, since):
        data, ancillary, _flags, _address = self.socket.recvmsg(1 << 20, TIMESTAMP_SPACE)
        if not data:
            self.ended = True
            return
        arrived = time.time()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                arrived = seconds + nanoseconds / 1e9
        self.buffer += data
        if self.header is None:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            self.header = self.buffer[:end].decode()
            self.buffer = self.buffer[end + 4:]
        *blocks, self.buffer = self.buffer.split(b"\n\n")
        for block in blocks:
            name = data_text = None
            for line in block.split(b"\n"):
                if line.startswith(b"event: "):
                    name = line[7:].decode()
                elif line.startswith(b"data: "):
                    data_text = line[6:]
            if name == "missed":
                self.missed += json.loads(data_text)["count"]
            elif name == "line":
                line = json.loads(data_text)
                if line["time"] is None or " #" not in line["message"]:
                    continue
                self.lines += 1
                written = stamp_seconds(line["time"], year)
                if written >= since:
                    self.latencies.append(arrived - written)


class DirectReader:
    """`adb logcat -v threadtime` of the phone through the same adb server: the floor of the
    latency, read in the same loop (its arrival is when this loop read it)."""

    def __init__(self, adb, serial):
        self.process = subprocess.Popen([adb, "-s", serial, "logcat", "-v", "threadtime"],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.socket = self.process.stdout
        self.buffer = b""
        self.lines = 0
        self.latencies = []

    def read(self, year, since):
        data = os.read(self.process.stdout.fileno(), 1 << 20)
        arrived = time.time()
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            text = line.decode(errors="replace")
            if len(text) < 18 or " #" not in text:
                continue
            try:
                written = stamp_seconds(text[:18], year)
            except ValueError:
                continue
            self.lines += 1
            if written >= since:
                self.latencies.append(arrived - written)

    def close(self):
        self.process.kill()
        self.process.wait()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", type=int, required=True)
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--viewers", type=int, default=8)
    parser.add_argument("--rate", type=int, default=5000)
    parser.add_argument("--duration", type=float, default=20)
    parser.add_argument("--adb", help="also read the phone with `adb logcat` (the floor)")
    options = parser.parse_args()

    created = json.loads(request(options.control, "POST", "/devices", {"count": 1, "plug": True}))
    serial = created["devices"][0]["serial"]
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            request(options.gateway, "GET", f"/devices/{serial}", timeout=10)
            break
        except RuntimeError:  # 404 until the gateway has taken the phone in
            pass
        time.sleep(0.2)
    viewers = [Viewer(options.gateway, serial) for _ in range(options.viewers)]
    selector = selectors.DefaultSelector()
    for viewer in viewers:
        selector.register(viewer.socket, selectors.EVENT_READ, viewer)
    direct = DirectReader(options.adb, serial) if options.adb else None
    if direct:
        selector.register(direct.socket, selectors.EVENT_READ, direct)
    while json.loads(request(options.control, "GET", f"/devices/{serial}"))["logcat"]["readers"] < (2 if direct else 1):
        time.sleep(0.1)
    year = datetime.datetime.now().year
    since = time.time()
    cpu_before = cpu_seconds(options.pid)
    request(options.control, "POST", f"/devices/{serial}/knobs", {"logcat_rate": options.rate})
    started = time.monotonic()
    end = started + options.duration
    while time.monotonic() < end:
        for key, _mask in selector.select(0.2):
            key.data.read(year, since)
    request(options.control, "POST", f"/devices/{serial}/knobs", {"logcat_rate": 0})
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(options.pid) - cpu_before
    generated = json.loads(request(options.control, "GET", f"/devices/{serial}"))["logcat"]["generated"]
    # What is still on its way.
    drain = time.monotonic() + 3
    while time.monotonic() < drain:
        for key, _mask in selector.select(0.2):
            key.data.read(year, since)
    latencies = [value for viewer in viewers for value in viewer.latencies]
    print(f"phone wrote {generated} lines in {elapsed:.1f} s ({generated / elapsed:.0f}/s), "
          f"{options.viewers} viewers")
    print(f"lines per viewer: {min(v.lines for v in viewers)}-{max(v.lines for v in viewers)}, "
          f"missed: {sum(v.missed for v in viewers)}")
    print(f"latency ms: p50 {percentile(latencies, 0.5) * 1000:.1f}, p99 {percentile(latencies, 0.99) * 1000:.1f}, "
          f"max {max(latencies) * 1000:.1f} (time stamps of 1 ms resolution)")
    print(f"gateway CPU: {cpu:.2f} s over {elapsed:.1f} s = {100 * cpu / elapsed:.1f} % of a CPU")
    if direct:
        print(f"adb logcat directly: {direct.lines} lines, latency ms: p50 {percentile(direct.latencies, 0.5) * 1000:.1f}, "
              f"p99 {percentile(direct.latencies, 0.99) * 1000:.1f}, max {max(direct.latencies) * 1000:.1f}")
        direct.close()
    for viewer in viewers:
        viewer.socket.close()


if __name__ == "__main__":
    main()

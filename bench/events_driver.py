#!/usr/bin/env python3
"""The event stream under a lab's start: SUBSCRIBERS clients of GET /events while PHONES phones are
plugged in and started, then the same with one subscriber. For every event each subscriber
receives: the latency from its publication (the `time` in its data, the gateway's clock) to its
arrival at the subscriber (this host's clock: the same one); the gateway's CPU seconds over each
run; the gateway's own delivery histogram and dropped subscribers from /metrics."""
import argparse
import concurrent.futures
import http.client
import json
import multiprocessing
import os
import selectors
import socket
import struct
import threading
import time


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


def metric(port, sample):
    page = request(port, "GET", "/metrics").decode()
    for line in page.splitlines():
        if line.startswith(sample + " "):
            return float(line.split()[-1])
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Linux's SO_TIMESTAMPNS (asm-generic/socket.h; Python names no constant for it): each read says
# when the kernel received the last of its bytes (CLOCK_REALTIME, as time.time()).
SO_TIMESTAMPNS = 35
TIMESTAMP_SPACE = socket.CMSG_SPACE(struct.calcsize("qq"))


class Subscribers:
    """`count` subscribers read by one thread; each event's arrival is the time the kernel received
    the bytes of the read that holds it, whenever the thread gets to it. (The latest of that read's
    bytes: an event that came earlier in the same read counts as later than it was.)"""

    def __init__(self, port, count):
        self.selector = selectors.DefaultSelector()
        self.latencies = []
        self.counts = [0] * count
        self.ended = 0
        self.added, self.initialised, self.on, self.failed = set(), set(), set(), set()
        self.condition = threading.Condition()
        self.stopping = False
        self.state = {}
        for index in range(count):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                         "Accept: text/event-stream\r\n\r\n".encode())
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, index)
            self.state[index] = {"buffer": b"", "header": False}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            ready = self.selector.select(0.2)
            # Without a kernel stamp, the bytes had arrived when select returned.
            selected = time.time()
            for key, _ in ready:
                index = key.data
                try:
                    data, ancillary, _, _ = key.fileobj.recvmsg(1 << 16, TIMESTAMP_SPACE)
                except BlockingIOError:
                    continue
                now = selected
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", value[:struct.calcsize("qq")])
                        now = seconds + nanoseconds / 1e9
                if not data:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.ended += 1
                    continue
                state = self.state[index]
                buffer = state["buffer"] + data
                if not state["header"]:
                    end = buffer.find(b"\r\n\r\n")
                    if end < 0:
                        state["buffer"] = buffer
                        continue
                    if not buffer.startswith(b"HTTP/1.1 200"):
                        raise RuntimeError(f"subscriber {index}: {buffer[:60]!r}")
                    buffer = buffer[end + 4:]
                    state["header"] = True
                blocks = buffer.split(b"\n\n")
                state["buffer"] = blocks.pop()
                for block in blocks:
                    name, payload = None, None
                    for line in block.split(b"\n"):
                        if line.startswith(b"event: "):
                            name = line[7:].decode()
                        elif line.startswith(b"data: "):
                            payload = line[6:]
                    if name is None:
                        continue
                    event = json.loads(payload)
                    self.latencies.append(now - event["time"])
                    self.counts[index] += 1
                    if index == 0:
                        self.follow(name, event)

    def follow(self, name, event):
        serial = event.get("serial")
        with self.condition:
            if name == "device_added":
                self.added.add(serial)
            elif name == "consumer_log" and event["line"].startswith(f"Log directory for device {serial} is stored at"):
                self.initialised.add(serial)
            elif name == "automation_status" and event["status"] == "on":
                self.on.add(serial)
            elif name == "automation_status" and event["status"] == "error":
                self.failed.add(serial)
            self.condition.notify_all()

    def wait(self, what, serials, limit):
        deadline = time.monotonic() + limit
        with self.condition:
            while not set(serials) <= getattr(self, what) | self.failed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{what}: {len(set(serials) & getattr(self, what))} of {len(serials)}")
                self.condition.wait(left)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def _reader(port, count, connection):
    """A process of its own reading `count` subscribers, so that parsing keeps up with the gateway."""
    subscribers = Subscribers(port, count)
    connection.send("ready")
    connection.recv()
    subscribers.stop()
    connection.send((subscribers.latencies, subscribers.counts))


class SubscriberGroup:
    """`count` subscribers: the first read here (the run follows the phones on it), the others
    shared among `readers` processes. Made before any thread of this process starts."""

    def __init__(self, port, count, readers):
        context = multiprocessing.get_context("fork")
        rest = count - 1
        readers = max(1, min(readers, rest)) if rest else 0
        self.children = []
        for index in range(readers):
            share = rest // readers + (1 if index < rest % readers else 0)
            parent, child = context.Pipe()
            process = context.Process(target=_reader, args=(port, share, child), daemon=True)
            process.start()
            if parent.recv() != "ready":
                raise RuntimeError("a reader did not start")
            self.children.append((process, parent))
        self.first = Subscribers(port, 1)
        self.latencies, self.counts = [], []

    @property
    def failed(self):
        return self.first.failed

    def wait(self, what, serials, limit):
        self.first.wait(what, serials, limit)

    def stop(self):
        self.first.stop()
        self.latencies = list(self.first.latencies)
        self.counts = list(self.first.counts)
        for process, connection in self.children:
            connection.send("stop")
            latencies, counts = connection.recv()
            self.latencies += latencies
            self.counts += counts
            process.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def run(options, subscribers_count, label):
    subscribers = SubscriberGroup(options.gateway, subscribers_count, options.readers)
    deadline = time.monotonic() + 30
    while metric(options.gateway, "telvane_event_subscribers") != subscribers_count:
        if time.monotonic() > deadline:
            raise RuntimeError("the subscribers did not all get in")
        time.sleep(0.05)
    dropped_before = metric(options.gateway, "telvane_event_subscribers_dropped_total") or 0
    cpu_before, started = cpu_seconds(options.pid), time.monotonic()

    created = json.loads(request(options.control, "POST", "/devices", {
        "count": options.phones, "plug": True, "knobs": {"command_delay": options.command_delay}}))
    serials = [device["serial"] for device in created["devices"]]
    subscribers.wait("initialised", serials, 300)
    plugged = time.monotonic() - started
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda s: request(options.gateway, "POST", f"/devices/{s}/start", {}), serials))
    subscribers.wait("on", serials, 600)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(options.pid) - cpu_before
    subscribers.stop()
    dropped = (metric(options.gateway, "telvane_event_subscribers_dropped_total") or 0) - dropped_before

    latencies = subscribers.latencies
    per = subscribers.counts
    print(f"{label}: {subscribers_count} subscribers, {options.phones} phones: plugged and initialised in "
          f"{plugged:.1f} s, all on in {elapsed:.1f} s ({len(subscribers.failed)} failed)")
    print(f"  events per subscriber: min {min(per)} max {max(per)}; deliveries {len(latencies)}; "
          f"dropped subscribers {dropped:.0f}")
    print(f"  latency publication -> arrival: p50 {percentile(latencies, 0.5) * 1000:.2f} ms, "
          f"p99 {percentile(latencies, 0.99) * 1000:.2f} ms, max {max(latencies) * 1000:.2f} ms")
    print(f"  gateway CPU over the run: {cpu:.2f} s ({cpu / elapsed * 100:.1f} % of one CPU)")

    # Automation off and the phones away, for the next run.
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda s: request(options.gateway, "POST", f"/devices/{s}/stop", {}), serials))
        list(pool.map(lambda s: request(options.control, "DELETE", f"/devices/{s}"), serials))
    deadline = time.monotonic() + 120
    while json.loads(request(options.gateway, "GET", "/devices/")):
        if time.monotonic() > deadline:
            raise RuntimeError("the phones did not leave")
        time.sleep(0.2)
    return cpu, latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", type=int, required=True)
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--phones", type=int, default=50)
    parser.add_argument("--subscribers", type=int, default=64)
    parser.add_argument("--command-delay", type=float, default=0.05)
    parser.add_argument("--readers", type=int, default=8)
    options = parser.parse_args()

    cpu_many, latencies = run(options, options.subscribers, "fan-out")
    cpu_one, _ = run(options, 1, "baseline")
    print(f"fan-out cost: {cpu_many - cpu_one:+.2f} CPU s for {options.subscribers - 1} more subscribers "
          f"({(cpu_many - cpu_one) / max(1, len(latencies)) * 1e6:.1f} µs per delivery)")
    page = request(options.gateway, "GET", "/metrics").decode()
    print("gateway's delivery histogram (publication -> write to the socket), both runs:")
    for line in page.splitlines():
        if line.startswith("telvane_event_delivery_seconds_") and ("le=\"0.01\"" in line or "le=\"0.05\"" in line
                                                                   or "le=\"+Inf\"" in line or "_sum" in line):
            print("  " + line)
    p99 = percentile(latencies, 0.99)
    print(f"goal p99 < 50 ms: {'met' if p99 < 0.05 else 'MISSED'} ({p99 * 1000:.2f} ms)")


if __name__ == "__main__":
    main()

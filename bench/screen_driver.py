"""Drives bench/screen.sh: full-screen RFB updates through the gateway's WebSocket bridge against a
direct TCP connection to the same forwarded VNC port, the gateway's CPU per viewer, and its memory
with stalled viewers. Prints one line per measure and a JSON summary at the end."""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "device-sim", "tests"))
from rfb_client import RfbClient  # noqa: E402  (the simulator's plain RFB client)


class WebSocketStream:
    """A WebSocket client connection that looks like a socket to RfbClient: sendall() sends one
    masked binary message, recv_into() hands out the bytes of the messages received."""

    def __init__(self, port, path, timeout=20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: binary\r\n\r\n").encode())
        self.raw = bytearray()
        while b"\r\n\r\n" not in self.raw:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("no answer to the upgrade")
            self.raw += chunk
        head, _, rest = bytes(self.raw).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"upgrade refused: {head.splitlines()[0].decode()}")
        self.raw = bytearray(rest)
        self.payload = bytearray()

    def settimeout(self, value):
        self.sock.settimeout(value)

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def close(self):
        self.sock.close()

    def sendall(self, data):
        mask = os.urandom(4)
        size = len(data)
        if size < 126:
            header = bytes([0x82, 0x80 | size])
        elif size < 65536:
            header = bytes([0x82, 0x80 | 126]) + struct.pack(">H", size)
        else:
            header = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", size)
        self.sock.sendall(header + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(data)))

    def _need(self, count):
        while len(self.raw) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the bridge closed the connection")
            self.raw += chunk

    def _message(self):
        self._need(2)
        opcode, size, at = self.raw[0] & 0x0F, self.raw[1] & 0x7F, 2
        if size == 126:
            self._need(4)
            size, at = struct.unpack(">H", self.raw[2:4])[0], 4
        elif size == 127:
            self._need(10)
            size, at = struct.unpack(">Q", self.raw[2:10])[0], 10
        self._need(at + size)
        data = self.raw[at:at + size]
        del self.raw[:at + size]
        if opcode == 8:
            raise EOFError("the bridge sent a close frame")
        return data if opcode in (0, 2) else b""

    def recv_into(self, view):
        while not self.payload:
            self.payload += self._message()
        count = min(len(view), len(self.payload))
        view[:count] = self.payload[:count]
        del self.payload[:count]
        return count


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def prepared(client):
    client.handshake()
    client.set_pixel_format(32, 24, False, True, 255, 255, 255, 0, 8, 16)
    client.set_encodings([0])
    return client


def full_updates(client, seconds, gateway_pid):
    """Full-screen updates in a tight loop (one request, its whole answer, the next request)."""
    start_bytes, start_cpu, start_own = client.received, cpu_seconds(gateway_pid), time.process_time()
    began = time.monotonic()
    updates = 0
    while time.monotonic() - began < seconds:
        client.request(False)
        client.read_update()
        updates += 1
    elapsed = time.monotonic() - began
    return {"updates_per_second": updates / elapsed, "bytes_per_second": (client.received - start_bytes) / elapsed,
            "gateway_cpu": (cpu_seconds(gateway_pid) - start_cpu) / elapsed,
            "client_cpu": (time.process_time() - start_own) / elapsed}


def connect(kind, args):
    if kind == "direct":
        return prepared(RfbClient(args.vnc_port))
    client = RfbClient.__new__(RfbClient)
    client.sock = WebSocketStream(args.gateway, f"/screen/{args.serial}")
    client.width = client.height = client.name = client.pixel_format = None
    client.received = 0
    return prepared(client)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", type=int, required=True)
    parser.add_argument("--gateway-pid", type=int, required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--vnc-port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stall-seconds", type=float, default=10.0)
    args = parser.parse_args()

    # Rounds alternate the sides, so that a change of the machine's load reaches both alike.
    results = {"direct": [], "bridge": []}
    for number in range(args.rounds):
        for kind in ("direct", "bridge"):
            client = connect(kind, args)
            try:
                client.request(False)
                client.read_update()  # warm-up
                result = full_updates(client, args.seconds, args.gateway_pid)
            finally:
                client.close()
            results[kind].append(result)
            print(f"round {number + 1} {kind:6}: {result['updates_per_second']:6.1f} updates/s, "
                  f"{result['bytes_per_second'] / 1e6:7.2f} MB/s, gateway CPU {100 * result['gateway_cpu']:5.1f} %, "
                  f"client CPU {100 * result['client_cpu']:5.1f} %",
                  flush=True)

    def median(kind, key):
        values = sorted(r[key] for r in results[kind])
        return values[len(values) // 2]

    summary = {
        "direct_updates_per_second": median("direct", "updates_per_second"),
        "bridge_updates_per_second": median("bridge", "updates_per_second"),
        "direct_bytes_per_second": median("direct", "bytes_per_second"),
        "bridge_bytes_per_second": median("bridge", "bytes_per_second"),
        "gateway_cpu_per_viewer": median("bridge", "gateway_cpu"),
    }
    summary["ratio"] = summary["bridge_bytes_per_second"] / summary["direct_bytes_per_second"]
    summary["gateway_cpu_seconds_per_gb"] = summary["gateway_cpu_per_viewer"] / (summary["bridge_bytes_per_second"] / 1e9)

    # Four viewers (the most a device may have) that ask for full screens and read nothing.
    before_rss, before_hwm = memory_kib(args.gateway_pid, "VmRSS"), memory_kib(args.gateway_pid, "VmHWM")
    stalled = []
    for _ in range(4):
        client = connect("bridge", args)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        stalled.append(client)
    asked = 0
    began = time.monotonic()
    while time.monotonic() - began < args.stall_seconds:
        for client in stalled:
            client.request(False)
            asked += 1
        time.sleep(0.01)
    summary.update({
        "stalled_viewers": len(stalled),
        "full_screens_asked": asked,
        "rss_kib_before_stall": before_rss,
        "rss_kib_stalled": memory_kib(args.gateway_pid, "VmRSS"),
        "peak_rss_kib_before_stall": before_hwm,
        "peak_rss_kib_stalled": memory_kib(args.gateway_pid, "VmHWM"),
    })
    for client in stalled:
        client.close()
    print(f"4 stalled viewers ({asked} full screens of 900 KiB asked for in {args.stall_seconds:.0f} s): "
          f"RSS {summary['rss_kib_before_stall']} -> {summary['rss_kib_stalled']} KiB, "
          f"peak {summary['peak_rss_kib_before_stall']} -> {summary['peak_rss_kib_stalled']} KiB")
    print(json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in summary.items()}))


if __name__ == "__main__":
    main()

"""A plain RFB client on a blocking socket, for the tests and for measuring update rates by hand.

    python3 tests/rfb_client.py --port P [--password PW] [--seconds 10]

connects, then asks for full-screen updates in a tight loop (one request, its whole answer, the
next request) and prints one JSON line: updates per second and bytes per second.
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from devsim import des  # noqa: E402  (the simulator's own DES; tests check it against known answers)

PIXEL_FORMAT = struct.Struct(">BBBBHHHBBB3x")


class RfbError(Exception):
    pass


class RfbClient:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.width = self.height = None
        self.name = None
        self.pixel_format = None
        self.received = 0

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def recv_exact(self, size):
        out = bytearray(size)
        view = memoryview(out)
        done = 0
        while done < size:
            count = self.sock.recv_into(view[done:])
            if not count:
                raise EOFError(f"connection closed after {done} of {size} bytes")
            done += count
        self.received += size
        return bytes(out)

    def u32(self):
        return struct.unpack(">I", self.recv_exact(4))[0]

    def reason(self):
        return self.recv_exact(self.u32()).decode("utf-8", "replace")

    def version(self, answer=b"RFB 003.008\n"):
        server = self.recv_exact(12)
        self.sock.sendall(answer)
        return server

    def security_types(self):
        """The list a 3.7/3.8 server offers; raises RfbError with the reason when it offers none."""
        count = self.recv_exact(1)[0]
        if count == 0:
            raise RfbError(self.reason())
        return list(self.recv_exact(count))

    def vnc_auth(self, password):
        challenge = self.recv_exact(16)
        self.sock.sendall(des.vnc_response(password, challenge))

    def security_result(self, with_reason=True):
        """(ok, reason)"""
        status = self.u32()
        if status == 0:
            return True, ""
        return False, self.reason() if with_reason else ""

    def init(self, shared=True):
        self.sock.sendall(bytes([1 if shared else 0]))
        self.width, self.height = struct.unpack(">HH", self.recv_exact(4))
        self.pixel_format = PIXEL_FORMAT.unpack(self.recv_exact(16))
        self.name = self.reason()
        return self.width, self.height, self.pixel_format, self.name

    def handshake(self, password=None):
        """Protocol 3.8 up to ServerInit, with the one security type the server offers."""
        self.version()
        types = self.security_types()
        if 2 in types and password is not None:
            self.sock.sendall(b"\x02")
            self.vnc_auth(password)
        elif 1 in types:
            self.sock.sendall(b"\x01")
        else:
            raise RfbError(f"no usable security type in {types}")
        ok, reason = self.security_result()
        if not ok:
            raise RfbError(reason)
        return self.init()

    # -- client messages
    def set_pixel_format(self, bpp, depth, big_endian, true_colour, red_max, green_max, blue_max,
                         red_shift, green_shift, blue_shift):
        fields = (bpp, depth, int(big_endian), int(true_colour), red_max, green_max, blue_max,
                  red_shift, green_shift, blue_shift)
        self.sock.sendall(b"\x00\x00\x00\x00" + PIXEL_FORMAT.pack(*fields))
        self.pixel_format = fields

    def set_encodings(self, encodings):
        self.sock.sendall(struct.pack(f">BxH{len(encodings)}i", 2, len(encodings), *encodings))

    def request(self, incremental, x=0, y=0, w=None, h=None):
        w = self.width if w is None else w
        h = self.height if h is None else h
        self.sock.sendall(struct.pack(">BBHHHH", 3, int(incremental), x, y, w, h))

    def key(self, keysym, down):
        self.sock.sendall(struct.pack(">BBxxI", 4, int(down), keysym))

    def pointer(self, x, y, buttons):
        self.sock.sendall(struct.pack(">BBHH", 5, buttons, x, y))

    def cut_text(self, text):
        self.sock.sendall(struct.pack(">BxxxI", 6, len(text)) + text)

    # -- server messages
    def read_update(self):
        """The next FramebufferUpdate: a list of (x, y, w, h, encoding, raw pixel bytes)."""
        kind = self.recv_exact(1)[0]
        if kind != 0:
            raise RfbError(f"server message type {kind}, expected a FramebufferUpdate")
        (count,) = struct.unpack(">xH", self.recv_exact(3))
        rects = []
        size = self.pixel_format[0] // 8
        for _ in range(count):
            x, y, w, h, encoding = struct.unpack(">HHHHi", self.recv_exact(12))
            if encoding != 0:
                raise RfbError(f"encoding {encoding}, expected raw")
            rects.append((x, y, w, h, encoding, self.recv_exact(w * h * size)))
        return rects

    def pixel(self, rect, x, y):
        """The (red, green, blue) at screen position (x, y) of a raw rectangle, scaled to 0-255."""
        rx, ry, w, h, _encoding, data = rect
        if not (rx <= x < rx + w and ry <= y < ry + h):
            raise ValueError(f"({x}, {y}) is outside the rectangle {rect[:4]}")
        bpp, _depth, big, _true, rmax, gmax, bmax, rshift, gshift, bshift = self.pixel_format
        size = bpp // 8
        offset = ((y - ry) * w + (x - rx)) * size
        value = int.from_bytes(data[offset:offset + size], "big" if big else "little")
        return tuple((value >> shift & top) * 255 // top if top else 0
                     for shift, top in ((rshift, rmax), (gshift, gmax), (bshift, bmax)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--password")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    with RfbClient(args.port, args.host) as client:
        client.handshake(args.password)
        client.set_pixel_format(32, 24, False, True, 255, 255, 255, 0, 8, 16)
        client.set_encodings([0])
        start = client.received
        began = time.monotonic()
        updates = 0
        while time.monotonic() - began < args.seconds:
            client.request(False)
            client.read_update()
            updates += 1
        elapsed = time.monotonic() - began
        print(json.dumps({"updates": updates, "seconds": round(elapsed, 3),
                          "updates_per_second": round(updates / elapsed, 1),
                          "bytes_per_second": round((client.received - start) / elapsed)}))


if __name__ == "__main__":
    main()

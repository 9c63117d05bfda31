"""The simulated phone's screen and an RFB (VNC) server for it, written from RFC 6143.

Server side of protocol versions 3.8, 3.7 and 3.3; security types None and VNC Authentication; the
raw encoding; SetPixelFormat for true colour at 8, 16 and 32 bits per pixel in either byte order;
incremental and full FramebufferUpdateRequest; KeyEvent and PointerEvent are recorded;
ClientCutText is read and dropped.

The screen is kept as one palette index per pixel, so that converting it to any client's pixel
format is a `bytes.translate` per output byte.
"""

import asyncio
import hmac
import logging
import os
import re
import struct
import time

from . import font

log = logging.getLogger("devsim.rfb")

WIDTH, HEIGHT = 360, 640
MAX_CLIENTS = 8
HANDSHAKE_TIMEOUT = 30.0
MAX_CUT_TEXT = 16 * 1024 * 1024
MAX_ENCODINGS = 1024

SECURITY_NONE, SECURITY_VNC_AUTH = 1, 2

# Palette: index -> (red, green, blue). The README lists where each colour is drawn.
BACKGROUND, GRID, TEXT, PANEL, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT, MARKER = range(9)
PALETTE = {
    BACKGROUND: (24, 40, 64),
    GRID: (48, 72, 104),
    TEXT: (255, 255, 255),
    PANEL: (0, 0, 0),
    TOP_LEFT: (255, 0, 0),
    TOP_RIGHT: (0, 255, 0),
    BOTTOM_LEFT: (0, 0, 255),
    BOTTOM_RIGHT: (255, 255, 0),
    MARKER: (255, 0, 255),
}
GRID_STEP = 40
CORNER = 32
MARGIN = 16
SERIAL_Y, SERIAL_SCALE = 48, 3
SERIALNO_Y = 84
FOCUS_Y, TEXT_SCALE, LINE_HEIGHT, FOCUS_LINES = 116, 2, 20, 6
COUNTER_BOX = (MARGIN, 260, WIDTH - 2 * MARGIN, 80)  # x, y, width, height
COUNTER_SCALE = 8
MARKER_SIZE = 9

# The server's own pixel format: 32 bits per pixel, depth 24, little endian, true colour, 8 bits
# per channel, red in bits 16-23, green 8-15, blue 0-7 (in memory: blue, green, red, unused).
SERVER_PIXEL_FORMAT = (32, 24, False, True, 255, 255, 255, 16, 8, 0)
_PIXEL_FORMAT = struct.Struct(">BBBBHHHBBB3x")


def _blank():
    buffer = bytearray(bytes([BACKGROUND]) * (WIDTH * HEIGHT))
    grid_row = bytes([GRID]) * WIDTH
    for y in range(HEIGHT):
        if y % GRID_STEP == 0:
            buffer[y * WIDTH:(y + 1) * WIDTH] = grid_row
        else:
            for x in range(0, WIDTH, GRID_STEP):
                buffer[y * WIDTH + x] = GRID
    fill(buffer, 0, 0, CORNER, CORNER, TOP_LEFT)
    fill(buffer, WIDTH - CORNER, 0, CORNER, CORNER, TOP_RIGHT)
    fill(buffer, 0, HEIGHT - CORNER, CORNER, CORNER, BOTTOM_LEFT)
    fill(buffer, WIDTH - CORNER, HEIGHT - CORNER, CORNER, CORNER, BOTTOM_RIGHT)
    fill(buffer, *COUNTER_BOX, PANEL)
    return bytes(buffer)


def fill(buffer, x, y, w, h, colour):
    x0, y0, x1, y1 = max(0, x), max(0, y), min(WIDTH, x + w), min(HEIGHT, y + h)
    if x0 >= x1 or y0 >= y1:
        return
    row = bytes([colour]) * (x1 - x0)
    for line in range(y0, y1):
        buffer[line * WIDTH + x0:line * WIDTH + x1] = row


def draw_text(buffer, x, y, text, scale, colour=TEXT):
    """Draws text left to right from (x, y); what passes the right margin is cut off."""
    advance = (font.WIDTH + 1) * scale
    for char in text:
        if x + font.WIDTH * scale > WIDTH - MARGIN:
            return
        for row, bits in enumerate(font.glyph(char)):
            for column, bit in enumerate(bits):
                if bit == "#":
                    fill(buffer, x + column * scale, y + row * scale, scale, scale, colour)
        x += advance


def wrap(text, width):
    return [text[i:i + width] for i in range(0, len(text), width)] or [""]


class Screen:
    """The framebuffer of one VNC app: redrawn when what it shows changes; `version` counts the
    redraws and `changed` wakes whoever waits for the next one."""

    def __init__(self, describe):
        self._describe = describe  # () -> (serial, serial number, focused window)
        self._blank = _blank()
        self.started = time.monotonic()
        self.marker = None  # (x, y) of the last pointer press
        self.state = None
        self.pixels = self._blank
        self.version = 0
        self.changed = asyncio.Event()

    @property
    def counter(self):
        return int(time.monotonic() - self.started)

    def refresh(self):
        """Redraws when the serial, the focused window, the counter or the marker changed."""
        state = (*self._describe(), self.counter, self.marker)
        if state == self.state:
            return False
        self.state = state
        serial, serialno, focus, counter, marker = state
        buffer = bytearray(self._blank)
        draw_text(buffer, MARGIN, SERIAL_Y, serial, SERIAL_SCALE)
        draw_text(buffer, MARGIN, SERIALNO_Y, serialno, TEXT_SCALE)
        draw_text(buffer, MARGIN, FOCUS_Y, "FOCUS:", TEXT_SCALE)
        per_line = (WIDTH - 2 * MARGIN) // ((font.WIDTH + 1) * TEXT_SCALE)
        for number, line in enumerate(wrap(focus, per_line)[:FOCUS_LINES - 1]):
            draw_text(buffer, MARGIN, FOCUS_Y + (number + 1) * LINE_HEIGHT, line, TEXT_SCALE)
        box_x, box_y, _box_w, box_h = COUNTER_BOX
        draw_text(buffer, box_x + 8, box_y + (box_h - font.HEIGHT * COUNTER_SCALE) // 2, str(counter), COUNTER_SCALE)
        if marker is not None:
            half = MARKER_SIZE // 2
            fill(buffer, marker[0] - half, marker[1] - half, MARKER_SIZE, MARKER_SIZE, MARKER)
        self.pixels = bytes(buffer)
        self.version += 1
        self.changed.set()
        self.changed = asyncio.Event()
        return True


class PixelFormat:
    """A client's pixel format and the translation tables from palette indices to its bytes."""

    def __init__(self, bpp, depth, big_endian, true_colour, red_max, green_max, blue_max,
                 red_shift, green_shift, blue_shift):
        if bpp not in (8, 16, 32):
            raise ValueError(f"bits per pixel {bpp} (8, 16 or 32 are served)")
        if not true_colour:
            raise ValueError("colour map pixel formats are not served (true colour only)")
        self.bpp = bpp
        self.fields = (bpp, depth, big_endian, true_colour, red_max, green_max, blue_max,
                       red_shift, green_shift, blue_shift)
        size = bpp // 8
        tables = [bytearray(256) for _ in range(size)]
        mask = (1 << bpp) - 1
        for index, (red, green, blue) in PALETTE.items():
            value = ((red * red_max // 255) << red_shift | (green * green_max // 255) << green_shift
                     | (blue * blue_max // 255) << blue_shift) & mask
            for position, byte in enumerate(value.to_bytes(size, "big" if big_endian else "little")):
                tables[position][index] = byte
        self._tables = [bytes(t) for t in tables]

    @classmethod
    def unpack(cls, data):
        bpp, depth, big, true_colour, rmax, gmax, bmax, rshift, gshift, bshift = _PIXEL_FORMAT.unpack(data)
        if max(rshift, gshift, bshift) >= bpp:
            raise ValueError("a colour shift beyond the pixel")
        return cls(bpp, depth, bool(big), bool(true_colour), rmax, gmax, bmax, rshift, gshift, bshift)

    def pack(self):
        bpp, depth, big, true_colour, *rest = self.fields
        return _PIXEL_FORMAT.pack(bpp, depth, int(big), int(true_colour), *rest)

    def convert(self, indices):
        size = len(self._tables)
        if size == 1:
            return indices.translate(self._tables[0])
        out = bytearray(len(indices) * size)
        for position, table in enumerate(self._tables):
            out[position::size] = indices.translate(table)
        return out


def region(pixels, x, y, w, h):
    """The palette indices of a rectangle, row after row."""
    if x == 0 and w == WIDTH:
        return pixels[y * WIDTH:(y + h) * WIDTH]
    return b"".join(pixels[row * WIDTH + x:row * WIDTH + x + w] for row in range(y, y + h))


def clip(x, y, w, h):
    x0, y0, x1, y1 = min(x, WIDTH), min(y, HEIGHT), min(x + w, WIDTH), min(y + h, HEIGHT)
    return x0, y0, max(0, x1 - x0), max(0, y1 - y0)


class ProtocolError(Exception):
    pass


class RfbSession:
    """One client connection: handshake, then a reader of client messages and a sender of updates.

    Updates follow requests: at most one update is being written at a time, and the next one is
    built only once the client has read the previous one (the connection drained), so a client that
    stops reading costs one update's bytes, never a queue.
    """

    def __init__(self, server, connection, number):
        self.server = server
        self.connection = connection
        self.number = number
        self.minor = 8
        self.pixel_format = PixelFormat(*SERVER_PIXEL_FORMAT)
        self.encodings = []
        self.request = None  # (incremental, x, y, w, h) waiting to be answered
        self.known = bytearray(b"\xff" * (WIDTH * HEIGHT))  # what the client has; 255 is no colour: nothing yet
        self._wake = asyncio.Event()

    # -- reading
    async def read(self, size):
        data = await self.connection.readexactly(size)
        if len(data) < size:
            raise EOFError
        return data

    async def run(self):
        try:
            admitted = await asyncio.wait_for(self.handshake(), HANDSHAKE_TIMEOUT)
            if not admitted:
                return
            sender = asyncio.get_running_loop().create_task(self.send_updates())
            # A sender that ends (the client went away while it wrote) ends the reader too.
            sender.add_done_callback(lambda _task: self.connection.close())
            try:
                await self.read_messages()
            finally:
                sender.cancel()
                (outcome,) = await asyncio.gather(sender, return_exceptions=True)
                if isinstance(outcome, Exception) and not isinstance(outcome, BrokenPipeError):
                    log.error("RFB client %s: sending failed", self.number, exc_info=outcome)
        except (EOFError, BrokenPipeError, asyncio.TimeoutError):
            pass
        except ProtocolError as error:
            self.server.log(f"client {self.number} closed: {error}", "W")

    async def handshake(self):
        """Protocol version, security and initialisation; False when the client was refused."""
        self.connection.write(b"RFB 003.008\n")
        version = await self.read(12)
        match = re.fullmatch(rb"RFB (\d{3})\.(\d{3})\n", version)
        if not match or int(match.group(1)) != 3:
            raise ProtocolError(f"not an RFB 3.x protocol version: {version!r}")
        minor = int(match.group(2))
        self.minor = 8 if minor >= 8 else 7 if minor == 7 else 3
        if self.server.full():
            self.refuse_connection(f"too many clients (at most {MAX_CLIENTS})")
            return False
        password = self.server.password()
        offered = SECURITY_VNC_AUTH if password else SECURITY_NONE
        if self.minor == 3:
            self.connection.write(struct.pack(">I", offered))
            chosen = offered
        else:
            self.connection.write(bytes([1, offered]))
            chosen = (await self.read(1))[0]
            if chosen != offered:
                self.security_result(False, f"security type {chosen} was not offered")
                return False
        if chosen == SECURITY_VNC_AUTH:
            challenge = os.urandom(16)
            self.connection.write(challenge)
            response = await self.read(16)
            if not hmac.compare_digest(response, self.server.expected_response(password, challenge)):
                self.server.log(f"client {self.number}: authentication failed", "W")
                self.security_result(False, "Authentication failed")
                return False
            self.security_result(True)
        elif self.minor == 8:
            self.security_result(True)
        await self.read(1)  # ClientInit: the shared flag; every client shares the screen
        name = self.server.name().encode("utf-8")
        self.connection.write(struct.pack(">HH", WIDTH, HEIGHT) + self.pixel_format.pack()
                              + struct.pack(">I", len(name)) + name)
        return True

    def refuse_connection(self, reason):
        reason_bytes = reason.encode()
        if self.minor == 3:
            self.connection.write(struct.pack(">I", 0) + struct.pack(">I", len(reason_bytes)) + reason_bytes)
        else:
            self.connection.write(b"\x00" + struct.pack(">I", len(reason_bytes)) + reason_bytes)
        self.server.log(f"client refused: {reason}", "W")

    def security_result(self, ok, reason=""):
        if ok:
            self.connection.write(struct.pack(">I", 0))
            return
        message = struct.pack(">I", 1)
        if self.minor == 8:
            message += struct.pack(">I", len(reason.encode())) + reason.encode()
        self.connection.write(message)

    async def read_messages(self):
        while True:
            kind = (await self.read(1))[0]
            if kind == 0:  # SetPixelFormat
                data = await self.read(19)
                try:
                    self.pixel_format = PixelFormat.unpack(data[3:])
                except ValueError as error:
                    raise ProtocolError(f"SetPixelFormat: {error}") from None
            elif kind == 2:  # SetEncodings
                (count,) = struct.unpack(">xH", await self.read(3))
                if count > MAX_ENCODINGS:
                    raise ProtocolError(f"SetEncodings with {count} encodings")
                data = await self.read(4 * count)
                self.encodings = list(struct.unpack(f">{count}i", data))
            elif kind == 3:  # FramebufferUpdateRequest
                incremental, x, y, w, h = struct.unpack(">BHHHH", await self.read(9))
                self.add_request(bool(incremental), x, y, w, h)
            elif kind == 4:  # KeyEvent
                down, keysym = struct.unpack(">B2xI", await self.read(7))
                self.server.record({"type": "key", "down": bool(down), "keysym": keysym, "client": self.number})
            elif kind == 5:  # PointerEvent
                buttons, x, y = struct.unpack(">BHH", await self.read(5))
                self.server.record({"type": "pointer", "x": x, "y": y, "buttons": buttons, "client": self.number})
                self.server.pointer(x, y, buttons)
            elif kind == 6:  # ClientCutText: read and dropped
                (length,) = struct.unpack(">3xI", await self.read(7))
                if length > MAX_CUT_TEXT:
                    raise ProtocolError(f"ClientCutText of {length} bytes")
                while length:
                    length -= len(await self.read(min(length, 65536)))
            else:
                raise ProtocolError(f"unknown client message type {kind}")

    def add_request(self, incremental, x, y, w, h):
        if self.request is not None:  # merge with the one still waiting: the union, full if either is
            old_incremental, ox, oy, ow, oh = self.request
            x1, y1 = max(x + w, ox + ow), max(y + h, oy + oh)
            x, y = min(x, ox), min(y, oy)
            w, h = x1 - x, y1 - y
            incremental = incremental and old_incremental
        self.request = (incremental, x, y, w, h)
        self._wake.set()

    # -- sending
    def changed_rows(self, x, y, w, h):
        """The band of rows within the rectangle where the client's picture differs, or None."""
        pixels, known = self.server.screen.pixels, self.known
        rows = [row for row in range(y, y + h)
                if pixels[row * WIDTH + x:row * WIDTH + x + w] != known[row * WIDTH + x:row * WIDTH + x + w]]
        if not rows:
            return None
        return x, rows[0], w, rows[-1] - rows[0] + 1

    def next_update(self):
        """The rectangle answering the waiting request, or None while an incremental one must wait."""
        incremental, *rect = self.request
        x, y, w, h = clip(*rect)
        if not incremental:
            return x, y, w, h
        if w == 0 or h == 0:
            return None
        return self.changed_rows(x, y, w, h)

    async def send_updates(self):
        screen = self.server.screen
        while True:
            screen.refresh()  # a focus change shows at the next request, not only at the next tick
            changed = screen.changed
            update = self.next_update() if self.request is not None else None
            if update is None:
                self._wake.clear()
                waits = [asyncio.ensure_future(self._wake.wait()), asyncio.ensure_future(changed.wait())]
                try:
                    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
                finally:
                    for wait in waits:
                        wait.cancel()
                continue
            self.request = None
            self.write_update(*update)
            await self.connection.drain()

    def write_update(self, x, y, w, h):
        pixels = self.server.screen.pixels
        if w == 0 or h == 0:
            self.connection.write(struct.pack(">BxH", 0, 0))
            return
        if x == 0 and w == WIDTH:
            self.known[y * WIDTH:(y + h) * WIDTH] = pixels[y * WIDTH:(y + h) * WIDTH]
        else:
            for row in range(y, y + h):
                self.known[row * WIDTH + x:row * WIDTH + x + w] = pixels[row * WIDTH + x:row * WIDTH + x + w]
        self.connection.write(struct.pack(">BxHHHHHi", 0, 1, x, y, w, h, 0))
        self.connection.write(self.pixel_format.convert(region(pixels, x, y, w, h)))

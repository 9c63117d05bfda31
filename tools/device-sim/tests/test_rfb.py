"""The simulated VNC app as an RFB server, reached the gateway's way: `adb forward` through the real adb.

The screen's documented layout (README, "The VNC app's screen") is what these tests sample.
"""

import os
import socket
import struct
import sys
import threading
import unittest

from rfb_client import RfbClient, RfbError
from test_device_sim import VNC, SimTestCase, free_port

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from devsim import des  # noqa: E402

WIDTH, HEIGHT = 360, 640
SETTINGS = "/data/local/tmp/telvane_config.properties"
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
BACKGROUND, GRID, TEXT, PANEL, MARKER = (24, 40, 64), (48, 72, 104), (255, 255, 255), (0, 0, 0), (255, 0, 255)
COUNTER_ROWS = range(260, 340)
FOCUS_ROWS = range(116, 236)
# Places of the documented pattern and their colours.
KNOWN_PIXELS = [((0, 0), RED), ((31, 31), RED), ((328, 0), GREEN), ((359, 31), GREEN), ((0, 608), BLUE),
                ((31, 639), BLUE), ((328, 608), YELLOW), ((359, 639), YELLOW), ((60, 620), BACKGROUND),
                ((300, 420), BACKGROUND), ((80, 600), GRID), ((120, 450), GRID), ((300, 300), PANEL),
                ((32, 32), BACKGROUND), ((327, 607), BACKGROUND)]
UPDATE_BYTES = WIDTH * HEIGHT * 4 + 16


class DesTest(unittest.TestCase):
    def test_known_answers(self):
        cases = [  # key or password, block or challenge, expected
            ("133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"),  # the textbook example
            ("0E329232EA6D0D73", "8787878787878787", "0000000000000000"),
            ("0101010101010101", "95F8A5E5DD31D900", "8000000000000000"),  # FIPS 81 variable plaintext
        ]
        for key, block, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(des.encrypt_block(bytes.fromhex(key), bytes.fromhex(block)).hex().upper(), expected)

    def test_vnc_response_mirrors_the_key_bits_and_uses_eight_characters(self):
        challenge = bytes(range(16))
        self.assertEqual(des.vnc_key("secret").hex(), "cea6c64ea62e0000")  # "s" = 0x73 -> 0xce, zero padded
        self.assertEqual(des.vnc_response("secret", challenge).hex(), "ee22539f33a5983ec12f9c2edbc995dd")
        self.assertEqual(des.vnc_response("password123", challenge), des.vnc_response("password", challenge))
        self.assertNotEqual(des.vnc_response("passwore", challenge), des.vnc_response("password", challenge))

    def test_agrees_with_pycryptodome_when_installed(self):
        try:
            from Cryptodome.Cipher import DES
        except ImportError:
            self.skipTest("python3-pycryptodome is not installed")
        for _ in range(50):
            key, block = os.urandom(8), os.urandom(8)
            self.assertEqual(des.encrypt_block(key, block), DES.new(key, DES.MODE_ECB).encrypt(block))


class RfbTestCase(SimTestCase):
    def start_vnc(self, password=""):
        """Writes the settings file, starts the VNC app and forwards a host port to its port."""
        phone_port = 5900
        settings = f"[DeviceSettings]\nvnc_port = {phone_port}\nvnc_password = {password}\n\n"
        self.assertEqual(self.control("PUT", "/devices/sim-0/file", {"path": SETTINGS, "content": settings})[0], 200)
        self.assertEqual(self.control("POST", "/devices/sim-0/install", {"package": VNC})[0], 200)
        self.assertEqual(self.control("POST", "/devices/sim-0/app/start")[0], 200)
        self.host_port = free_port()
        self.assertEqual(self.on_device("forward", f"tcp:{self.host_port}", f"tcp:{phone_port}").strip(),
                         str(self.host_port))

    def client(self):
        client = RfbClient(self.host_port, timeout=20)
        self.addCleanup(client.close)
        return client

    def vnc_state(self):
        return self.control("GET", "/devices/sim-0")[1]["vnc_app"][VNC]

    def events(self, since=0):
        return self.control("GET", f"/devices/sim-0/vnc-events?since={since}")[1]["events"]

    def assert_closed(self, client):
        """The server closes the connection (whatever it wrote before)."""
        try:
            while client.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass


class RfbHandshakeTest(RfbTestCase):
    def test_no_password_offers_none_and_server_init_describes_the_screen(self):
        self.start_vnc()
        client = self.client()
        self.assertEqual(client.version(), b"RFB 003.008\n")
        self.assertEqual(client.security_types(), [1])
        client.sock.sendall(b"\x01")
        self.assertEqual(client.security_result(), (True, ""))
        width, height, pixel_format, name = client.init()
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        self.assertEqual(pixel_format, (32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
        self.assertEqual(name, self.serial)

    def test_older_protocol_versions(self):
        self.start_vnc()
        # 3.7 offers a list but sends no SecurityResult for None; 3.3 names the type itself.
        for answer in (b"RFB 003.007\n", b"RFB 003.003\n", b"RFB 003.005\n"):
            with self.subTest(version=answer), self.client() as client:
                client.version(answer)
                if answer == b"RFB 003.007\n":
                    self.assertEqual(client.security_types(), [1])
                    client.sock.sendall(b"\x01")
                else:
                    self.assertEqual(client.u32(), 1)
                self.assertEqual(client.init()[:2], (WIDTH, HEIGHT))

    def test_vnc_authentication_with_the_settings_password(self):
        self.start_vnc(password="s3cret-and-more")
        cases = [  # password the client uses, accepted
            ("s3cret-and-more", True),
            ("s3cret-a", True),  # only the first eight characters count
            ("s3cret-b", False),
            ("", False),
        ]
        for password, accepted in cases:
            with self.subTest(password=password), self.client() as client:
                client.version()
                self.assertEqual(client.security_types(), [2])
                client.sock.sendall(b"\x02")
                client.vnc_auth(password)
                if accepted:
                    self.assertEqual(client.security_result(), (True, ""))
                    self.assertEqual(client.init()[3], self.serial)
                else:
                    self.assertEqual(client.security_result(), (False, "Authentication failed"))
                    self.assert_closed(client)
        with self.subTest("security type not offered"), self.client() as client:
            client.version()
            self.assertEqual(client.security_types(), [2])
            client.sock.sendall(b"\x01")
            ok, reason = client.security_result()
            self.assertFalse(ok)
            self.assertIn("not offered", reason)
        with self.subTest("3.3 without reason"), self.client() as client:
            client.version(b"RFB 003.003\n")
            self.assertEqual(client.u32(), 2)
            client.vnc_auth("wrong")
            self.assertEqual(client.security_result(with_reason=False), (False, ""))
            self.assert_closed(client)

    def test_kill_frees_the_port_and_a_restart_reads_the_new_password(self):
        self.start_vnc()
        with self.client() as client:
            client.handshake()
            self.control("POST", "/devices/sim-0/app/kill")
            self.assert_closed(client)
        self.assertNotIn(5900, self.control("GET", "/devices/sim-0")[1]["listeners"])
        with self.client() as client:  # adb finds nothing listening in the phone and closes
            self.assert_closed(client)
        settings = "[DeviceSettings]\nvnc_port = 5900\nvnc_password = fresh\n\n"
        self.control("PUT", "/devices/sim-0/file", {"path": SETTINGS, "content": settings})
        self.control("POST", "/devices/sim-0/app/start")
        self.assertTrue(self.vnc_state()["listening"])
        with self.client() as client:
            self.assertEqual(client.handshake(password="fresh")[:2], (WIDTH, HEIGHT))

    def test_garbage_closes_the_connection(self):
        self.start_vnc()
        cases = [  # what the client sends after ServerInit, or as its version when version is set
            ("not a version", None, b"GET / HTTP/1.1\r\n\r\n"),
            ("unknown message type", b"\x09" + bytes(20), None),
            ("colour map pixel format", b"\x00\x00\x00\x00" + struct.pack(">BBBBHHHBBB3x", 8, 8, 0, 0, 0, 0, 0, 0, 0, 0),
             None),
            ("24 bits per pixel", b"\x00\x00\x00\x00" + struct.pack(">BBBBHHHBBB3x", 24, 24, 0, 1, 255, 255, 255,
                                                                     16, 8, 0), None),
            ("cut text of 2 GiB", struct.pack(">BxxxI", 6, 1 << 31), None),
        ]
        for what, message, version in cases:
            with self.subTest(what), self.client() as client:
                if version is not None:
                    client.recv_exact(12)
                    client.sock.sendall(version)
                else:
                    client.handshake()
                    client.sock.sendall(message)
                self.assert_closed(client)
        with self.subTest("the server still serves"), self.client() as client:
            client.handshake()
            client.request(False, 0, 0, 1, 1)
            self.assertEqual(len(client.read_update()), 1)

    def test_a_ninth_client_is_refused_with_a_reason(self):
        self.start_vnc()
        clients = [self.client() for _ in range(8)]
        for client in clients:
            client.handshake()
        with self.client() as ninth:
            ninth.version()
            with self.assertRaisesRegex(RfbError, "too many clients"):
                ninth.security_types()
        clients.pop().close()
        self.wait_for(lambda: self.vnc_state()["clients"] == 7, timeout=20, message="the eighth client to leave")
        with self.client() as again:
            self.assertEqual(again.handshake()[:2], (WIDTH, HEIGHT))


class RfbScreenTest(RfbTestCase):
    def setUp(self):
        super().setUp()
        self.start_vnc()
        # The app's input window takes the focus a moment after the launch; then only the counter changes.
        self.wait_for(lambda: "InputActivity" in self.control("GET", "/devices/sim-0")[1]["focused_window"],
                      timeout=20, message="the VNC app's input window")

    def test_full_update_has_the_pattern_in_each_pixel_format(self):
        formats = [  # what the client asks for (None: keep the server's), as fields of SetPixelFormat
            ("server's own", None),
            ("noVNC: 32 bpp little endian, red lowest", (32, 24, False, True, 255, 255, 255, 0, 8, 16)),
            ("32 bpp big endian", (32, 24, True, True, 255, 255, 255, 16, 8, 0)),
            ("16 bpp 565 little endian", (16, 16, False, True, 31, 63, 31, 11, 5, 0)),
            ("16 bpp 565 big endian", (16, 16, True, True, 31, 63, 31, 11, 5, 0)),
            ("8 bpp bgr233", (8, 8, False, True, 7, 7, 3, 0, 3, 6)),
        ]
        for what, fields in formats:
            with self.subTest(what), self.client() as client:
                client.handshake()
                if fields:
                    client.set_pixel_format(*fields)
                client.set_encodings([0, -223, 7, 16])  # raw, DesktopSize and two that are not served
                client.request(False)
                (rect,) = client.read_update()
                self.assertEqual(rect[:5], (0, 0, WIDTH, HEIGHT, 0))
                maxima = client.pixel_format[4:7]
                for (x, y), colour in KNOWN_PIXELS:
                    expected = tuple((c * top // 255) * 255 // top for c, top in zip(colour, maxima))
                    self.assertEqual(client.pixel(rect, x, y), expected, f"pixel ({x}, {y})")

    def test_a_partial_full_request_is_answered_with_that_rectangle(self):
        client = self.client()
        client.handshake()
        cases = [((320, 600, 40, 40), (320, 600, 40, 40)),
                 ((350, 630, 100, 100), (350, 630, 10, 10))]  # clipped to the screen
        for request, answer in cases:
            with self.subTest(request=request):
                client.request(False, *request)
                (rect,) = client.read_update()
                self.assertEqual(rect[:4], answer)
                self.assertEqual(client.pixel(rect, 359, 639), YELLOW)

    def test_incremental_update_carries_the_counter_change(self):
        client = self.client()
        client.handshake()
        client.request(False)
        (full,) = client.read_update()
        client.request(True)
        (rect,) = client.read_update()
        x, y, w, h = rect[:4]
        self.assertTrue(y >= COUNTER_ROWS.start and y + h <= COUNTER_ROWS.stop, f"rows {y}..{y + h}")
        changed = [(px, py) for py in range(y, y + h) for px in range(x, x + w)
                   if client.pixel(rect, px, py) != client.pixel(full, px, py)]
        self.assertTrue(changed)
        self.assertTrue(all(client.pixel(rect, px, py) in (TEXT, PANEL) for px, py in changed))

    def test_incremental_request_is_held_until_its_area_changes(self):
        client = self.client()
        client.handshake()
        client.request(False)
        client.read_update()
        client.request(True, 0, 560, WIDTH, 80)  # an area that neither the counter nor the text touches
        # Two counter changes pass without an answer; then a tap draws its marker into the area.
        start = self.vnc_state()["counter"]
        self.wait_for(lambda: self.vnc_state()["counter"] >= start + 2, timeout=20, message="two counter ticks")
        client.pointer(100, 620, 1)
        (rect,) = client.read_update()
        x, y, w, h = rect[:4]
        self.assertTrue(y >= 560 and y + h <= HEIGHT, f"rows {y}..{y + h}")
        self.assertEqual(client.pixel(rect, 100, 620), MARKER)
        self.assertEqual(client.pixel(rect, 96, 616), MARKER)
        self.assertEqual(client.pixel(rect, 95, 620), BACKGROUND)

    def test_focus_change_is_drawn(self):
        client = self.client()
        client.handshake()
        client.request(False)
        (before,) = client.read_update()
        self.control("POST", "/devices/sim-0/key", {"code": 3})  # home: the launcher has the focus
        client.request(True, 0, FOCUS_ROWS.start, WIDTH, len(FOCUS_ROWS))
        (after,) = client.read_update()
        self.assertTrue(any(client.pixel(after, px, py) != client.pixel(before, px, py)
                            for py in range(after[1], after[1] + after[3]) for px in range(0, WIDTH, 2)))

    def test_key_and_pointer_events_reach_the_control_interface(self):
        self.control("DELETE", "/devices/sim-0/vnc-events")
        client = self.client()
        client.handshake()
        client.key(0x61, True)
        client.key(0x61, False)
        client.pointer(10, 20, 0)
        client.pointer(123, 456, 1)
        client.pointer(123, 456, 0)
        client.cut_text(b"ignored")
        client.key(0xFF0D, True)  # Return: the last one, so every event before it has arrived
        def all_events():
            events = self.events()
            return events if any(e.get("keysym") == 0xFF0D for e in events) else None
        events = self.wait_for(all_events, timeout=20, message="the events")
        seen = [{k: v for k, v in e.items() if k not in ("seq", "time", "client")} for e in events]
        self.assertEqual(seen, [
            {"type": "key", "down": True, "keysym": 0x61},
            {"type": "key", "down": False, "keysym": 0x61},
            {"type": "pointer", "x": 10, "y": 20, "buttons": 0},
            {"type": "pointer", "x": 123, "y": 456, "buttons": 1},
            {"type": "pointer", "x": 123, "y": 456, "buttons": 0},
            {"type": "key", "down": True, "keysym": 0xFF0D},
        ])
        self.assertTrue(all(isinstance(e["time"], float) for e in events))
        self.assertEqual([e["keysym"] for e in self.events(since=events[-2]["seq"])], [0xFF0D])
        self.control("DELETE", "/devices/sim-0/vnc-events")
        self.assertEqual(self.events(), [])
        # The tap left its marker.
        client.request(False, 110, 440, 30, 30)
        (rect,) = client.read_update()
        self.assertEqual(client.pixel(rect, 123, 456), MARKER)

    def test_a_client_that_stops_reading_holds_back_at_most_one_update(self):
        client = self.client()
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.handshake()
        client.set_encodings([0])
        # Requests one at a time: each is read by the server (its key event arrived) before the next,
        # until the updates back up, and five more then.
        backed_up = None
        for number in range(1, 201):
            client.request(False)
            client.key(number, True)
            self.wait_for(lambda: any(e.get("keysym") == number for e in self.events()),
                          timeout=20, message=f"request {number} to be read")
            if backed_up is None and self.vnc_state()["queued"] > 0:
                backed_up = number
            if backed_up is not None and number >= backed_up + 5:
                break
        self.assertIsNotNone(backed_up, "the updates never backed up")
        self.assertLessEqual(self.vnc_state()["queued"], UPDATE_BYTES)
        client.close()
        self.wait_for(lambda: self.vnc_state()["clients"] == 0, timeout=20, message="the client to leave")
        self.assertEqual(self.vnc_state()["queued"], 0)


class RfbUpstreamTest(RfbTestCase):
    """Knob vnc_upstream_port: the app relays its clients to another VNC server on the host."""

    def test_a_client_reaches_the_upstream_server_both_ways_and_its_end_closes_the_client(self):
        upstream = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(upstream.close)
        seen = []

        def serve():
            connection, _ = upstream.accept()
            with connection:
                connection.sendall(b"UPSTREAM SAYS HI\n")
                while (data := connection.recv(4096)) and b"bye" not in data:
                    seen.append(data)
                    connection.sendall(data.upper())

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.control("POST", "/devices/sim-0/knobs", {"vnc_upstream_port": upstream.getsockname()[1]})
        self.start_vnc()
        client = self.client()
        self.assertEqual(client.recv_exact(17), b"UPSTREAM SAYS HI\n")
        client.sock.sendall(b"pointer and keys")
        self.assertEqual(client.recv_exact(16), b"POINTER AND KEYS")
        self.assertEqual(self.vnc_state()["clients"], 1)
        client.sock.sendall(b"bye")
        self.assert_closed(client)
        thread.join(timeout=20)
        self.wait_for(lambda: self.vnc_state()["clients"] == 0, timeout=20, message="the client to leave")
        self.assertEqual(self.events(), [], "relayed bytes are not read as RFB by the app")

if __name__ == "__main__":
    unittest.main()

"""The maker's VNC server app as the phone runs it: reads its settings file, serves RFB, logs."""

import asyncio
import configparser
import itertools
import math
import time

from . import des, rfb
from .tasks import spawn

SETTINGS_FILE = "/data/local/tmp/telvane_config.properties"
DEFAULT_PORT = 5900
TAG = "ZentrieVncServer"


class VncApp:
    def __init__(self, device, package, pid):
        self.device = device
        self.package = package
        self.pid = pid
        self.port = None
        self.listening = False
        self.clients = 0
        self._connections = set()
        self._tasks = []
        self._client_numbers = itertools.count(1)
        self.vnc_password = ""
        self.screen = rfb.Screen(self.describe)
        # One bound method for listen and unlisten: unlisten removes only the handler it is given,
        # and each attribute access makes a new bound method object.
        self._handler = self._serve

    def _log(self, message, level="I"):
        self.device.logcat.log(TAG, message, level=level, pid=self.pid)

    def read_settings(self):
        """vnc_port and vnc_password of the [DeviceSettings] section: the default port when the file
        says nothing usable, no password when it names none."""
        try:
            text = self.device.vfs.read(SETTINGS_FILE).decode("utf-8", "replace")
        except Exception:
            self._log(f"com.zentrie.vncserverforandroid: no settings file at {SETTINGS_FILE}; "
                      f"using port {DEFAULT_PORT}", "W")
            return DEFAULT_PORT, ""
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        try:
            parser.read_string(text)
        except configparser.Error as error:
            self._log(f"com.zentrie.vncserverforandroid: unusable settings file ({error.__class__.__name__}); "
                      f"using port {DEFAULT_PORT}", "W")
            return DEFAULT_PORT, ""
        password = parser.get("DeviceSettings", "vnc_password", fallback="")
        try:
            value = parser.get("DeviceSettings", "vnc_port")
            port = int(value.strip())
            if not 0 < port < 65536:
                raise ValueError(value)
            return port, password
        except (configparser.Error, ValueError) as error:
            self._log(f"com.zentrie.vncserverforandroid: unusable settings file ({error.__class__.__name__}); "
                      f"using port {DEFAULT_PORT}", "W")
            return DEFAULT_PORT, password

    def start(self):
        self._log("com.zentrie.vncserverforandroid: starting VNC server")
        self.port, self.vnc_password = self.read_settings()
        self.screen.refresh()
        if self.device.listen(self.port, self._handler):
            self.listening = True
            self._log(f"com.zentrie.vncserverforandroid: listening on port {self.port}")
        else:
            self._log(f"com.zentrie.vncserverforandroid: port {self.port} is in use", "E")
        self._tasks.append(spawn(self._heartbeat(), "VNC app heartbeat"))
        self._tasks.append(spawn(self._tick(), "VNC app screen counter"))
        crash_after = self.device.knobs.get("app_crash_after")
        if crash_after is not None:
            self._tasks.append(spawn(self._crash(float(crash_after)), "VNC app crash"))

    def stop(self):
        if self.listening:
            self.device.unlisten(self.port, self._handler)
            self.listening = False
        for task in self._tasks:
            task.cancel()
        self._tasks.clear()
        for connection in list(self._connections):
            connection.close()
        self._log("com.zentrie.vncserverforandroid: VNC server stopped")

    async def _heartbeat(self):
        while True:
            await asyncio.sleep(max(0.05, float(self.device.knobs.get("app_heartbeat", 1.0))))
            self._log(f"com.zentrie.vncserverforandroid: serving on port {self.port}, clients={self.clients}", "D")

    async def _crash(self, delay):
        await asyncio.sleep(delay)
        self.device.logcat.log("AndroidRuntime", f"FATAL EXCEPTION: main\nProcess: {self.package}, PID: {self.pid}",
                               level="E", pid=self.pid)
        self.device.force_stop(self.package, "crash")

    async def _serve(self, connection):
        """One RFB client, from the protocol version to its last message."""
        self._connections.add(connection)
        self.clients += 1
        number = next(self._client_numbers)
        self._log(f"com.zentrie.vncserverforandroid: client {number} connected ({self.clients} connected)")
        try:
            upstream = self.device.knobs.get("vnc_upstream_port")
            if upstream:
                await self._relay(connection, int(upstream))
            else:
                await rfb.RfbSession(self, connection, number).run()
        finally:
            self._connections.discard(connection)
            self.clients -= 1
            self._log(f"com.zentrie.vncserverforandroid: client {number} disconnected ({self.clients} connected)")

    async def _relay(self, connection, port):
        """Carries one client's bytes to and from the VNC server on the host's loopback `port`,
        each direction one read at a time (the next once the last is drained), until either side
        ends."""
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError as error:
            self.log(f"upstream port {port} does not answer: {error}", "W")
            return

        async def to_upstream():
            while data := await connection.read(65536):
                writer.write(data)
                await writer.drain()

        async def to_client():
            while data := await reader.read(65536):
                connection.write(data)
                await connection.drain()

        loop = asyncio.get_running_loop()
        tasks = [loop.create_task(to_upstream()), loop.create_task(to_client())]
        try:
            # A side that ends or fails (reset, broken pipe) ends the relay.
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            writer.close()
            connection.close()

    async def _tick(self):
        """Redraws the screen at every whole second of the counter (and so any focus change)."""
        while True:
            elapsed = time.monotonic() - self.screen.started
            await asyncio.sleep(math.floor(elapsed) + 1 - elapsed + 0.001)
            self.screen.refresh()

    # -- what the RFB sessions ask of the app
    def log(self, message, level="I"):
        self._log(f"com.zentrie.vncserverforandroid: {message}", level)

    def full(self):
        """True when a further client must be refused (this connection counts already)."""
        return self.clients > rfb.MAX_CLIENTS

    def password(self):
        return self.vnc_password

    @staticmethod
    def expected_response(password, challenge):
        return des.vnc_response(password, challenge)

    def name(self):
        return self.device.serial or self.device.props.get("ro.serialno", "Android")

    def describe(self):
        return (self.name(), self.device.props.get("ro.serialno", ""), self.device.focused_window())

    def record(self, event):
        self.device.record_vnc_event(event)

    def pointer(self, x, y, buttons):
        if buttons:
            self.screen.marker = (x, y)
            self.screen.refresh()

    def snapshot(self):
        return {"pid": self.pid, "port": self.port, "listening": self.listening, "clients": self.clients,
                "password": bool(self.vnc_password), "framebuffer": [rfb.WIDTH, rfb.HEIGHT],
                "counter": self.screen.counter,
                "queued": sum(c.outgoing.queued for c in self._connections)}

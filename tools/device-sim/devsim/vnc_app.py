"""The maker's VNC server app as the phone runs it: reads its settings file, serves RFB, logs."""

import asyncio
import configparser
import struct

from .tasks import spawn

SETTINGS_FILE = "/data/local/tmp/telvane_config.properties"
DEFAULT_PORT = 5900
TAG = "ZentrieVncServer"
RFB_VERSION = b"RFB 003.008\n"
SCREEN_WIDTH, SCREEN_HEIGHT = 1080, 1920
# 32 bits per pixel, depth 24, little endian, true colour, 8 bits per channel.
PIXEL_FORMAT = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)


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

    def _log(self, message, level="I"):
        self.device.logcat.log(TAG, message, level=level, pid=self.pid)

    def read_port(self):
        """vnc_port of the [DeviceSettings] section, or the default when the file says nothing usable."""
        try:
            text = self.device.vfs.read(SETTINGS_FILE).decode("utf-8", "replace")
        except Exception:
            self._log(f"com.zentrie.vncserverforandroid: no settings file at {SETTINGS_FILE}; "
                      f"using port {DEFAULT_PORT}", "W")
            return DEFAULT_PORT
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        try:
            parser.read_string(text)
            value = parser.get("DeviceSettings", "vnc_port")
            port = int(value.strip())
            if not 0 < port < 65536:
                raise ValueError(value)
            return port
        except (configparser.Error, ValueError) as error:
            self._log(f"com.zentrie.vncserverforandroid: unusable settings file ({error.__class__.__name__}); "
                      f"using port {DEFAULT_PORT}", "W")
            return DEFAULT_PORT

    def start(self):
        self._log("com.zentrie.vncserverforandroid: starting VNC server")
        self.port = self.read_port()
        if self.device.listen(self.port, self._serve):
            self.listening = True
            self._log(f"com.zentrie.vncserverforandroid: listening on port {self.port}")
        else:
            self._log(f"com.zentrie.vncserverforandroid: port {self.port} is in use", "E")
        self._tasks.append(spawn(self._heartbeat(), "VNC app heartbeat"))
        crash_after = self.device.knobs.get("app_crash_after")
        if crash_after is not None:
            self._tasks.append(spawn(self._crash(float(crash_after)), "VNC app crash"))

    def stop(self):
        if self.listening:
            self.device.unlisten(self.port, self._serve)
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
        """RFB 3.8 up to the server init message, with the security type None; later client
        messages are read and ignored."""
        self._connections.add(connection)
        self.clients += 1
        self._log(f"com.zentrie.vncserverforandroid: client connected ({self.clients} connected)")
        try:
            connection.write(RFB_VERSION)
            version = await connection.readexactly(12)
            if len(version) < 12:
                return
            connection.write(bytes([1, 1]))  # one security type: None
            choice = await connection.readexactly(1)
            if choice != b"\x01":
                return
            connection.write(struct.pack(">I", 0))
            if not await connection.readexactly(1):  # ClientInit (shared flag)
                return
            name = self.device.props.get("ro.product.model", "Android").encode()
            connection.write(struct.pack(">HH", SCREEN_WIDTH, SCREEN_HEIGHT) + PIXEL_FORMAT
                             + struct.pack(">I", len(name)) + name)
            while await connection.read():
                pass
        finally:
            self._connections.discard(connection)
            self.clients -= 1
            self._log(f"com.zentrie.vncserverforandroid: client disconnected ({self.clients} connected)")

    def snapshot(self):
        return {"pid": self.pid, "port": self.port, "listening": self.listening, "clients": self.clients}

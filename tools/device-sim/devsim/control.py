"""JSON over HTTP control interface on loopback (one request per connection)."""

import asyncio
import base64
import json
import logging
import re
from urllib.parse import parse_qs, unquote, urlsplit

from . import vfs as vfs_module
from .device import DEFAULT_KNOBS, VNC_PACKAGE
from .forwarding import bridge
from .tasks import spawn

log = logging.getLogger("devsim.control")
MAX_BODY = 64 * 1024 * 1024


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed", 500: "Internal Server Error"}


class ControlServer:
    def __init__(self, simulator, on_shutdown):
        self.simulator = simulator
        self.on_shutdown = on_shutdown
        self.server = None
        self.port = None
        self._tunnels = []

    async def start(self, port=0):
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", port, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        return self.port

    async def close(self):
        for tunnel in self._tunnels:
            tunnel.close()
        if self.server is not None:
            self.server.close()

    async def _handle(self, reader, writer):
        status, payload = 200, None
        try:
            request_line = (await asyncio.wait_for(reader.readline(), 10)).decode("latin-1").strip()
            method, target, _version = request_line.split(" ", 2)
            headers = {}
            while True:
                line = (await reader.readline()).decode("latin-1").strip()
                if not line:
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0") or 0)
            if length > MAX_BODY:
                raise HttpError(400, "body too large")
            body = await reader.readexactly(length) if length else b""
            try:
                data = json.loads(body) if body.strip() else {}
            except json.JSONDecodeError as error:
                raise HttpError(400, f"invalid JSON: {error}") from None
            url = urlsplit(target)
            query = {key: values[-1] for key, values in parse_qs(url.query).items()}
            payload = await self.route(method.upper(), unquote(url.path), query, data)
        except HttpError as error:
            status, payload = error.status, {"error": error.message}
        except (ValueError, asyncio.IncompleteReadError, asyncio.TimeoutError) as error:
            status, payload = 400, {"error": f"bad request: {error}"}
        except Exception as error:  # report, keep serving
            log.exception("control request failed")
            status, payload = 500, {"error": f"{error.__class__.__name__}: {error}"}
        body = json.dumps(payload, indent=None).encode() + b"\n"
        writer.write(f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        try:
            await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    def _device(self, key):
        sim = self.simulator.find(key)
        if sim is None:
            raise HttpError(404, f"no device '{key}'")
        return sim

    async def route(self, method, path, query, data):
        sim = self.simulator
        if path in ("/", "") and method == "GET":
            return {"control_port": self.port, "adb_server_port": sim.adb_server_port, "mode": sim.mode,
                    "devices": [d.summary() for d in sim.devices.values()]}
        if path == "/shutdown" and method == "POST":
            asyncio.get_running_loop().call_soon(self.on_shutdown)
            return {"ok": True}
        if path == "/devices":
            if method == "GET":
                return [d.summary() for d in sim.devices.values()]
            if method == "POST":
                unknown = set(data.get("knobs", {})) - set(DEFAULT_KNOBS)
                if unknown:
                    raise HttpError(400, f"unknown knobs: {sorted(unknown)}")
                created = await sim.add_devices(int(data.get("count", 1)), data.get("props"), data.get("knobs"),
                                                data.get("packages", ()), bool(data.get("plug", True)))
                return {"devices": [d.summary() for d in created]}
            raise HttpError(405, "use GET or POST")
        match = re.fullmatch(r"/devices/([^/]+)(?:/(.+))?", path)
        if not match:
            raise HttpError(404, f"no route {path}")
        device_sim = self._device(match.group(1))
        action = match.group(2) or ""
        handler = getattr(self, f"_{method.lower()}_{action.replace('/', '_').replace('-', '_')}", None)
        if handler is None:
            raise HttpError(404 if method in ("GET", "POST", "PUT", "DELETE") else 405,
                            f"no route {method} {path}")
        return await handler(device_sim, query, data)

    # ------------------------------------------------------------------ device routes
    async def _get_(self, sim, query, data):
        return {**sim.summary(), **sim.device.snapshot()}

    async def _delete_(self, sim, query, data):
        await self.simulator.remove(sim)
        return {"ok": True}

    async def _post_unplug(self, sim, query, data):
        await self.simulator.unplug(sim)
        return sim.summary()

    async def _post_plug(self, sim, query, data):
        await self.simulator.plug(sim)
        return sim.summary()

    async def _post_reboot(self, sim, query, data):
        spawn(self.simulator.reboot(sim, data.get("delay"), data.get("boot_time")), "reboot")
        await asyncio.sleep(0)
        return sim.summary()

    async def _post_power_off(self, sim, query, data):
        await self.simulator.power_off(sim)
        return sim.summary()

    async def _post_power_on(self, sim, query, data):
        await self.simulator.power_on(sim, data.get("boot_time"))
        return sim.summary()

    async def _post_props(self, sim, query, data):
        for key, value in data.items():
            if value is None:
                sim.device.props.pop(key, None)
            else:
                sim.device.props[key] = str(value)
        return sim.device.props

    async def _post_knobs(self, sim, query, data):
        unknown = set(data) - set(DEFAULT_KNOBS)
        if unknown:
            raise HttpError(400, f"unknown knobs: {sorted(unknown)}")
        sim.device.knobs.update(data)
        sim.device.apply_logcat_rate()
        return sim.device.knobs

    async def _post_screen(self, sim, query, data):
        sim.device.set_screen(on=data.get("on"), locked=data.get("locked"), secure=data.get("secure"))
        return sim.device.snapshot()["screen"]

    async def _post_wifi(self, sim, query, data):
        if "ssid" in data:
            sim.device.wifi_ssid = str(data["ssid"])
        if "on" in data:
            sim.device.set_wifi(bool(data["on"]))
        return sim.device.snapshot()["wifi"]

    async def _post_battery(self, sim, query, data):
        unknown = set(data) - set(sim.device.battery)
        if unknown:
            raise HttpError(400, f"unknown battery fields: {sorted(unknown)}")
        sim.device.battery.update(data)
        return sim.device.battery

    async def _post_storage(self, sim, query, data):
        if "data_free_kb" in data:
            sim.device.data_free_kb = int(data["data_free_kb"])
        return {"data_free_kb": sim.device.data_free_kb}

    async def _post_key(self, sim, query, data):
        sim.device.key_event(int(data["code"]))
        return {"focused_window": sim.device.focused_window(), "ime_visible": sim.device.ime_visible}

    async def _post_app_kill(self, sim, query, data):
        package = data.get("package", VNC_PACKAGE)
        return {"killed": sim.device.force_stop(package, "killed by the low memory killer")}

    async def _post_app_start(self, sim, query, data):
        package_name = data.get("package", VNC_PACKAGE)
        package = sim.device.packages.get(package_name)
        if package is None or not package.launcher:
            raise HttpError(400, f"{package_name} is not installed or has no launcher activity")
        sim.device.start_activity(package_name, package.launcher)
        return {"running": dict(sim.device.app_pids)}

    async def _post_install(self, sim, query, data):
        name = data.get("package")
        if not name:
            raise HttpError(400, "package missing")
        ok, result = sim.device.install_package_bytes(name.encode(), replace=True, package_hint=name)
        if not ok:
            raise HttpError(400, result)
        return sim.device.packages[name].snapshot()

    async def _post_uninstall(self, sim, query, data):
        return {"removed": sim.device.uninstall_package(data.get("package", VNC_PACKAGE))}

    async def _post_logcat(self, sim, query, data):
        lines = data.get("lines") or [data.get("message", "")]
        for line in lines:
            sim.device.logcat.log(data.get("tag", "SimControl"), line, level=data.get("level", "I"),
                                  pid=int(data.get("pid", 1000)))
        return {"ok": True, "count": len(lines)}

    async def _get_commands(self, sim, query, data):
        since = int(query.get("since", 0))
        return {"commands": [c for c in sim.device.commands if c["seq"] > since]}

    async def _delete_commands(self, sim, query, data):
        sim.device.commands.clear()
        return {"ok": True}

    async def _get_vnc_events(self, sim, query, data):
        since = int(query.get("since", 0))
        return {"events": [e for e in sim.device.vnc_events if e["seq"] > since]}

    async def _delete_vnc_events(self, sim, query, data):
        sim.device.vnc_events.clear()
        return {"ok": True}

    async def _get_file(self, sim, query, data):
        path = vfs_module.normalize(query.get("path") or data.get("path") or "/")
        node = sim.device.vfs.lookup(path) if sim.device.vfs.exists(path) else None
        if node is None:
            return {"path": path, "exists": False}
        if node.is_dir:
            return {"path": path, "exists": True, "dir": True, "entries": sorted(node.children)}
        content = bytes(node.data)
        return {"path": path, "exists": True, "dir": False, "size": len(content),
                "content": content.decode("utf-8", "replace"), "base64": base64.b64encode(content).decode()}

    async def _put_file(self, sim, query, data):
        path = vfs_module.normalize(data.get("path") or query.get("path") or "")
        content = base64.b64decode(data["base64"]) if "base64" in data else str(data.get("content", "")).encode()
        sim.device.vfs.install_system_file(path, content)
        node = sim.device.vfs.lookup(path)
        node.owner = "shell"
        return {"path": path, "size": len(content)}

    _post_file = _put_file

    async def _delete_file(self, sim, query, data):
        path = vfs_module.normalize(query.get("path") or data.get("path") or "")
        existed = sim.device.vfs.exists(path)
        sim.device.vfs.remove_system(path)
        return {"path": path, "removed": existed}

    async def _post_connect(self, sim, query, data):
        """A host loopback port whose connections reach device port `port`, as an app on the phone
        connecting to 127.0.0.1:<port> would (for instance a reverse-forwarded port)."""
        device_port = int(data["port"])

        async def accept(reader, writer):
            connection = sim.device.connect(device_port)
            if connection is None:
                writer.close()
                return
            await bridge(connection, _WriterStream(reader, writer))
            writer.close()

        server = await asyncio.start_server(accept, "127.0.0.1", int(data.get("host_port", 0)), reuse_address=True)
        self._tunnels.append(server)
        return {"host_port": server.sockets[0].getsockname()[1], "device_port": device_port}


class _WriterStream:
    """Adapts an asyncio socket pair to the read/write interface that bridge() expects."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    async def read(self, limit=65536):
        try:
            return await self.reader.read(limit)
        except ConnectionError:
            return b""

    async def write(self, data):
        self.writer.write(data)
        await self.writer.drain()

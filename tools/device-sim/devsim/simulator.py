"""Owns the simulated devices: their adb listening sockets, transports, plugging and registration."""

import asyncio
import logging
import socket
from collections import OrderedDict

from .device import Device
from .services import FEATURES, open_service
from .tasks import spawn
from .transport import Transport

log = logging.getLogger("devsim.simulator")

MODES = ("connect", "emulator", "none")


class SimDevice:
    """A Device plus its network presence: an adb port on loopback and the transports on it."""

    def __init__(self, simulator, device, port):
        self.simulator = simulator
        self.device = device
        self.port = port
        self.state = "unplugged"  # online, unplugged, rebooting, off
        self.server = None
        self.accepting = False
        self.transports = set()
        self.registered = False
        device.power_handler = self._power
        device.serial = self.serial

    @property
    def serial(self):
        if self.simulator.mode == "emulator":
            return f"emulator-{self.port - 1}"
        return f"127.0.0.1:{self.port}"

    def summary(self):
        return {"name": self.device.name, "index": self.device.index, "serial": self.serial, "port": self.port,
                "state": self.state, "transports": len(self.transports), "registered": self.registered}

    async def listen(self):
        self.accepting = True
        if self.server is not None:
            return
        self.server = await asyncio.start_server(self._accept, "127.0.0.1", self.port, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        self.device.serial = self.serial

    async def stop_listening(self, release=True):
        """With release False (a pulled cable, a reboot) a phone reached through `adb connect` keeps
        its port: the listener stays and drops every connection until the phone is back, so that no
        other program on the host takes the port, which is the phone's serial, meanwhile."""
        self.accepting = False
        if self.server is not None and (release or self.simulator.mode == "emulator"):
            self.server.close()
            self.server = None
        for transport in list(self.transports):
            transport.close()
        self.transports.clear()

    async def _accept(self, reader, writer):
        if not self.accepting:
            writer.close()
            return
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        transport = Transport(reader, writer, lambda: self.device.banner(self.simulator.features),
                              lambda t, service: open_service(self.device, t, service))
        self.transports.add(transport)
        try:
            await transport.run()
        finally:
            self.transports.discard(transport)

    def _power(self, action):
        """`reboot` comes back by itself; power-off, bootloader, recovery, sideload and fastboot stay
        away until powered on or plugged again; `unplug` is a pulled cable."""
        if action == "unplug":
            spawn(self.simulator.unplug(self), action)
        elif action in ("poweroff", "shutdown", "bootloader", "recovery", "sideload", "sideload-auto-reboot",
                      "fastboot", "rescue"):
            spawn(self.simulator.power_off(self), action)
        else:
            spawn(self.simulator.reboot(self), action)


class Simulator:
    def __init__(self, mode="none", adb_server_port=None, base_port=0, reboot_delay=1.0, boot_time=0.0,
                 features=FEATURES):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}")
        self.mode = mode
        self.adb_server_port = adb_server_port
        self.base_port = base_port
        self.reboot_delay = reboot_delay
        self.boot_time = boot_time
        self.features = features
        self.devices = OrderedDict()
        self._next_index = 0

    # ------------------------------------------------------------------ lookup
    def find(self, key):
        if key in self.devices:
            return self.devices[key]
        for sim in self.devices.values():
            if key in (sim.serial, str(sim.device.index), str(sim.port)):
                return sim
        return None

    # ------------------------------------------------------------------ adb server interaction
    # Requests go straight to the server's socket: the adb client would start a new server when
    # none is running (for instance while a test tears down), which must never happen here.
    async def _host_request(self, request):
        """Sends one request to the adb server; answers everything it replied."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.adb_server_port)
        try:
            data = request.encode()
            writer.write(b"%04x" % len(data) + data)
            await writer.drain()
            return await asyncio.wait_for(reader.read(), 5.0)
        finally:
            writer.close()

    async def _poll_device_list(self, done, timeout):
        """Asks the adb server for its device list every 50 ms until `done(reply)` holds; True then,
        or when the server no longer answers, False after `timeout`."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            try:
                reply = await self._host_request("host:devices")
            except (OSError, asyncio.TimeoutError):
                return True
            if done(reply):
                return True
            await asyncio.sleep(0.05)
        return False

    async def _wait_until_unlisted(self, serial, timeout=3.0):
        """An emulator leaves the server's list a moment after its transport closed."""
        listed = f"{serial}\t".encode()
        await self._poll_device_list(lambda reply: not reply.startswith(b"OKAY") or listed not in reply,
                                     timeout)

    async def wait_until_ready(self, sims, timeout=60.0):
        """Until the adb server lists every one of `sims` that it registered in state `device`:
        the server answers a registration before the phone's transport is up, and lists it
        `offline` meanwhile (longer on a busy machine). Gives up quietly after `timeout`."""
        waiting = {sim.serial for sim in sims if sim.registered}
        if not waiting or not self.adb_server_port:
            return

        def all_ready(reply):
            if not reply.startswith(b"OKAY"):
                return False
            ready = {line.split(b"\t")[0].decode(errors="replace") for line in reply[8:].splitlines()
                     if line.endswith(b"\tdevice")}
            return waiting <= ready

        if not await self._poll_device_list(all_ready, timeout):
            log.warning("phones not ready on the adb server after %.0f s: %s", timeout, sorted(waiting))

    async def register(self, sim):
        if self.mode == "none" or not self.adb_server_port:
            return
        request = f"host:emulator:{sim.port}" if self.mode == "emulator" else f"host:connect:127.0.0.1:{sim.port}"
        for attempt in range(3):
            try:
                reply = await self._host_request(request)
            except (OSError, asyncio.TimeoutError) as error:
                log.warning("adb server on port %s unreachable: %s", self.adb_server_port, error)
                return
            if self.mode == "emulator" or b"connected to" in reply:
                sim.registered = True
                return
            log.warning("adb connect %s failed: %r", sim.serial, reply)
            await asyncio.sleep(0.2 * (attempt + 1))

    async def keep_registered(self, interval):
        """Every `interval` seconds, registers again each online device the adb server does not list:
        a restarted server (kill-server, start-server) has forgotten every registration. A round
        without a reachable server does nothing; the next one tries again."""
        while True:
            await asyncio.sleep(interval)
            try:
                reply = await self._host_request("host:devices")
            except (OSError, asyncio.TimeoutError):
                continue
            if not reply.startswith(b"OKAY"):
                continue
            listed = {line.split(b"\t")[0].decode(errors="replace") for line in reply[8:].splitlines()}
            missing = [sim for sim in self.devices.values() if sim.state == "online" and sim.serial not in listed]
            await asyncio.gather(*(self.register(sim) for sim in missing))

    async def deregister(self, sim):
        if self.mode == "connect" and sim.registered and self.adb_server_port:
            try:
                await self._host_request(f"host:disconnect:127.0.0.1:{sim.port}")
            except (OSError, asyncio.TimeoutError):
                pass  # the server is gone, and the device with it
        sim.registered = False

    # ------------------------------------------------------------------ device lifecycle
    async def add_devices(self, count=1, props=None, knobs=None, packages=(), plug=True):
        created = []
        for _ in range(count):
            index = self._next_index
            self._next_index += 1
            device = Device(index, props=props, knobs=knobs, packages=packages)
            device.apply_logcat_rate()
            port = self.base_port + 2 * index if self.base_port else 0
            sim = SimDevice(self, device, port)
            await sim.listen()  # also fixes the port, and so the serial, of an unplugged device
            self.devices[device.name] = sim
            if plug:
                sim.state = "online"
            else:
                await sim.stop_listening(release=False)
            created.append(sim)
        if plug:
            await asyncio.gather(*(self.register(sim) for sim in created))
        return created

    async def plug(self, sim):
        if sim.state == "online":
            return
        await sim.listen()
        sim.state = "online"
        await self.register(sim)

    async def unplug(self, sim, state="unplugged"):
        if sim.state != "online":
            sim.state = state  # also ends a pending reboot: it only comes back from "rebooting"
            return
        sim.state = state
        was_registered = sim.registered
        await self.deregister(sim)
        await sim.stop_listening(release=False)
        if self.mode == "emulator" and was_registered and self.adb_server_port:
            await self._wait_until_unlisted(sim.serial)

    async def reboot(self, sim, delay=None, boot_time=None):
        await self.unplug(sim, state="rebooting")
        sim.device.reset_runtime()
        await asyncio.sleep(self.reboot_delay if delay is None else delay)
        if sim.state != "rebooting":
            return  # unplugged or removed meanwhile
        sim.device.begin_boot(self.boot_time if boot_time is None else boot_time)
        sim.state = "unplugged"
        await self.plug(sim)

    async def power_off(self, sim, state="off"):
        await self.unplug(sim, state=state)
        sim.device.reset_runtime()

    async def power_on(self, sim, boot_time=None):
        if sim.state == "online":
            return
        sim.device.reset_runtime()
        sim.device.begin_boot(self.boot_time if boot_time is None else boot_time)
        await self.plug(sim)

    async def remove(self, sim):
        await self.unplug(sim)
        await sim.stop_listening()
        sim.device.reset_runtime()
        self.devices.pop(sim.device.name, None)

    async def shutdown(self):
        online = [sim for sim in self.devices.values() if sim.state == "online"]
        try:
            await asyncio.wait_for(asyncio.gather(*(self.deregister(sim) for sim in online),
                                                  return_exceptions=True), 5.0)
        except asyncio.TimeoutError:
            pass
        for sim in self.devices.values():
            await sim.stop_listening()

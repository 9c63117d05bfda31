"""The device services an adb server can OPEN: shell, exec, sync, reboot, tcp, reverse and a few answers."""

import asyncio
import struct

from . import commands_activity  # noqa: F401  (registers am, input, ps, ...)
from . import commands_basic  # noqa: F401  (registers the toybox commands)
from . import commands_packages  # noqa: F401  (registers pm, appops, settings, ime)
from . import commands_system  # noqa: F401  (registers cmd, svc, logcat, ...)
from . import dumpsys  # noqa: F401  (registers dumpsys)
from .forwarding import ReverseForwards, bridge, parse_tcp
from .pipe import Pipe
from .shell import Session
from .sync import sync_service

# shell_v2 makes the adb client use the shell protocol (separate stdout/stderr and the exit status);
# cmd makes `adb install` stream the APK to `cmd package install -S`; stat_v2/ls_v2 select the
# 64-bit stat and list requests of the sync service. abb, abb_exec and sendrecv_v2 are not offered.
FEATURES = "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,fixed_push_symlink_timestamp,remount_shell"

ID_STDIN, ID_STDOUT, ID_STDERR, ID_EXIT, ID_CLOSE_STDIN, ID_WINDOW_SIZE_CHANGE = 0, 1, 2, 3, 4, 5
SHELL_PACKET_MAX = 32 * 1024


def shell_packet(packet_id, data):
    return struct.pack("<BI", packet_id, len(data)) + data


def parse_shell_service(service):
    """'shell,v2,TERM=xterm,raw:cmd' -> (command, {'v2', 'raw', ...}, env)."""
    head, _, command = service.partition(":")
    options, env = set(), {}
    for item in head.split(",")[1:]:
        if "=" in item:
            key, _, value = item.partition("=")
            env[key] = value
        elif item:
            options.add(item)
    return command, options, env


class ShellRun:
    """Runs one command line (or an interactive shell) over an adb stream."""

    def __init__(self, device, stream, command, protocol_v2, pty, env=None):
        self.device = device
        self.stream = stream
        self.command = command
        self.v2 = protocol_v2
        self.pty = pty
        self.env = env or {}

    async def _send(self, packet_id, data):
        if self.v2:
            for offset in range(0, len(data), SHELL_PACKET_MAX):
                await self.stream.write(shell_packet(packet_id, data[offset:offset + SHELL_PACKET_MAX]))
        else:
            await self.stream.write(data.replace(b"\n", b"\r\n") if self.pty else data)

    async def _pump(self, output):
        """Sends standard output and error in the order they were written, merging neighbours."""
        while True:
            item = await output.get()
            if item is None:
                return
            packet_id, data = item
            while not output.empty() and len(data) < SHELL_PACKET_MAX:
                following = output.get_nowait()
                if following is None:
                    await self._send(packet_id, data)
                    return
                if following[0] != packet_id:
                    await self._send(packet_id, data)
                    packet_id, data = following
                else:
                    data += following[1]
            await self._send(packet_id, data)

    async def _feed_stdin(self, stdin):
        try:
            if self.v2:
                while True:
                    packet_id, length = struct.unpack("<BI", await self.stream.readexactly(5))
                    data = await self.stream.readexactly(length) if length else b""
                    if packet_id == ID_STDIN:
                        self._write_stdin(stdin, data)
                    elif packet_id == ID_CLOSE_STDIN:
                        stdin.close()
            else:
                while True:
                    data = await self.stream.read()
                    if not data:
                        break
                    self._write_stdin(stdin, data)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            stdin.close()

    @staticmethod
    def _write_stdin(stdin, data):
        try:
            stdin.write(data)
        except BrokenPipeError:
            pass  # nobody reads standard input any more

    async def run(self):
        stdin, output = Pipe(), asyncio.Queue()
        stdout = _OutputWriter(output, ID_STDOUT)
        stderr = _OutputWriter(output, ID_STDOUT if self.pty else ID_STDERR)
        loop = asyncio.get_running_loop()
        feeder = loop.create_task(self._feed_stdin(stdin))
        pump = loop.create_task(self._pump(output))
        session = Session(self.device, self.env)
        status = 0
        try:
            delay = float(self.device.knobs.get("shell_delay") or 0)
            if delay > 0:
                await asyncio.sleep(delay)
            if self.command.strip():
                status = await session.run(self.command, stdin, stdout, stderr)
            else:
                status = await self._interactive(session, stdin, stdout, stderr)
        finally:
            output.put_nowait(None)
            try:
                await pump
            finally:
                feeder.cancel()
        if self.v2:
            await self.stream.write(shell_packet(ID_EXIT, bytes([status & 0xFF])))

    async def _interactive(self, session, stdin, stdout, stderr):
        prompt = f"{self.device.props.get('ro.product.device', 'generic')}:/ $ "
        stdout.write(prompt.encode())
        line = bytearray()
        while True:
            data = await stdin.read()
            if not data:
                return session.status
            for byte in data:
                char = bytes([byte])
                if char in (b"\r", b"\n"):
                    stdout.write(b"\n")
                    text = line.decode("utf-8", "replace").strip()
                    line.clear()
                    if text == "exit":
                        return session.status
                    if text:
                        self.device.record("shell-interactive", text)
                        await session.run(text, Pipe(), stdout, stderr)
                    stdout.write(prompt.encode())
                elif char in (b"\x7f", b"\x08"):
                    if line:
                        line.pop()
                        stdout.write(b"\x08 \x08")
                elif char == b"\x04" and not line:
                    return session.status
                else:
                    line += char
                    stdout.write(char)


class _OutputWriter:
    """Standard output or error of a shell run: tags what is written and queues it for the pump."""

    def __init__(self, queue, packet_id):
        self.queue = queue
        self.packet_id = packet_id

    def write(self, data):
        if data:
            self.queue.put_nowait((self.packet_id, bytes(data)))

    def close(self):
        pass


async def _answer(stream, text):
    await stream.write(text.encode())


def open_service(device, transport, service):
    """Decides about an OPEN from the host: a coroutine function taking the stream, or None to refuse.

    With the `command_delay` knob every accepted service waits that long before it answers, as a
    phone on USB takes a while per command (the knob is read at each OPEN, so it can change live);
    `delay_on` adds a wait to the services that hold a given text."""
    handler = _open_service(device, transport, service)
    delay = float(device.knobs.get("command_delay") or 0)
    for text, seconds in (device.knobs.get("delay_on") or {}).items():
        if text in service:
            delay += float(seconds)
            break
    if handler is None or delay <= 0:
        return handler

    async def delayed(stream):
        await asyncio.sleep(delay)
        await handler(stream)
    return delayed


async def _vanishing(stream):
    """The phone is leaving under this command: no answer comes before the unplug ends the stream."""
    await asyncio.sleep(30)


def _open_service(device, transport, service):
    if device.record(service):
        return _vanishing
    if service.startswith("shell"):
        command, options, env = parse_shell_service(service)
        v2 = "v2" in options
        pty = "pty" in options or (not command.strip() and "raw" not in options)
        return lambda stream: ShellRun(device, stream, command, v2, pty, env).run()
    if service.startswith("exec:"):
        command = service[len("exec:"):]
        return lambda stream: ShellRun(device, stream, command, False, False).run()
    if service.startswith("abb_exec:"):
        words = service[len("abb_exec:"):].split("\0")
        command = "cmd " + " ".join(f"'{w}'" for w in words if w)
        return lambda stream: ShellRun(device, stream, command, False, False).run()
    if service == "sync:":
        return lambda stream: sync_service(device, stream)
    if service.startswith("reboot:"):
        target = service[len("reboot:"):] or "reboot"

        async def reboot(stream):
            # Like adbd, the service never answers: the device goes away under it.
            asyncio.get_running_loop().call_later(0.05, device.request_power, target)
            await asyncio.sleep(30)
        return reboot
    if service.startswith("tcp:"):
        port = parse_tcp(service)
        if port is None or port not in device.listeners:
            return None

        async def forward(stream):
            connection = device.connect(port)
            if connection is None:
                return
            await bridge(connection, stream)
        return forward
    if service.startswith("reverse:"):
        command = service[len("reverse:"):]
        return lambda stream: ReverseForwards(device).handle(transport, command, stream)
    answers = {
        "root:": "adbd cannot run as root in production builds\n",
        "unroot:": "adbd not running as root\n",
        "remount:": "Not running as root. Try \"adb root\" first.\n",
        "disable-verity:": "verity cannot be disabled/enabled - USER build\n",
        "enable-verity:": "verity cannot be disabled/enabled - USER build\n",
        "usb:": "restarting in USB mode\n",
    }
    if service in answers:
        return lambda stream: _answer(stream, answers[service])
    if service.startswith("tcpip:"):
        return lambda stream: _answer(stream, f"restarting in TCP mode port: {service[len('tcpip:'):]}\n")
    if service in ("jdwp", "track-jdwp", "track-app"):
        async def idle(stream):
            while await stream.read():
                pass
        return idle
    return None

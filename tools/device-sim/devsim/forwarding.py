"""Port forwarding inside the phone: relaying adb streams to device-side sockets (`adb forward`)
and device-side listeners that open streams to the host (`adb reverse`)."""

import asyncio


def protocol_string(text):
    data = text.encode()
    return b"%04x" % len(data) + data


async def bridge(connection, stream):
    """Relays a device-side connection and an adb stream until either side ends."""
    async def device_to_host():
        while True:
            data = await connection.read(1 << 20)
            if not data:
                return
            await stream.write(data)

    async def host_to_device():
        while True:
            data = await stream.read()
            if not data:
                return
            connection.write(data)

    loop = asyncio.get_running_loop()
    tasks = [loop.create_task(device_to_host()), loop.create_task(host_to_device())]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        connection.close()


def parse_tcp(spec):
    """'tcp:7000' or 'tcp:localhost:7000' -> 7000; None when not a loopback TCP spec."""
    parts = spec.split(":")
    if parts[0] != "tcp" or len(parts) not in (2, 3):
        return None
    if len(parts) == 3 and parts[1] not in ("localhost", "127.0.0.1", "::1"):
        return None
    try:
        port = int(parts[-1])
    except ValueError:
        return None
    return port if 0 <= port < 65536 else None


class ReverseForwards:
    """`adb reverse`: device-side listeners whose connections open streams to the host."""

    def __init__(self, device):
        self.device = device

    async def handle(self, transport, command, stream):
        if command == "list-forward":
            lines = "".join(f"host-{t.id} {local} {remote}\n" for local, (remote, t) in self.device.reverse.items())
            await stream.write(protocol_string(lines))  # adbd sends no OKAY before the list
            return
        if command == "killforward-all":
            for local in list(self.device.reverse):
                self._remove(local)
            await stream.write(b"OKAY")
            return
        if command.startswith("killforward:"):
            local = command[len("killforward:"):]
            if local not in self.device.reverse:
                await stream.write(b"FAIL" + protocol_string(f"listener '{local}' not found"))
                return
            self._remove(local)
            await stream.write(b"OKAY")
            return
        if command.startswith("forward:"):
            refused = self.device.knobs.get("reverse_failure")
            if refused:
                await stream.write(b"FAIL" + protocol_string(str(refused)))
                return
            spec = command[len("forward:"):]
            no_rebind = spec.startswith("norebind:")
            if no_rebind:
                spec = spec[len("norebind:"):]
            local, sep, remote = spec.partition(";")
            port = parse_tcp(local)
            if not sep or port is None or parse_tcp(remote) is None and not remote.startswith("local"):
                await stream.write(b"FAIL" + protocol_string(f"bad forward: '{spec}'"))
                return
            if port == 0:
                port = next(p for p in range(38000, 65000) if p not in self.device.listeners)
                local = f"tcp:{port}"
            existing = self.device.reverse.get(local)
            if existing is not None:
                if no_rebind:
                    await stream.write(b"FAIL" + protocol_string("cannot rebind existing socket"))
                    return
                self._remove(local)
            handler = self._connection_handler(transport, remote)
            if not self.device.listen(port, handler):
                await stream.write(b"FAIL" + protocol_string("cannot bind listener: Address already in use"))
                return
            self.device.reverse[local] = (remote, transport)
            transport.on_close.append(lambda: self._drop_transport(transport))
            await stream.write(b"OKAY" + protocol_string(str(port)))
            return
        await stream.write(b"FAIL" + protocol_string("not a reverse forwarding command"))

    def _connection_handler(self, transport, remote):
        async def handle(connection):
            upstream = await transport.open_stream(remote)
            if upstream is None:
                connection.close()
                return
            try:
                await bridge(connection, upstream)
            finally:
                upstream.close()
        handle.remote = remote
        return handle

    def _remove(self, local):
        entry = self.device.reverse.pop(local, None)
        port = parse_tcp(local)
        if entry is not None and port is not None:
            self.device.unlisten(port)

    def _drop_transport(self, transport):
        for local, (_remote, owner) in list(self.device.reverse.items()):
            if owner is transport:
                self._remove(local)

"""The device side of one adb transport (one TCP connection from an adb server).

Message format: a 24-byte little-endian header (command, arg0, arg1, data length, data checksum,
magic = command ^ 0xffffffff) followed by the data. Streams are identified by a pair of ids, ours
and the host's; each side has at most one unacknowledged WRTE per stream (the peer's OKAY
releases the next one).
"""

import asyncio
import logging
import struct

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541

A_VERSION_MIN = 0x01000000
A_VERSION = 0x01000001  # also the first version whose peers may skip data checksums
MAX_PAYLOAD = 1024 * 1024

HEADER = struct.Struct("<6I")
NAMES = {A_SYNC: "SYNC", A_CNXN: "CNXN", A_OPEN: "OPEN", A_OKAY: "OKAY", A_CLSE: "CLSE", A_WRTE: "WRTE",
         A_AUTH: "AUTH"}

log = logging.getLogger("devsim.transport")


def encode_message(command, arg0, arg1, data=b"", checksum=True):
    check = sum(data) & 0xFFFFFFFF if checksum else 0
    return HEADER.pack(command, arg0, arg1, len(data), check, command ^ 0xFFFFFFFF) + data


class StreamClosed(ConnectionError):
    pass


class Stream:
    """One adb stream seen from the device. Implements the Connection interface of pipe.py."""

    def __init__(self, transport, local_id, remote_id):
        self.transport = transport
        self.local_id = local_id
        self.remote_id = remote_id
        self.closed = False
        self._incoming = asyncio.Queue()
        self._buffer = bytearray()
        self._eof = False
        self._can_send = asyncio.Event()
        self._can_send.set()
        self._opened = None  # future for device-initiated streams, resolved by the host's OKAY/CLSE
        self._close_callbacks = []

    def on_close(self, callback):
        if self.closed:
            callback()
        else:
            self._close_callbacks.append(callback)

    # -- reading (data the host sent)
    def _feed(self, data):
        self._incoming.put_nowait(data)

    async def read(self, limit=65536):
        if not self._buffer:
            if self._eof:
                return b""
            data = await self._incoming.get()
            if data is None:
                self._eof = True
                return b""
            self._buffer += data
        out = bytes(self._buffer[:limit])
        del self._buffer[:limit]
        return out

    async def readexactly(self, size):
        out = bytearray()
        while len(out) < size:
            chunk = await self.read(size - len(out))
            if not chunk:
                raise asyncio.IncompleteReadError(bytes(out), size)
            out += chunk
        return bytes(out)

    # -- writing (data for the host)
    async def write(self, data):
        view = memoryview(bytes(data))
        while view.nbytes:
            await self._can_send.wait()
            if self.closed:
                raise StreamClosed("stream closed")
            chunk = view[: self.transport.max_payload]
            view = view[len(chunk):]
            self._can_send.clear()
            self.transport.send(A_WRTE, self.local_id, self.remote_id, bytes(chunk))
            await self.transport.drain()

    def _okay(self):
        self._can_send.set()

    def close(self):
        """Closes the stream from the device side (sends CLSE once)."""
        if self.closed:
            return
        self.transport.send(A_CLSE, self.local_id, self.remote_id)
        self._mark_closed()

    def _mark_closed(self):
        if self.closed:
            return
        self.closed = True
        self._incoming.put_nowait(None)
        self._can_send.set()
        self.transport.streams.pop(self.local_id, None)
        for callback in self._close_callbacks:
            try:
                callback()
            except Exception:  # a callback must not break the transport's read loop
                log.exception("stream close callback failed")
        self._close_callbacks.clear()


class Transport:
    """Reads messages from one adb server connection and dispatches them.

    `banner()` gives the CNXN answer at connection time. `open_handler(transport, service)`
    decides about an OPEN: it returns a coroutine function taking the new Stream (the service), or
    None to refuse the OPEN. Callables in `on_close` run once when the transport ends.
    """

    _next_transport_id = 1

    def __init__(self, reader, writer, banner, open_handler):
        self.reader = reader
        self.writer = writer
        self.banner = banner
        self.open_handler = open_handler
        self.streams = {}
        self.max_payload = 4096
        self.version = A_VERSION_MIN
        self.online = False
        self.closed = False
        self.tasks = set()
        self.on_close = []
        self._next_id = 1
        self.id = Transport._next_transport_id
        Transport._next_transport_id += 1

    def send(self, command, arg0, arg1, data=b""):
        if self.closed:
            return
        checksum = command == A_CNXN or self.version < A_VERSION
        self.writer.write(encode_message(command, arg0, arg1, data, checksum))

    async def drain(self):
        if not self.closed:
            try:
                await self.writer.drain()
            except ConnectionError:
                self.close()

    def _allocate_id(self):
        local_id = self._next_id
        self._next_id = self._next_id + 1 if self._next_id < 0x7FFFFFFF else 1
        return local_id

    def spawn(self, coroutine):
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self._task_done)
        return task

    def _task_done(self, task):
        self.tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("service task failed", exc_info=task.exception())

    async def run(self):
        try:
            while True:
                header = await self.reader.readexactly(HEADER.size)
                command, arg0, arg1, length, _check, magic = HEADER.unpack(header)
                if magic != command ^ 0xFFFFFFFF or length > MAX_PAYLOAD:
                    log.warning("bad message header; dropping the transport")
                    break
                data = await self.reader.readexactly(length) if length else b""
                self._handle(command, arg0, arg1, data)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.close()

    async def open_stream(self, service, timeout=10.0):
        """Opens a device-initiated stream (reverse forwarding); None when the host refuses it."""
        if self.closed:
            return None
        stream = Stream(self, self._allocate_id(), 0)
        stream._opened = asyncio.get_running_loop().create_future()
        self.streams[stream.local_id] = stream
        self.send(A_OPEN, stream.local_id, 0, service.encode() + b"\0")
        try:
            accepted = await asyncio.wait_for(stream._opened, timeout)
        except asyncio.TimeoutError:
            accepted = False
        if not accepted:
            stream._mark_closed()
            return None
        return stream

    def _handle(self, command, arg0, arg1, data):
        if command == A_CNXN:
            self.version = min(arg0, A_VERSION) if arg0 >= A_VERSION_MIN else A_VERSION_MIN
            self.max_payload = max(256, min(arg1, MAX_PAYLOAD))
            # A fresh CNXN resets the connection: streams of an earlier session are gone.
            for stream in list(self.streams.values()):
                stream._mark_closed()
            self.online = True
            self.send(A_CNXN, A_VERSION, MAX_PAYLOAD, self.banner().encode())
        elif not self.online:
            return
        elif command == A_OPEN:
            service = data.rstrip(b"\0").decode("utf-8", "replace")
            handler = self.open_handler(self, service)
            if handler is None:
                self.send(A_CLSE, 0, arg0)
                return
            stream = Stream(self, self._allocate_id(), arg0)
            self.streams[stream.local_id] = stream
            self.send(A_OKAY, stream.local_id, arg0)
            task = self.spawn(self._run_service(handler, stream))
            stream.on_close(lambda: task.cancel() if not task.done() else None)
        elif command == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is None:
                return
            if stream._opened is not None and not stream._opened.done():
                stream.remote_id = arg0
                stream._opened.set_result(True)
            else:
                stream._okay()
        elif command == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is None:
                self.send(A_CLSE, 0, arg0)
                return
            stream._feed(data)
            self.send(A_OKAY, stream.local_id, stream.remote_id)
        elif command == A_CLSE:
            stream = self.streams.get(arg1)
            if stream is None:
                return
            if stream._opened is not None and not stream._opened.done():
                stream._opened.set_result(False)
                return
            # Acknowledge the close, as adbd does, then forget the stream.
            self.send(A_CLSE, stream.local_id, stream.remote_id)
            stream._mark_closed()

    async def _run_service(self, handler, stream):
        try:
            await handler(stream)
        except (StreamClosed, BrokenPipeError, ConnectionError, asyncio.IncompleteReadError):
            pass  # the host went away in the middle
        finally:
            if not stream.closed:
                await self.drain()
                stream.close()

    def close(self):
        if self.closed:
            return
        for stream in list(self.streams.values()):
            if stream._opened is not None and not stream._opened.done():
                stream._opened.set_result(False)
            stream._mark_closed()
        self.closed = True
        self.online = False
        for task in list(self.tasks):
            task.cancel()
        try:
            self.writer.close()
        except Exception:  # the socket may already be gone
            pass
        callbacks, self.on_close = self.on_close, []
        for callback in callbacks:
            try:
                callback()
            except Exception:
                log.exception("transport close callback failed")

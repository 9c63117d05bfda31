"""In-process byte pipes: the plumbing between shell commands and between device-side sockets."""

import asyncio
from collections import deque


class Pipe:
    """One-way byte stream with a writer side that never blocks and a reader side that awaits.

    Writing after the reader gave up raises BrokenPipeError, which is how a command upstream of
    `head` or of a closed adb stream learns to stop (the SIGPIPE of a real shell).
    """

    def __init__(self):
        self._chunks = deque()
        self._buffered = bytearray()
        self._eof = False
        self._reader_closed = False
        self._event = asyncio.Event()
        self._queued = 0  # bytes written and not yet read
        self._drained = asyncio.Event()
        self._drained.set()

    @property
    def reader_closed(self):
        return self._reader_closed

    def write(self, data):
        if self._reader_closed:
            raise BrokenPipeError("pipe reader closed")
        if self._eof:
            raise BrokenPipeError("pipe writer already closed")
        if data:
            self._chunks.append(bytes(data))
            self._queued += len(data)
            self._drained.clear()
            self._event.set()

    def close(self):
        """Writer side: no more data (the reader sees end of stream once the queue is drained)."""
        self._eof = True
        self._event.set()

    def close_reader(self):
        """Reader side: stop reading; later writes fail and queued data is dropped."""
        self._reader_closed = True
        self._chunks.clear()
        self._buffered.clear()
        self._queued = 0
        self._drained.set()
        self._event.set()

    @property
    def queued(self):
        """Bytes written that the reader has not taken yet."""
        return self._queued

    async def drained(self):
        """Waits until the reader has taken everything written so far (or stopped reading): the
        writer's back-pressure, since write() itself never blocks."""
        await self._drained.wait()

    def _taken(self, count):
        self._queued -= count
        if self._queued <= 0:
            self._queued = 0
            self._drained.set()

    async def _fill(self):
        while not self._chunks and not self._buffered:
            if self._eof or self._reader_closed:
                return False
            self._event.clear()
            await self._event.wait()
        while self._chunks:
            self._buffered += self._chunks.popleft()
        return True

    async def read(self, limit=65536):
        """Up to `limit` bytes, or b'' at end of stream."""
        if not await self._fill():
            return b""
        data = bytes(self._buffered[:limit])
        del self._buffered[:limit]
        self._taken(len(data))
        return data

    async def readexactly(self, size):
        """Exactly `size` bytes, or fewer when the stream ended first."""
        out = bytearray()
        while len(out) < size:
            chunk = await self.read(size - len(out))
            if not chunk:
                break
            out += chunk
        return bytes(out)

    async def readline(self):
        """One line including its line feed; the last line may lack it; b'' at end of stream."""
        while True:
            index = self._buffered.find(b"\n")
            if index >= 0:
                line = bytes(self._buffered[: index + 1])
                del self._buffered[: index + 1]
                self._taken(len(line))
                return line
            if self._chunks:
                while self._chunks:
                    self._buffered += self._chunks.popleft()
                continue
            if self._eof or self._reader_closed:
                line = bytes(self._buffered)
                self._buffered.clear()
                self._taken(len(line))
                return line
            self._event.clear()
            await self._event.wait()

    async def read_all(self):
        out = bytearray()
        while True:
            chunk = await self.read()
            if not chunk:
                return bytes(out)
            out += chunk


class Connection:
    """One end of a device-side TCP connection: read from `incoming`, write to `outgoing`."""

    def __init__(self, incoming, outgoing):
        self.incoming = incoming
        self.outgoing = outgoing

    async def read(self, limit=65536):
        return await self.incoming.read(limit)

    async def readexactly(self, size):
        return await self.incoming.readexactly(size)

    def write(self, data):
        self.outgoing.write(data)

    async def drain(self):
        """Waits until the peer has read everything written so far."""
        await self.outgoing.drained()

    def close(self):
        """Closes both directions, like closing a socket."""
        self.outgoing.close()
        self.incoming.close_reader()


def connection_pair():
    a_to_b, b_to_a = Pipe(), Pipe()
    return Connection(b_to_a, a_to_b), Connection(a_to_b, b_to_a)

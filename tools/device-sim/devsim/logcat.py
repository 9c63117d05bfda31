"""The device log: a bounded ring of entries and live readers (`logcat` without -d)."""

import asyncio
import time
from collections import deque

LEVELS = "VDIWEF"


class Entry:
    __slots__ = ("time", "pid", "tid", "level", "tag", "message")

    def __init__(self, pid, tid, level, tag, message):
        self.time = time.time()
        self.pid = pid
        self.tid = tid
        self.level = level
        self.tag = tag
        self.message = message

    def format(self, style="threadtime"):
        stamp = time.strftime("%m-%d %H:%M:%S", time.localtime(self.time)) + f".{int(self.time * 1000) % 1000:03d}"
        if style == "brief":
            return f"{self.level}/{self.tag}({self.pid:5d}): {self.message}"
        if style == "tag":
            return f"{self.level}/{self.tag}: {self.message}"
        if style == "raw":
            return self.message
        if style == "time":
            return f"{stamp} {self.level}/{self.tag}({self.pid:5d}): {self.message}"
        return f"{stamp} {self.pid:5d} {self.tid:5d} {self.level} {self.tag:<8}: {self.message}"


class Logcat:
    def __init__(self, capacity=5000):
        self.entries = deque(maxlen=capacity)
        self._readers = set()

    def log(self, tag, message, level="I", pid=1000, tid=None):
        for line in str(message).split("\n"):
            entry = Entry(pid, tid if tid is not None else pid, level, tag, line)
            self.entries.append(entry)
            for queue in list(self._readers):
                queue.put_nowait(entry)

    def clear(self):
        self.entries.clear()

    def subscribe(self):
        queue = asyncio.Queue()
        self._readers.add(queue)
        return queue

    def unsubscribe(self, queue):
        self._readers.discard(queue)

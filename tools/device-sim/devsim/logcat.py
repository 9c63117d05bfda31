"""The device log: a bounded ring of entries and live readers (`logcat` without -d)."""

import asyncio
import time
from collections import deque

LEVELS = "VDIWEF"


class Entry:
    __slots__ = ("time", "pid", "tid", "level", "tag", "message", "raw")

    def __init__(self, pid, tid, level, tag, message):
        self.time = time.time()
        self.pid = pid
        self.tid = tid
        self.level = level
        self.tag = tag
        self.message = message
        self.raw = None  # a line not in any of logcat's forms, written as it is

    def format(self, style="threadtime"):
        if self.raw is not None:
            return self.raw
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


# What the phone's own lines look like: every level in turn, tags with spaces and colons, and
# now and then a line that is not in the threadtime form at all.
_GENERATED = [
    ("V", "Choreographer", "Skipped 1 frames"),
    ("D", "ConnectivityService", "requestNetwork for uid/pid:1000/1022"),
    ("I", "ActivityManager", "Process com.example.app (pid 4242) has died"),
    ("W", "System.err", "java.io.IOException: read failed"),
    ("E", "AndroidRuntime", "FATAL EXCEPTION: main"),
    ("F", "libc", "Fatal signal 6 (SIGABRT), code -6"),
    ("I", "tag with spaces", "a message: with a colon"),
]
_ODD = "--------- beginning of main"


class Logcat:
    def __init__(self, capacity=5000):
        self.entries = deque(maxlen=capacity)
        self._readers = set()
        self.sessions = 0      # live `logcat` commands started so far
        self.generated = 0     # lines the phone added by itself (knob logcat_rate)
        self._rate_task = None
        self._rate = 0.0

    def reader_count(self):
        return len(self._readers)

    def set_rate(self, rate):
        self._rate = max(0.0, rate)
        if self._rate and self._rate_task is None:
            self._rate_task = asyncio.get_running_loop().create_task(self._generate())

    async def _generate(self):
        started = time.monotonic()
        made = 0
        try:
            while self._rate:
                # As many lines as the rate owes by now, in batches of up to 1 ms of time.
                due = int((time.monotonic() - started) * self._rate) - made
                for _ in range(max(0, due)):
                    n = self.generated
                    self.generated += 1
                    if n % 50 == 49:
                        self._odd_line(_ODD)
                    else:
                        level, tag, message = _GENERATED[n % len(_GENERATED)]
                        self.log(tag, f"{message} #{n}", level=level, pid=1000 + n % 7, tid=2000 + n % 11)
                    made += 1
                await asyncio.sleep(0.001 if self._rate > 500 else 1.0 / self._rate)
        finally:
            self._rate_task = None

    def _odd_line(self, text):
        entry = Entry(0, 0, "I", "", text)
        entry.raw = text
        self.entries.append(entry)
        for queue in list(self._readers):
            queue.put_nowait(entry)

    def log(self, tag, message, level="I", pid=1000, tid=None):
        for line in str(message).split("\n"):
            entry = Entry(pid, tid if tid is not None else pid, level, tag, line)
            self.entries.append(entry)
            for queue in list(self._readers):
                queue.put_nowait(entry)

    def clear(self):
        self.entries.clear()

    def subscribe(self):
        self.sessions += 1
        queue = asyncio.Queue()
        self._readers.add(queue)
        return queue

    def unsubscribe(self, queue):
        self._readers.discard(queue)

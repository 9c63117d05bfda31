#!/usr/bin/python3
"""The timed part of bench/log_growth.sh: Telvane.log's growth with phones under automation."""

import argparse
import collections
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation_driver import Bench  # noqa: E402


def kind(line):
    """The line's text with its time, numbers and serials blanked, so that lines of one kind meet."""
    text = line.split(" - ", 1)[-1] if " - " in line else line
    text = re.sub(r"127\.0\.0\.1:\d+", "<serial>", text)
    return re.sub(r"\d+", "N", text)[:110]


def main():
    parser = argparse.ArgumentParser()
    for name in ("gateway", "control", "phones", "settle", "window"):
        parser.add_argument(f"--{name}", type=int, required=True)
    parser.add_argument("--command-delay", type=float, default=0.05)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    options.many = options.phones
    bench = Bench(options)

    serials = bench.add_phones(options.phones)
    before_start = os.path.getsize(options.log)
    took, _, _ = bench.act_and_wait(serials, "start", "on")
    time.sleep(options.settle)
    started = os.path.getsize(options.log) - before_start
    print(f"{len(serials)} phones on after {took:.1f} s; their starts (and {options.settle} s after) wrote "
          f"{started / len(serials) / 1024:.1f} KiB per phone")
    start_size, start = os.path.getsize(options.log), time.monotonic()
    time.sleep(options.window)
    elapsed = time.monotonic() - start
    with open(options.log, "rb") as log:
        log.seek(start_size)
        written = log.read()
    statuses = bench.statuses()
    off = [serial for serial in serials if statuses.get(serial) != "on"]

    per_hour = len(written) / elapsed * 3600 / len(serials)
    lines = written.decode("utf-8", "replace").splitlines()
    print(f"Telvane.log grew {len(written)} bytes ({len(lines)} lines) in {elapsed:.0f} s with "
          f"{len(serials)} phones on: {per_hour / 1024:.2f} KiB per phone per hour")
    for text, count in collections.Counter(kind(line) for line in lines).most_common(8):
        print(f"  {count:6d}  {text}")
    print(f"phones not on at the end: {len(off)}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Plays Android phones that the real adb server can list and drive (see README.md).

Prints one JSON line to standard output once every device listens (and, with --connect or
--emulator, is registered and listed by the adb server in state `device`): {"control_port": N, "mode": ..., "devices": [{"name", "serial", "port", ...}]}
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devsim.control import ControlServer  # noqa: E402
from devsim.device import DEFAULT_KNOBS  # noqa: E402
from devsim.services import FEATURES  # noqa: E402
from devsim.simulator import Simulator  # noqa: E402
from devsim.tasks import spawn  # noqa: E402


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Simulated Android devices for the adb server.")
    parser.add_argument("--devices", type=int, default=1, help="number of devices to start with (default 1)")
    parser.add_argument("--control-port", type=int, default=0, help="loopback port of the control interface "
                        "(default: a free port, printed at start)")
    parser.add_argument("--adb-server-port", type=int, default=None,
                        help="port of the adb server used for --connect/--emulator registration")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--connect", action="store_true",
                      help="register each device with `adb connect 127.0.0.1:<port>` (serial 127.0.0.1:<port>)")
    mode.add_argument("--emulator", action="store_true",
                      help="play emulators (serial emulator-<port-1>), registered through host:emulator:<port>")
    parser.add_argument("--base-port", type=int, default=0,
                        help="adb port of the first device (then +2 each); default: free ports. "
                        "5555 makes an adb server started later find emulators by itself")
    parser.add_argument("--reconnect", type=float, default=0, metavar="S",
                        help="every S seconds, register again the devices the adb server no longer lists "
                        "(after a restart of the server); default: never")
    parser.add_argument("--reboot-delay", type=float, default=1.0, help="seconds a rebooting device is away")
    parser.add_argument("--boot-time", type=float, default=0.0,
                        help="seconds after coming back during which sys.boot_completed is still empty")
    parser.add_argument("--prop", action="append", default=[], metavar="KEY=VALUE",
                        help="system property for every device (repeatable)")
    parser.add_argument("--knob", action="append", default=[], metavar="NAME=JSON",
                        help=f"behaviour switch for every device (repeatable): {', '.join(DEFAULT_KNOBS)}")
    parser.add_argument("--package", action="append", default=[], help="third-party package preinstalled")
    parser.add_argument("--features", default=FEATURES, help="feature list of the CNXN banner")
    parser.add_argument("--ready-file", default=None, help="also write the start-up JSON to this file")
    parser.add_argument("--verbose", action="store_true")
    return parser.parse_args(argv)


def _pairs(items, parse_value):
    result = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep:
            raise SystemExit(f"expected KEY=VALUE, got {item!r}")
        result[key] = parse_value(value)
    return result


def _json_or_text(value):
    try:
        return json.loads(value)
    except json.JSONDecodeError:
        return value


async def main(argv):
    options = parse_arguments(argv)
    logging.basicConfig(level=logging.DEBUG if options.verbose else logging.WARNING, stream=sys.stderr,
                        format="%(asctime)s device-sim %(levelname)s %(name)s: %(message)s")
    knobs = _pairs(options.knob, _json_or_text)
    unknown = set(knobs) - set(DEFAULT_KNOBS)
    if unknown:
        raise SystemExit(f"unknown knobs: {sorted(unknown)}")
    mode = "connect" if options.connect else "emulator" if options.emulator else "none"
    adb_server_port = options.adb_server_port
    if adb_server_port is None and mode != "none":
        adb_server_port = int(os.environ.get("ANDROID_ADB_SERVER_PORT", "5037"))
    simulator = Simulator(mode, adb_server_port, options.base_port, options.reboot_delay, options.boot_time,
                          options.features)
    stop = asyncio.Event()
    control = ControlServer(simulator, stop.set)
    await control.start(options.control_port)
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)
    created = await simulator.add_devices(options.devices, _pairs(options.prop, str), knobs, options.package)
    # Ready means usable: every phone is a `device` on the adb server, not just registered.
    await simulator.wait_until_ready(created)
    ready = json.dumps({"control_port": control.port, "adb_server_port": adb_server_port, "mode": mode,
                        "devices": [sim.summary() for sim in simulator.devices.values()]})
    if options.ready_file:
        with open(options.ready_file + ".tmp", "w") as handle:
            handle.write(ready + "\n")
        os.replace(options.ready_file + ".tmp", options.ready_file)
    print(ready, flush=True)
    keeper = None
    if options.reconnect > 0 and mode != "none":
        keeper = spawn(simulator.keep_registered(options.reconnect), "re-registration")
    await stop.wait()
    if keeper is not None:
        keeper.cancel()
    await control.close()
    await simulator.shutdown()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass

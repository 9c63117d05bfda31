"""`cmd`, wm, svc, the network tools and logcat."""

import re

from .commands_activity import activity_command
from .commands_basic import split_options
from .commands_packages import appops_command, ime_command, package_command, settings_command
from .logcat import LEVELS
from .shell import command


# ---------------------------------------------------------------------- services through cmd
@command("cmd")
async def _cmd(ctx):
    args = ctx.args[1:]
    if not args:
        ctx.err("cmd: No service specified; use -l to list all services\n")
        return 20
    if args[0] == "-l":
        ctx.out("Currently running services:\n" + "".join(f"  {name}\n" for name in sorted(CMD_SERVICES)))
        return 0
    handler = CMD_SERVICES.get(args[0])
    if handler is None:
        ctx.err(f"cmd: Can't find service: {args[0]}\n")
        return 20
    return await handler(ctx, args[1:])


async def wifi_command(ctx, args):
    if args[:1] == ["status"]:
        device = ctx.device
        ctx.out(f"Wifi is {'enabled' if device.wifi_on else 'disabled'}\n")
        ctx.out(f"Wifi is connected to \"{device.wifi_ssid}\"\n" if device.wifi_on else "Wifi is not connected\n")
        return 0
    if args[:1] == ["set-wifi-enabled"] and len(args) > 1:
        ctx.device.set_wifi(args[1] == "enabled")
        return 0
    ctx.err(f"Unknown command: {args[0] if args else ''}\n")
    return 255


async def window_command(ctx, args):
    props = ctx.device.props
    if args[:1] == ["size"]:
        ctx.out("Physical size: 1080x1920\n")
    elif args[:1] == ["density"]:
        ctx.out(f"Physical density: {props.get('ro.sf.lcd_density', '420')}\n")
    else:
        ctx.err(f"Unknown command: {args[0] if args else ''}\n")
        return 255
    return 0


CMD_SERVICES = {"package": package_command, "appops": appops_command, "settings": settings_command,
                "input_method": ime_command, "activity": activity_command, "wifi": wifi_command,
                "window": window_command}


@command("wm")
async def _wm(ctx):
    return await window_command(ctx, ctx.args[1:])


@command("svc")
async def _svc(ctx):
    args = ctx.args[1:]
    if len(args) >= 2 and args[0] == "wifi" and args[1] in ("enable", "disable"):
        ctx.device.set_wifi(args[1] == "enable")
        return 0
    if args and args[0] in ("data", "power", "usb", "nfc", "bluetooth", "wifi"):
        return 0
    ctx.err("Available commands:\n    help\n    power\n    data\n    wifi\n    usb\n    nfc\n    bluetooth\n")
    return 1


# ---------------------------------------------------------------------- network
def _wlan_address(device):
    return f"192.168.1.{100 + device.index % 150}"


@command("df")
async def _df(ctx):
    """toybox df, for /data only (the shell user may read its figures on a real phone too)."""
    operands = [a for a in ctx.args[1:] if not a.startswith("-")] or ["/data"]
    total = 115249236
    rows = []
    for operand in operands:
        if operand not in ("/data", "/data/"):
            ctx.err(f"df: {operand}: No such file or directory\n")
            return 1
        free = min(ctx.device.data_free_kb, total)
        rows.append(f"/dev/block/dm-5 {total} {total - free} {free} {(total - free) * 100 // total}% /data\n")
    ctx.out("Filesystem      1K-blocks    Used Available Use% Mounted on\n" + "".join(rows))
    return 0


@command("ip")
async def _ip(ctx):
    device = ctx.device
    args = [a for a in ctx.args[1:] if a not in ("-f", "inet", "-4", "-o")]
    if args[:1] in (["route"], ["r"]):
        if device.wifi_on:
            ctx.out(f"192.168.1.0/24 dev wlan0 proto kernel scope link src {_wlan_address(device)}\n")
        return 0
    if args[:1] in (["addr"], ["address"], ["a"]):
        wanted = args[-1] if len(args) > 2 and args[1] == "show" else None
        if wanted not in (None, "lo", "wlan0"):
            ctx.err(f'Device "{wanted}" does not exist.\n')
            return 1
        if wanted in (None, "lo"):
            ctx.out("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
                    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
                    "    inet 127.0.0.1/8 scope host lo\n       valid_lft forever preferred_lft forever\n")
        if wanted in (None, "wlan0"):
            up = device.wifi_on
            ctx.out(f"30: wlan0: <BROADCAST,MULTICAST{',UP,LOWER_UP' if up else ''}> mtu 1500 qdisc mq state "
                    f"{'UP' if up else 'DOWN'} group default qlen 3000\n"
                    f"    link/ether 02:00:00:{device.index // 256 % 256:02x}:{device.index % 256:02x}:66 "
                    f"brd ff:ff:ff:ff:ff:ff\n")
            if up:
                ctx.out(f"    inet {_wlan_address(device)}/24 brd 192.168.1.255 scope global wlan0\n"
                        "       valid_lft forever preferred_lft forever\n")
        return 0
    ctx.err('Object "' + (args[0] if args else "") + '" is unknown, try "ip help".\n')
    return 1


@command("ifconfig")
async def _ifconfig(ctx):
    device = ctx.device
    wanted = ctx.args[1] if len(ctx.args) > 1 else None
    if wanted in (None, "wlan0"):
        if device.wifi_on:
            ctx.out(f"wlan0     Link encap:Ethernet  HWaddr 02:00:00:44:55:66\n          inet addr:"
                    f"{_wlan_address(device)}  Bcast:192.168.1.255  Mask:255.255.255.0\n"
                    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n")
        elif wanted:
            ctx.out("wlan0     Link encap:Ethernet  HWaddr 02:00:00:44:55:66\n"
                    "          BROADCAST MULTICAST  MTU:1500  Metric:1\n\n")
    if wanted in (None, "lo"):
        ctx.out("lo        Link encap:Local Loopback\n          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n\n")
    return 0


@command("netcfg")
async def _netcfg(ctx):
    device = ctx.device
    ctx.out("lo       UP                                   127.0.0.1/8   0x00000049 00:00:00:00:00:00\n")
    if device.wifi_on:
        ctx.out(f"wlan0    UP                               {_wlan_address(device)}/24  0x00001043 02:00:00:44:55:66\n")
    else:
        ctx.out("wlan0    DOWN                                   0.0.0.0/0   0x00001002 02:00:00:44:55:66\n")


# ---------------------------------------------------------------------- device log
def _logcat_filter(specs, silent):
    levels = {}
    default = "S" if silent else "V"
    for spec in specs:
        tag, _, level = spec.partition(":")
        level = (level or "V").upper()[:1]
        if tag == "*":
            default = level
        else:
            levels[tag] = level
    order = LEVELS + "S"

    def accepts(entry):
        minimum = levels.get(entry.tag, default)
        return minimum != "S" and order.index(entry.level) >= order.index(minimum)
    return accepts


@command("logcat")
async def _logcat(ctx):
    args = ctx.args[1:]
    flags, values, operands = split_options(args, "vbtTefrnsmG")
    # -s takes no value; operands after it are filter specs.
    silent = "s" in flags or "s" in values
    if values.get("s"):
        operands.insert(0, values["s"])
    device = ctx.device
    if "c" in flags:
        device.logcat.clear()
        return 0
    style = values.get("v", "threadtime")
    accepts = _logcat_filter(operands, silent)
    pattern = re.compile(values["e"]) if "e" in values else None

    def emit(entry):
        if accepts(entry) and (pattern is None or pattern.search(entry.message)):
            ctx.out(entry.format(style) + "\n")
    backlog = list(device.logcat.entries)
    count = values.get("t") or values.get("T")
    if count and count.isdigit():
        backlog = backlog[-int(count):]
    queue = device.logcat.subscribe() if "d" not in flags and "t" not in values else None
    try:
        for entry in backlog:
            emit(entry)
        if queue is None:
            return 0
        while True:
            emit(await queue.get())
    finally:
        if queue is not None:
            device.logcat.unsubscribe(queue)

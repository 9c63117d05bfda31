"""Activity manager, monkey, input, process and reboot commands."""

import asyncio
import re

from .commands_basic import split_options
from .commands_packages import strip_user
from .device import LAUNCHER, component_short, parse_component
from .shell import command


# ---------------------------------------------------------------------- activity manager
def _intent_text(action=None, categories=(), data=None, component=None, flags=None):
    parts = []
    if action:
        parts.append(f"act={action}")
    if categories:
        parts.append("cat=[" + ",".join(categories) + "]")
    if data:
        parts.append(f"dat={data}")
    if flags:
        parts.append(f"flg={flags}")
    if component:
        parts.append(f"cmp={component_short(*component)}")
    return "Intent { " + " ".join(parts) + " }"


def _parse_intent(args):
    intent = {"action": None, "categories": [], "data": None, "component": None, "flags": None, "wait": False,
              "stop": False, "package": None}
    index = 0
    with_two = ("--es", "--ei", "--ez", "--el", "--ef", "--eu", "--ecn", "--eia", "--ela", "--efa", "--esa")
    while index < len(args):
        arg = args[index]
        value = args[index + 1] if index + 1 < len(args) else None
        if arg == "-n" and value:
            intent["component"] = parse_component(value)
            if intent["component"] is None:
                intent["bad_component"] = value
            index += 2
        elif arg == "-a" and value:
            intent["action"] = value
            index += 2
        elif arg == "-c" and value:
            intent["categories"].append(value)
            index += 2
        elif arg == "-d" and value:
            intent["data"] = value
            index += 2
        elif arg == "-f" and value:
            intent["flags"] = value
            index += 2
        elif arg in ("-t", "-p", "--user", "--display", "--windowingMode", "--activityType", "--esn") and value:
            if arg == "-p":
                intent["package"] = value
            index += 2
        elif arg in with_two:
            index += 3
        elif arg == "-W":
            intent["wait"] = True
            index += 1
        elif arg == "-S":
            intent["stop"] = True
            index += 1
        elif arg.startswith("-"):
            index += 1
        else:
            if intent["component"] is None and "/" in arg:
                intent["component"] = parse_component(arg)
            index += 1
    return intent


async def activity_command(ctx, args):
    device = ctx.device
    args = strip_user(args)
    if not args:
        ctx.out("Activity manager (activity) commands:\n  help\n      Print this help text.\n")
        return 0
    sub, rest = args[0], args[1:]
    if sub in ("start", "start-activity"):
        intent = _parse_intent(rest)
        if "bad_component" in intent:
            ctx.err(f"Exception occurred while executing:\njava.lang.IllegalArgumentException: Bad component name: "
                    f"{intent['bad_component']}\n")
            return 255
        component = intent["component"]
        if component is None and "android.intent.category.HOME" in intent["categories"]:
            component = LAUNCHER
        text = _intent_text(intent["action"], intent["categories"], intent["data"], component, intent["flags"])
        ctx.out(f"Starting: {text}\n")
        if component is None:
            ctx.err(f"Error: Activity not started, unable to resolve {text}\n")
            return 255
        if intent["stop"]:
            device.force_stop(component[0])
        result = device.start_activity(*component)
        if result == "missing":
            ctx.err(f"Error type 3\nError: Activity class {{{component[0]}/{component[1]}}} does not exist.\n")
            return 255
        if result == "brought-to-front":
            ctx.err("Warning: Activity not started, its current task has been brought to the front\n")
        if intent["wait"]:
            ctx.out(f"Status: ok\nLaunchState: {'HOT' if result else 'COLD'}\nActivity: "
                    f"{component_short(*component)}\nTotalTime: 312\nWaitTime: 320\nComplete\n")
        return 0
    if sub == "force-stop":
        for name in rest:
            device.force_stop(name)
        return 0
    if sub == "kill":
        for name in rest:
            if name in device.app_pids and device.top_activity()[0] != name:
                device.force_stop(name, "kill")
        return 0
    if sub == "kill-all":
        return 0
    if sub == "broadcast":
        intent = _parse_intent(rest)
        text = _intent_text(intent["action"], intent["categories"], intent["data"], intent["component"], "0x400000")
        ctx.out(f"Broadcasting: {text}\n"
                "Broadcast completed: result=0\n")
        return 0
    if sub in ("startservice", "start-service", "start-foreground-service"):
        intent = _parse_intent(rest)
        text = _intent_text(intent["action"], intent["categories"], intent["data"], intent["component"])
        ctx.out(f"Starting service: {text}\n")
        return 0
    if sub == "get-current-user":
        ctx.out("0\n")
        return 0
    ctx.err(f"Unknown command: {sub}\n")
    return 255


@command("am")
async def _am(ctx):
    return await activity_command(ctx, ctx.args[1:])


@command("monkey")
async def _monkey(ctx):
    args = ctx.args[1:]
    for arg in args:
        ctx.out(f"  bash arg: {arg}\n")
    package_name = args[args.index("-p") + 1] if "-p" in args and args.index("-p") + 1 < len(args) else None
    package = ctx.device.packages.get(package_name) if package_name else None
    if package is None or not package.launcher:
        ctx.out("** No activities found to run, monkey aborted.\n")
        return 252
    ctx.device.start_activity(package.name, package.launcher)
    ctx.out("Events injected: 1\n## Network stats: elapsed time=16ms (0ms mobile, 0ms wifi, 16ms not connected)\n")
    return 0


# ---------------------------------------------------------------------- input
KEY_NAMES = {
    "HOME": 3, "BACK": 4, "CALL": 5, "ENDCALL": 6, "DPAD_UP": 19, "DPAD_DOWN": 20, "DPAD_LEFT": 21,
    "DPAD_RIGHT": 22, "DPAD_CENTER": 23, "VOLUME_UP": 24, "VOLUME_DOWN": 25, "POWER": 26, "CAMERA": 27,
    "TAB": 61, "SPACE": 62, "ENTER": 66, "DEL": 67, "MENU": 82, "NOTIFICATION": 83, "SEARCH": 84,
    "BUTTON_START": 108, "ESCAPE": 111, "APP_SWITCH": 187, "SLEEP": 223, "WAKEUP": 224,
}
INPUT_USAGE = ("Usage: input [<source>] <command> [<arg>...]\n\nThe commands and default sources are:\n"
               "      text <string> (Default: touchscreen)\n      keyevent [--longpress] <key code number or name> ..."
               " (Default: keyboard)\n      tap <x> <y> (Default: touchscreen)\n")


def _key_code(text):
    if text.isdigit():
        return int(text)
    name = text.upper()
    if name.startswith("KEYCODE_"):
        name = name[len("KEYCODE_"):]
    return KEY_NAMES.get(name, 0)


@command("input")
async def _input(ctx):
    args = ctx.args[1:]
    if args and args[0] in ("keyboard", "touchscreen", "mouse", "dpad", "gamepad", "trackball", "stylus"):
        args = args[1:]
    if not args:
        ctx.err(INPUT_USAGE)
        return 1
    sub, rest = args[0], args[1:]
    if sub == "keyevent":
        codes = [a for a in rest if not a.startswith("--")]
        if not codes:
            ctx.err(INPUT_USAGE)
            return 1
        for code in codes:
            ctx.device.record_input({"keyevent": _key_code(code)})
            ctx.device.key_event(_key_code(code))
        return 0
    if sub == "text":
        if len(rest) != 1:
            ctx.err(INPUT_USAGE)
            return 1
        # As Android's input does: "%s" stands for a space.
        ctx.device.record_input({"text": rest[0].replace("%s", " ")})
        return 0
    if sub in ("tap", "swipe", "draganddrop", "press", "roll", "motionevent"):
        return 0
    ctx.err(f"Error: Unknown command: {sub}\n{INPUT_USAGE}")
    return 1


@command("screencap")
async def _screencap(ctx):
    args = ctx.args[1:]
    if args != ["-p"]:
        ctx.err("usage: screencap [-p] (only -p, a PNG on the standard output, is simulated)\n")
        return 1
    ctx.out(ctx.device.screenshot_png())
    return 0


# ---------------------------------------------------------------------- processes
def _format_ps(device, rows):
    lines = []
    if device.sdk >= 26:
        lines.append(f"{'USER':<12}{'PID':>6}{'PPID':>6}{'VSZ':>9}{'RSS':>7} {'WCHAN':<16}{'ADDR':>5} S NAME")
        for user, pid, ppid, name in rows:
            lines.append(f"{user:<12}{pid:>6}{ppid:>6}{1234567:>9}{45678:>7} {'0':<16}{'0':>5} S {name}")
    else:
        lines.append("USER      PID   PPID  VSIZE  RSS   WCHAN              PC  NAME")
        for user, pid, ppid, name in rows:
            lines.append(f"{user:<9} {pid:<5} {ppid:<5} {1234567:<6} {45678:<5} SyS_epoll_ 0000000000 S {name}")
    return "\n".join(lines) + "\n"


@command("ps")
async def _ps(ctx):
    flags, values, operands = split_options(ctx.args[1:], "opPgGuUkt")
    device = ctx.device
    if {"A", "e"} & flags or device.ps_lists_all():
        rows = device.process_list()
    else:
        shell_pid = device.shell_pid()
        rows = [("shell", shell_pid, 701, "sh"), ("shell", shell_pid + 7, shell_pid, "ps")]
    if "p" in values:
        wanted = {int(p) for p in re.split(r"[,\s]+", values["p"]) if p.isdigit()}
        rows = [row for row in rows if row[1] in wanted]
    if operands and device.sdk < 26:  # toolbox ps filters by name
        rows = [row for row in rows if any(o in row[3] for o in operands)]
    ctx.out(_format_ps(device, rows))


@command("pidof")
async def _pidof(ctx):
    names = [a for a in ctx.args[1:] if not a.startswith("-")]
    pids = [str(pid) for _user, pid, _ppid, name in ctx.device.process_list() if name in names]
    if not pids:
        return 1
    ctx.out(" ".join(pids) + "\n")


@command("kill")
async def _kill(ctx):
    status = 0
    for arg in ctx.args[1:]:
        if arg.startswith("-"):
            continue
        if not arg.isdigit():
            ctx.err(f"kill: Not a number '{arg}'\n")
            status = 1
            continue
        pid = int(arg)
        known = any(row[1] == pid for row in ctx.device.process_list())
        ctx.err(f"kill: pid {pid}: {'Operation not permitted' if known else 'No such process'}\n")
        status = 1
    return status


@command("reboot")
async def _reboot(ctx):
    flags, _, operands = split_options(ctx.args[1:])
    action = "poweroff" if "p" in flags else (operands[0] if operands else "reboot")
    asyncio.get_running_loop().call_later(0.05, ctx.device.request_power, action)
    await asyncio.sleep(10)  # the connection goes away before this returns
    return 0

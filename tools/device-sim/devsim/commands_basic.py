"""Shell built-ins and the toybox file and text tools, with toybox's messages."""

import asyncio
import hashlib
import posixpath
import re
import stat
import time

from . import vfs as vfs_module
from .shell import COMMANDS, SHELL_NAME, Context, Session, ShellExit, command


def split_options(args, with_value=""):
    """Toybox-style option parsing: returns (set of flags, {flag: value}, operands)."""
    flags, values, operands = set(), {}, []
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            operands.extend(args[index + 1:])
            break
        if arg.startswith("-") and len(arg) > 1 and not arg[1].isdigit():
            position = 1
            while position < len(arg):
                flag = arg[position]
                if flag in with_value:
                    value = arg[position + 1:]
                    if not value and index + 1 < len(args):
                        index += 1
                        value = args[index]
                    values[flag] = value
                    break
                flags.add(flag)
                position += 1
        else:
            operands.append(arg)
        index += 1
    return flags, values, operands


# ---------------------------------------------------------------------- shell built-ins
@command(":", "true")
async def _true(ctx):
    return 0


@command("false")
async def _false(ctx):
    return 1


@command("exit")
async def _exit(ctx):
    raise ShellExit(int(ctx.args[1]) if len(ctx.args) > 1 and ctx.args[1].isdigit() else ctx.session.status)


@command("cd")
async def _cd(ctx):
    target = ctx.path(ctx.args[1] if len(ctx.args) > 1 else "/")
    node = ctx.device.vfs.lookup(target)
    if node is None or not node.is_dir:
        ctx.err(f"{SHELL_NAME}: cd: {target}: {'Not a directory' if node else 'No such file or directory'}\n")
        return 2
    ctx.session.cwd = target
    return 0


@command("pwd")
async def _pwd(ctx):
    ctx.out(ctx.session.cwd + "\n")


@command("export")
async def _export(ctx):
    for arg in ctx.args[1:]:
        name, sep, value = arg.partition("=")
        if sep:
            ctx.session.env[name] = value


@command("echo")
async def _echo(ctx):
    args = ctx.args[1:]
    newline, escapes = True, False
    while args and args[0] in ("-n", "-e", "-ne", "-en", "-E"):
        newline = newline and "n" not in args[0]
        escapes = escapes or "e" in args[0]
        args = args[1:]
    text = " ".join(args)
    if escapes:
        text = text.replace("\\n", "\n").replace("\\t", "\t").replace("\\\\", "\\")
    ctx.out(text + ("\n" if newline else ""))


@command("exec")
async def _exec(ctx):
    if len(ctx.args) < 2:
        return 0
    inner = Context(ctx.session, ctx.args[1:], ctx.stdin, ctx.stdout, ctx.stderr, ctx.env)
    raise ShellExit(await ctx.session.execute(inner))


@command("sh", "mksh")
async def _sh(ctx):
    flags, values, operands = split_options(ctx.args[1:], "c")
    session = Session(ctx.device, dict(ctx.session.env))
    session.cwd = ctx.session.cwd
    if "c" in values:
        script = values["c"]
    elif operands:
        script = ctx.device.vfs.read(ctx.path(operands[0])).decode("utf-8", "replace")
    else:
        script = (await ctx.stdin.read_all()).decode("utf-8", "replace")
    return await session.run(script, ctx.stdin, ctx.stdout, ctx.stderr)


@command("sleep")
async def _sleep(ctx):
    try:
        await asyncio.sleep(float(ctx.args[1]) if len(ctx.args) > 1 else 0)
    except ValueError:
        ctx.err(f"sleep: Not a number '{ctx.args[1]}'\n")
        return 1


@command("test", "[")
async def _test(ctx):
    args = ctx.args[1:]
    if ctx.name == "[":
        if not args or args[-1] != "]":
            ctx.err("[: missing ]\n")
            return 2
        args = args[:-1]
    negate = bool(args) and args[0] == "!"
    if negate:
        args = args[1:]
    result = False
    if len(args) == 1:
        result = bool(args[0])
    elif len(args) == 2:
        op, operand = args
        node = ctx.device.vfs.lookup(ctx.path(operand)) if op in ("-e", "-f", "-d", "-s", "-r", "-w") else None
        result = {"-z": not operand, "-n": bool(operand), "-e": node is not None,
                  "-f": node is not None and not node.is_dir, "-d": node is not None and node.is_dir,
                  "-s": node is not None and node.size > 0, "-r": node is not None,
                  "-w": node is not None}.get(op, False)
    elif len(args) == 3:
        left, op, right = args
        if op in ("=", "=="):
            result = left == right
        elif op == "!=":
            result = left != right
        elif op in ("-eq", "-ne", "-lt", "-le", "-gt", "-ge"):
            try:
                a, b = int(left), int(right)
            except ValueError:
                ctx.err(f"{ctx.name}: bad number\n")
                return 2
            result = {"-eq": a == b, "-ne": a != b, "-lt": a < b, "-le": a <= b, "-gt": a > b, "-ge": a >= b}[op]
    return 0 if result != negate else 1


@command("which")
async def _which(ctx):
    status = 0
    for name in ctx.args[1:]:
        if name in COMMANDS:
            ctx.out(f"/system/bin/{name}\n")
        else:
            status = 1
    return status


@command("id")
async def _id(ctx):
    ctx.out("uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),1011(adb),1015(sdcard_rw),"
            "1028(sdcard_r),3001(net_bt_admin),3002(net_bt),3003(inet),3006(net_bw_stats),3009(readproc),"
            "3011(uhid) context=u:r:shell:s0\n")


@command("whoami")
async def _whoami(ctx):
    ctx.out("shell\n")


@command("uname")
async def _uname(ctx):
    flags, _, _ = split_options(ctx.args[1:])
    release = "4.14.186-sim"
    machine = "aarch64" if ctx.device.props.get("ro.product.cpu.abi", "").startswith("arm64") else "x86_64"
    if "a" in flags:
        ctx.out(f"Linux localhost {release} #1 SMP PREEMPT Mon Jun 1 00:00:00 UTC 2020 {machine}\n")
    elif "r" in flags:
        ctx.out(release + "\n")
    elif "m" in flags:
        ctx.out(machine + "\n")
    else:
        ctx.out("Linux\n")


@command("date")
async def _date(ctx):
    formats = [a for a in ctx.args[1:] if a.startswith("+")]
    ctx.out(time.strftime(formats[0][1:] if formats else "%a %b %d %H:%M:%S UTC %Y", time.gmtime()) + "\n")


@command("sync")
async def _sync(ctx):
    return 0


# ---------------------------------------------------------------------- properties
@command("getprop")
async def _getprop(ctx):
    operands = [a for a in ctx.args[1:] if not a.startswith("-")]
    props = ctx.device.props
    if not operands:
        for key in sorted(props):
            ctx.out(f"[{key}]: [{props[key]}]\n")
        return 0
    value = props.get(operands[0], "")
    if not value and len(operands) > 1:
        value = operands[1]
    ctx.out(value + "\n")


@command("setprop")
async def _setprop(ctx):
    if len(ctx.args) != 3:
        ctx.err("usage: setprop NAME VALUE\n")
        return 1
    name, value = ctx.args[1], ctx.args[2]
    if name.startswith("ro.") and name in ctx.device.props:
        ctx.err(f"Failed to set property '{name}' to '{value}'.\nSee dmesg for error reason.\n")
        return 1
    ctx.device.props[name] = value


# ---------------------------------------------------------------------- files
def _mode_string(node):
    mode = node.full_mode
    kind = "d" if stat.S_ISDIR(mode) else "-"
    bits = "".join(ch if mode & (1 << (8 - i)) else "-" for i, ch in enumerate("rwxrwxrwx"))
    return kind + bits


def _long_line(node, name):
    stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(node.mtime))
    owner = node.owner
    return f"{_mode_string(node)} {2 if node.is_dir else 1} {owner:<6} {owner:<6} {node.size:>8} {stamp} {name}\n"


@command("ls")
async def _ls(ctx):
    flags, _, operands = split_options(ctx.args[1:])
    operands = operands or ["."]
    status = 0
    files, folders = [], []
    for operand in operands:
        path = ctx.path(operand)
        try:
            node = ctx.device.vfs.lookup(path)
        except vfs_module.FsError:
            node = None
        if node is None:
            ctx.err(f"ls: {operand}: No such file or directory\n")
            status = 1
        elif node.is_dir and "d" not in flags:
            folders.append((operand, path))
        else:
            files.append((operand, node))
    for operand, node in files:
        ctx.out(_long_line(node, operand) if "l" in flags else operand + "\n")
    for index, (operand, path) in enumerate(folders):
        try:
            entries = ctx.device.vfs.listdir(path)
        except vfs_module.FsError as error:
            ctx.err(f"ls: {operand}: {error.message}\n")
            status = 1
            continue
        if len(operands) > 1:
            ctx.out(("\n" if index or files else "") + f"{operand}:\n")
        if "l" in flags:
            ctx.out(f"total {sum(max(1, n.size // 1024) for _, n in entries)}\n")
        for name, node in entries:
            if name.startswith(".") and not ({"a", "A"} & flags):
                continue
            ctx.out(_long_line(node, name) if "l" in flags else name + "\n")
    return status


@command("cat")
async def _cat(ctx):
    _, _, operands = split_options(ctx.args[1:])
    status = 0
    if not operands or operands == ["-"]:
        while True:
            data = await ctx.stdin.read()
            if not data:
                break
            ctx.out(data)
        return 0
    for operand in operands:
        if ctx.path(operand) == "/proc/uptime":
            ctx.out(ctx.device.uptime_text())
            continue
        try:
            ctx.out(ctx.device.vfs.read(ctx.path(operand)))
        except vfs_module.FsError as error:
            ctx.err(f"cat: {operand}: {error.message}\n")
            status = 1
    return status


@command("rm")
async def _rm(ctx):
    flags, _, operands = split_options(ctx.args[1:])
    status = 0
    if not operands and "f" not in flags:
        ctx.err("rm: Needs 1 argument\n")
        return 1
    for operand in operands:
        try:
            ctx.device.vfs.remove(ctx.path(operand), recursive=bool({"r", "R"} & flags))
        except vfs_module.FsError as error:
            if error.errno == vfs_module.ENOENT and "f" in flags:
                continue
            message = "Is a directory" if error.errno == vfs_module.EISDIR else error.message
            ctx.err(f"rm: {operand}: {message}\n")
            status = 1
    return status


def _copy(ctx, name, operands, move):
    if len(operands) < 2:
        ctx.err(f"{name}: Needs 2 arguments\n")
        return 1
    vfs = ctx.device.vfs
    destination = ctx.path(operands[-1])
    destination_node = vfs.lookup(destination) if vfs.exists(destination) else None
    if len(operands) > 2 and (destination_node is None or not destination_node.is_dir):
        ctx.err(f"{name}: '{operands[-1]}' not directory\n")
        return 1
    status = 0
    for operand in operands[:-1]:
        source = ctx.path(operand)
        target = destination
        if destination_node is not None and destination_node.is_dir:
            target = posixpath.join(destination, posixpath.basename(source))
        try:
            data = vfs.read(source)
        except vfs_module.FsError as error:
            ctx.err(f"{name}: bad '{operand}': {error.message}\n")
            status = 1
            continue
        try:
            vfs.write(target, data)
            if move:
                vfs.remove(source)
        except vfs_module.FsError as error:
            ctx.err(f"{name}: '{target}': {error.message}\n")
            status = 1
    return status


@command("cp")
async def _cp(ctx):
    _, _, operands = split_options(ctx.args[1:])
    return _copy(ctx, "cp", operands, move=False)


@command("mv")
async def _mv(ctx):
    _, _, operands = split_options(ctx.args[1:])
    return _copy(ctx, "mv", operands, move=True)


@command("mkdir")
async def _mkdir(ctx):
    flags, _, operands = split_options(ctx.args[1:], "m")
    status = 0
    for operand in operands:
        try:
            ctx.device.vfs.mkdir(ctx.path(operand), parents="p" in flags)
        except vfs_module.FsError as error:
            ctx.err(f"mkdir: '{operand}': {error.message}\n")
            status = 1
    return status


@command("touch")
async def _touch(ctx):
    _, _, operands = split_options(ctx.args[1:])
    status = 0
    for operand in operands:
        path = ctx.path(operand)
        node = ctx.device.vfs.lookup(path) if ctx.device.vfs.exists(path) else None
        try:
            if node is None:
                ctx.device.vfs.write(path, b"")
            else:
                ctx.device.vfs.check_writable(path)
                node.mtime = int(time.time())
        except vfs_module.FsError as error:
            ctx.err(f"touch: '{operand}': {error.message}\n")
            status = 1
    return status


@command("chmod")
async def _chmod(ctx):
    _, _, operands = split_options(ctx.args[1:])
    if len(operands) < 2:
        ctx.err("chmod: Needs 2 arguments\n")
        return 1
    status = 0
    for operand in operands[1:]:
        path = ctx.path(operand)
        try:
            node = ctx.device.vfs.lookup(path)
            if node is None:
                raise vfs_module.FsError(vfs_module.ENOENT, path)
            ctx.device.vfs.check_writable(path)
            if re.fullmatch(r"[0-7]{3,4}", operands[0]):
                node.mode = int(operands[0], 8)
        except vfs_module.FsError as error:
            ctx.err(f"chmod: {operand}: {error.message}\n")
            status = 1
    return status


@command("md5sum", "sha1sum", "sha256sum")
async def _checksum(ctx):
    algorithm = {"md5sum": "md5", "sha1sum": "sha1", "sha256sum": "sha256"}[ctx.name]
    status = 0
    for operand in ctx.args[1:] or ["-"]:
        try:
            data = await ctx.stdin.read_all() if operand == "-" else ctx.device.vfs.read(ctx.path(operand))
        except vfs_module.FsError as error:
            ctx.err(f"{ctx.name}: {operand}: {error.message}\n")
            status = 1
            continue
        ctx.out(f"{hashlib.new(algorithm, data).hexdigest()}  {operand}\n")
    return status


# ---------------------------------------------------------------------- text filters
async def _input_lines(ctx, operands):
    """Yields (name, line bytes) from the named files or from standard input."""
    if not operands:
        while True:
            line = await ctx.stdin.readline()
            if not line:
                return
            yield None, line
    for operand in operands:
        data = ctx.device.vfs.read(ctx.path(operand))
        for line in data.splitlines(keepends=True):
            yield operand, line


def basic_to_python_regex(pattern):
    """POSIX basic regular expression (with the GNU \\| \\+ \\? extensions) to Python syntax."""
    out, index = [], 0
    while index < len(pattern):
        c = pattern[index]
        if c == "\\" and index + 1 < len(pattern):
            nxt = pattern[index + 1]
            out.append(nxt if nxt in "|+?(){}" else "\\" + nxt)
            index += 2
            continue
        out.append("\\" + c if c in "|+?(){}" else c)
        index += 1
    return "".join(out)


@command("grep", "egrep", "fgrep")
async def _grep(ctx):
    flags, values, operands = set(), {}, []
    patterns = []
    args = ctx.args[1:]
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            operands.extend(args[index + 1:])
            break
        if arg in ("-e", "-f") and index + 1 < len(args):
            if arg == "-e":
                patterns.append(args[index + 1])
            else:
                patterns.extend(ctx.device.vfs.read(ctx.path(args[index + 1])).decode().splitlines())
            index += 2
            continue
        if arg.startswith("-") and len(arg) > 1:
            for flag in arg[1:]:
                if flag not in "ivEFcnqwxolLhHsr":
                    ctx.err(f"grep: Unknown option '{flag}'\n")
                    return 2
                flags.add(flag)
        else:
            operands.append(arg)
        index += 1
    if not patterns:
        if not operands:
            ctx.err("grep: Needs 1 argument\n")
            return 2
        patterns = [operands.pop(0)]
    extended = "E" in flags or ctx.name == "egrep"
    fixed = "F" in flags or ctx.name == "fgrep"
    sources = []
    for pattern in patterns:
        for piece in pattern.split("\n"):
            if fixed:
                source = re.escape(piece)
            elif extended:
                source = piece
            else:
                source = basic_to_python_regex(piece)
            if "w" in flags:
                source = rf"\b(?:{source})\b"
            if "x" in flags:
                source = rf"^(?:{source})$"
            sources.append(source)
    try:
        regex = re.compile("|".join(f"(?:{s})" for s in sources), re.IGNORECASE if "i" in flags else 0)
    except re.error as error:
        ctx.err(f"grep: bad regex '{patterns[0]}': {error}\n")
        return 2
    matched, counts = False, {}
    show_names = len(operands) > 1 and "h" not in flags or "H" in flags
    try:
        line_numbers = {}
        async for name, raw in _input_lines(ctx, operands):
            line_numbers[name] = line_numbers.get(name, 0) + 1
            text = raw.decode("utf-8", "replace").rstrip("\n")
            hit = regex.search(text) is not None
            if hit == ("v" in flags):
                continue
            matched = True
            counts[name] = counts.get(name, 0) + 1
            if "q" in flags:
                return 0
            if "c" in flags or "l" in flags:
                continue
            prefix = (f"{name}:" if show_names else "") + (f"{line_numbers[name]}:" if "n" in flags else "")
            if "o" in flags and "v" not in flags:
                for found in regex.finditer(text):
                    ctx.out(f"{prefix}{found.group(0)}\n")
            else:
                ctx.out(prefix.encode() + (raw if raw.endswith(b"\n") else raw + b"\n"))
    except vfs_module.FsError as error:
        if "s" not in flags:
            ctx.err(f"grep: {error.path}: {error.message}\n")
        return 2
    if "c" in flags:
        for name in operands or [None]:
            ctx.out((f"{name}:" if show_names else "") + f"{counts.get(name, 0)}\n")
    if "l" in flags:
        for name in counts:
            ctx.out(f"{name or '(standard input)'}\n")
    return 0 if matched else 1


def _line_count(ctx, flags, values, default=10):
    if "n" in values:
        return values["n"]
    numeric = [a for a in ctx.args[1:] if re.fullmatch(r"-\d+", a)]
    return numeric[0][1:] if numeric else str(default)


@command("head")
async def _head(ctx):
    flags, values, operands = split_options([a for a in ctx.args[1:] if not re.fullmatch(r"-\d+", a)], "nc")
    count = int(_line_count(ctx, flags, values))
    emitted = 0
    if count <= 0:
        return 0
    async for _name, line in _input_lines(ctx, operands):
        ctx.out(line)
        emitted += 1
        if emitted >= count:
            break
    return 0


@command("tail")
async def _tail(ctx):
    flags, values, operands = split_options([a for a in ctx.args[1:] if not re.fullmatch(r"-\d+", a)], "nc")
    spec = _line_count(ctx, flags, values)
    lines = [line async for _name, line in _input_lines(ctx, operands)]
    if spec.startswith("+"):
        selected = lines[max(0, int(spec[1:]) - 1):]
    else:
        count = int(spec)
        selected = lines[-count:] if count > 0 else []
    for line in selected:
        ctx.out(line)
    return 0


@command("wc")
async def _wc(ctx):
    flags, _, operands = split_options(ctx.args[1:])
    data = b"".join([line async for _name, line in _input_lines(ctx, operands)])
    counts = {"l": data.count(b"\n"), "w": len(data.split()), "c": len(data)}
    chosen = [k for k in "lwc" if k in flags] or ["l", "w", "c"]
    ctx.out(" ".join(str(counts[k]) for k in chosen) + "\n")


@command("sort")
async def _sort(ctx):
    flags, _, operands = split_options(ctx.args[1:])
    lines = [line.rstrip(b"\n") async for _name, line in _input_lines(ctx, operands)]
    for line in sorted(lines, reverse="r" in flags):
        ctx.out(line + b"\n")



@command("remount")
async def _remount(ctx):
    ctx.err("Not running as root. Try \"adb root\" first.\n")
    return 1

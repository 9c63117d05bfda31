"""Runs parsed command lines against one simulated device, like the device's /system/bin/sh."""

import asyncio
import fnmatch
import logging
import posixpath
import re

from . import vfs as vfs_module
from .pipe import Pipe
from .shellparse import ShellSyntaxError, parse
from .tasks import spawn

log = logging.getLogger("devsim.shell")
COMMANDS = {}
SHELL_NAME = "/system/bin/sh"
BIN_DIRS = ("/system/bin", "/system/xbin", "/vendor/bin", "/product/bin")


def command(*names):
    """Registers an async function `(ctx) -> exit status` as a device command."""
    def register(function):
        for name in names:
            COMMANDS[name] = function
        return function
    return register


class ShellExit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class NullWriter:
    def write(self, data):
        pass

    def close(self):
        pass


class FileWriter:
    """Collects a redirected output and stores it in the file system when the command ends."""

    def __init__(self, session, path, append):
        self.session = session
        self.path = path
        self.append = append
        self.data = bytearray()

    def write(self, data):
        self.data += data

    def close(self):
        self.session.device.vfs.write(self.path, bytes(self.data), append=self.append)


class FileReader(Pipe):
    def __init__(self, data):
        super().__init__()
        self.write(data)
        self.close()


class Context:
    """What a command sees: its arguments, its three streams, the session and the device."""

    def __init__(self, session, args, stdin, stdout, stderr, env):
        self.session = session
        self.device = session.device
        self.args = args
        self.stdin = stdin
        self.stdout = stdout
        self.stderr = stderr
        self.env = env

    @property
    def name(self):
        return posixpath.basename(self.args[0])

    def out(self, text):
        if text:
            self.stdout.write(text.encode() if isinstance(text, str) else text)

    def err(self, text):
        if text:
            self.stderr.write(text.encode() if isinstance(text, str) else text)

    def path(self, name):
        return vfs_module.normalize(name, self.session.cwd)

    async def run(self, text, stdin=None, stdout=None, stderr=None):
        """Runs a nested command line with this command's streams (for sh -c and friends)."""
        return await self.session.run(text, stdin or self.stdin, stdout or self.stdout, stderr or self.stderr)


_VARIABLE = re.compile(r"\\\$|\$(\?|\$|#|[A-Za-z_][A-Za-z0-9_]*|\{[A-Za-z_][A-Za-z0-9_]*\})")


class Session:
    """One shell process: environment, working folder and last exit status."""

    def __init__(self, device, env=None):
        self.device = device
        self.env = {"PATH": ":".join(BIN_DIRS), "HOME": "/", "USER": "shell", "HOSTNAME": "localhost",
                    "SHELL": SHELL_NAME, "ANDROID_DATA": "/data", "ANDROID_ROOT": "/system",
                    "EXTERNAL_STORAGE": "/sdcard", "TMPDIR": "/data/local/tmp"}
        self.env.update(env or {})
        self.cwd = "/"
        self.status = 0

    def _expand_variables(self, text):
        def replace(match):
            if match.group(0) == "\\$":
                return "$"
            name = match.group(1).strip("{}")
            if name == "?":
                return str(self.status)
            if name == "$":
                return str(self.device.shell_pid())
            if name == "#":
                return "0"
            return self.env.get(name, "")
        return _VARIABLE.sub(replace, text)

    def _arithmetic(self, expression):
        """Integer arithmetic of $((...)); names read shell variables (0 when unset or not a number)."""
        def value_of(match):
            value = self.env.get(match.group(1), "0")
            return value if re.fullmatch(r"-?\d+", value) else "0"
        expression = re.sub(r"\$?([A-Za-z_][A-Za-z0-9_]*)", value_of, expression)
        # Only digits and operators reach eval (no names, no power operator).
        if not re.fullmatch(r"[\d\s+\-*/%()<>=!]*", expression) or "**" in expression:
            return "0"
        try:
            return str(int(eval(expression.replace("/", "//"), {"__builtins__": {}})))
        except Exception:
            return "0"

    async def _substitute(self, text, stdin):
        out = Pipe()
        await self.run(text, stdin, out, NullWriter())
        out.close()
        return (await out.read_all()).decode("utf-8", "replace").rstrip("\n")

    async def expand_word(self, word, stdin):
        """One word to zero or more arguments (globbing of unquoted patterns)."""
        text, pattern, has_glob, quoted = "", "", False, False
        for segment, kind in word:
            if kind == "sq":
                value, quoted = segment, True
            elif kind == "dq":
                value, quoted = self._expand_variables(segment), True
            elif kind == "arith":
                value = self._arithmetic(segment)
            elif kind in ("cmd", "cmdq"):
                value = await self._substitute(segment, stdin)
                quoted = quoted or kind == "cmdq"
            else:
                value = self._expand_variables(segment)
                if any(c in segment for c in "*?["):
                    has_glob = True
                    pattern += value
                    text += value
                    continue
            text += value
            pattern += re.sub(r"([*?\[])", r"[\1]", value)
        if has_glob:
            matches = self._glob(pattern)
            if matches:
                return matches
        if not text and not quoted:
            return []
        if kind == "cmd" and not quoted and len(word) == 1:
            return text.split()
        return [text]

    def _glob(self, pattern):
        absolute = pattern.startswith("/")
        base = "/" if absolute else self.cwd
        parts = [p for p in pattern.split("/") if p]
        results = [""]
        for index, part in enumerate(parts):
            next_results = []
            for prefix in results:
                folder = vfs_module.normalize(prefix or ".", base) if prefix or not absolute else "/"
                if not absolute and not prefix:
                    folder = base
                if not any(c in part for c in "*?["):
                    candidate = posixpath.join(prefix, part) if prefix else part
                    if self.device.vfs.exists(vfs_module.normalize(candidate, base)):
                        next_results.append(candidate)
                    continue
                try:
                    entries = self.device.vfs.listdir(folder)
                except vfs_module.FsError:
                    continue
                for name, _node in entries:
                    if fnmatch.fnmatchcase(name, part) and (not name.startswith(".") or part.startswith(".")):
                        next_results.append(posixpath.join(prefix, name) if prefix else name)
            results = next_results
        if absolute:
            results = ["/" + r for r in results]
        return sorted(results)

    async def run(self, text, stdin, stdout, stderr):
        """Runs a command line; returns its exit status."""
        try:
            items = parse(text)
        except ShellSyntaxError as error:
            stderr.write(f"{SHELL_NAME}: syntax error: {error}\n".encode())
            self.status = 1
            return 1
        try:
            for item in items:
                if item.background:
                    spawn(self._run_and_or(item, Pipe(), NullWriter(), NullWriter()), "background command")
                    self.status = 0
                    continue
                await self._run_and_or(item, stdin, stdout, stderr)
        except ShellExit as done:
            self.status = done.code
        return self.status

    async def _run_and_or(self, item, stdin, stdout, stderr):
        status = await self._run_pipeline(item.first, stdin, stdout, stderr)
        for op, pipeline in item.rest:
            if (op == "&&" and status == 0) or (op == "||" and status != 0):
                status = await self._run_pipeline(pipeline, stdin, stdout, stderr)
        return status

    async def _run_pipeline(self, pipeline, stdin, stdout, stderr):
        commands = pipeline.commands
        if len(commands) == 1:
            status = await self._run_command(commands[0], stdin, stdout, stderr)
        else:
            tasks = []
            source = stdin
            for index, cmd in enumerate(commands):
                last = index == len(commands) - 1
                sink = stdout if last else Pipe()
                tasks.append(asyncio.ensure_future(self._run_stage(cmd, source, sink, stderr, not last,
                                                                   source if index else None)))
                source = sink
            try:
                results = await asyncio.gather(*tasks)
            except BaseException:
                for task in tasks:
                    task.cancel()
                raise
            status = results[-1]
        if pipeline.negate:
            status = 0 if status else 1
        self.status = status
        return status

    async def _run_stage(self, cmd, stdin, stdout, stderr, close_stdout, own_stdin):
        try:
            return await self._run_command(cmd, stdin, stdout, stderr)
        finally:
            if close_stdout:
                stdout.close()
            if own_stdin is not None:
                own_stdin.close_reader()

    async def _run_command(self, cmd, stdin, stdout, stderr):
        args = []
        for word in cmd.words:
            args.extend(await self.expand_word(word, stdin))
        env_updates = {}
        for name, word in cmd.assignments:
            env_updates[name] = "".join(await self.expand_word(word, stdin)) if word else ""
        if not args:
            self.env.update(env_updates)
            self.status = 0
            return 0
        streams = {0: stdin, 1: stdout, 2: stderr}
        opened = []
        try:
            for fd, op, target_word in cmd.redirects:
                target = "".join(await self.expand_word(target_word, stdin))
                if op in (">&", "<&"):
                    if target == "-":
                        streams[fd] = NullWriter()
                    elif target.isdigit() and int(target) in streams:
                        streams[fd] = streams[int(target)]
                    else:
                        raise _RedirectError(f"{target}: bad file descriptor")
                    continue
                path = vfs_module.normalize(target, self.cwd)
                if op == "<":
                    streams[fd] = FileReader(self.device.vfs.read(path))
                elif path == "/dev/null":
                    streams[fd] = NullWriter()
                else:
                    self.device.vfs.check_writable(path)
                    if op == ">":
                        self.device.vfs.write(path, b"")
                    writer = FileWriter(self, path, append=True)
                    streams[fd] = writer
                    opened.append(writer)
        except vfs_module.FsError as error:
            verb = "open" if op == "<" else "create"
            stderr.write(f"{SHELL_NAME}: can't {verb} {error.path}: {error.message}\n".encode())
            self.status = 1
            return 1
        except _RedirectError as error:
            stderr.write(f"{SHELL_NAME}: {error}\n".encode())
            self.status = 1
            return 1
        env = dict(self.env)
        env.update(env_updates)
        context = Context(self, args, streams[0], streams[1], streams[2], env)
        try:
            status = await self.execute(context)
        finally:
            for writer in opened:
                try:
                    writer.close()
                except vfs_module.FsError:
                    pass
        self.status = status
        return status

    async def execute(self, ctx):
        name = ctx.args[0]
        base = posixpath.basename(name)
        if "/" in name and posixpath.dirname(vfs_module.normalize(name, self.cwd)) not in BIN_DIRS:
            exists = self.device.vfs.exists(ctx.path(name))
            ctx.err(f"{SHELL_NAME}: {name}: {'Permission denied' if exists else 'No such file or directory'}\n")
            return 126 if exists else 127
        function = COMMANDS.get(base)
        if function is None:
            ctx.err(f"{SHELL_NAME}: {name}: inaccessible or not found\n")
            return 127
        try:
            status = await function(ctx)
        except BrokenPipeError:
            return 141
        except ShellExit:
            raise
        except vfs_module.FsError as error:
            ctx.err(f"{base}: {error.path}: {error.message}\n")
            return 1
        except Exception:  # a fault of the simulator: report it on the device's stderr and go on
            log.exception("command %s failed", ctx.args)
            ctx.err(f"{base}: internal error of the simulator\n")
            return 1
        return 0 if status is None else status


class _RedirectError(Exception):
    pass

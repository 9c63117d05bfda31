"""Package manager, app-ops, settings and input method commands, as the shell user runs them."""

from . import vfs as vfs_module
from .commands_basic import split_options
from .device import GRANTABLE, NOT_CHANGEABLE, component_short
from .shell import COMMANDS, Context, command

USER_SUFFIX = " for user #0"


def _exception(ctx, kind, message, where):
    ctx.err(f"Exception occurred while executing:\njava.lang.{kind}: {message}\n"
            f"\tat {where}\n\tat android.os.ShellCommand.exec(ShellCommand.java:104)\n")
    return 255


def strip_user(args):
    """Removes --user N (and --uid style flags) from an argument list."""
    out, index = [], 0
    while index < len(args):
        if args[index] == "--user" and index + 1 < len(args):
            index += 2
            continue
        out.append(args[index])
        index += 1
    return out


# ---------------------------------------------------------------------- package manager
async def package_command(ctx, args):
    if not args:
        ctx.out("Package manager (package) commands:\n  help\n    Print this help text.\n")
        return 0
    sub, rest = args[0], strip_user(args[1:])
    device = ctx.device
    if sub == "list" and rest[:1] == ["packages"]:
        options = [a for a in rest[1:] if a.startswith("-")]
        filters = [a for a in rest[1:] if not a.startswith("-")]
        flags = set("".join(o[1:] for o in options if not o.startswith("--")))
        for package in device.packages.values():
            if "3" in flags and package.system or "s" in flags and not package.system:
                continue
            if filters and filters[0] not in package.name:
                continue
            line = "package:" + (f"{package.path}=" if "f" in flags else "") + package.name
            if "--show-versioncode" in options:
                line += f" versionCode:{package.version_code}"
            if "i" in flags:
                line += " installer=null"
            if "U" in flags:
                line += f" uid:{package.uid}"
            ctx.out(line + "\n")
        return 0
    if sub == "list" and rest[:1] == ["permissions"]:
        ctx.out("All Permissions:\n\n" + "".join(f"permission:{p}\n" for p in sorted(GRANTABLE | NOT_CHANGEABLE)))
        return 0
    if sub == "path":
        package = device.packages.get(rest[0]) if rest else None
        if package is None:
            return 1
        ctx.out(f"package:{package.path}\n")
        return 0
    if sub == "install":
        return await _install(ctx, rest)
    if sub == "uninstall":
        names = [a for a in rest if not a.startswith("-")]
        if not names:
            ctx.err("Error: package name not specified\n")
            return 1
        package = device.packages.get(names[0])
        user_given = "--user" in args
        if package is None or package.system and not user_given:
            ctx.err(f"Failure [{'not installed for 0' if user_given else 'DELETE_FAILED_INTERNAL_ERROR'}]\n")
            return 1
        device.uninstall_package(names[0])
        ctx.out("Success\n")
        return 0
    if sub in ("grant", "revoke"):
        if len(rest) < 2:
            ctx.err("Error: no package specified\n")
            return 1
        name, permission = rest[0], rest[1]
        where = "com.android.server.pm.permission.PermissionManagerService.grantRuntimePermission(" \
                "PermissionManagerService.java:1391)"
        package = device.packages.get(name)
        if package is None:
            return _exception(ctx, "IllegalArgumentException", f"Unknown package: {name}", where)
        if permission not in GRANTABLE and permission not in NOT_CHANGEABLE:
            return _exception(ctx, "IllegalArgumentException", f"Unknown permission: {permission}", where)
        if permission in NOT_CHANGEABLE or permission in device.knobs.get("refuse_grants", []):
            return _exception(ctx, "SecurityException", f"Permission {permission} requested by {name} is not a "
                              f"changeable permission type", where)
        if sub == "grant":
            package.granted.add(permission)
        else:
            package.granted.discard(permission)
        return 0
    if sub == "clear":
        ctx.out("Success\n" if rest and rest[0] in device.packages else "Failed\n")
        return 0
    if sub == "resolve-activity":
        brief = "--brief" in rest
        names = [a for a in rest if not a.startswith("-")]
        package = device.packages.get(names[-1]) if names else None
        if package is None or not package.launcher:
            ctx.out("No activity found\n")
            return 0
        if not brief:
            ctx.out(f"Activity #0:\n  ActivityInfo:\n    name={package.launcher}\n    packageName={package.name}\n")
            return 0
        ctx.out("priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\n"
                f"{component_short(package.name, package.launcher)}\n")
        return 0
    if sub == "dump":
        return await COMMANDS["dumpsys"](_sub_context(ctx, ["dumpsys", "package"] + rest))
    ctx.err(f"Unknown command: {sub}\n")
    return 1


async def _install(ctx, args):
    device = ctx.device
    flags, values, operands = split_options(args, "Sipo")
    if "S" in values:
        try:
            size = int(values["S"])
        except ValueError:
            ctx.err("Error: Invalid size\n")
            return 1
        data = await ctx.stdin.readexactly(size)
        if len(data) < size:
            ctx.err(f"Failure [INSTALL_FAILED_INVALID_APK: Expected {size} bytes, got {len(data)}]\n")
            return 1
        source = "stdin"
    elif operands:
        path = ctx.path(operands[0])
        try:
            data = device.vfs.read(path)
        except vfs_module.FsError:
            ctx.err(f"Error: Unable to open file: {operands[0]}\nConsider using a file under /data/local/tmp/\n")
            return _exception(ctx, "IllegalArgumentException", f"Error: Can't open file: {path}",
                              "com.android.server.pm.PackageManagerShellCommand.setParamsSize("
                              "PackageManagerShellCommand.java:508)")
        source = path
    else:
        ctx.err("Error: must either specify a package size or an APK file\n")
        return 1
    ok, result = device.install_package_bytes(data, replace="r" in flags)
    if not ok:
        ctx.err(f"Failure [{result}]\n")
        return 1
    device.logcat.log("PackageManager", f"Installed {result} from {source}", pid=1022)
    ctx.out("Success\n")
    return 0


def _sub_context(ctx, args):
    return Context(ctx.session, args, ctx.stdin, ctx.stdout, ctx.stderr, ctx.env)


@command("pm")
async def _pm(ctx):
    return await package_command(ctx, ctx.args[1:])


# ---------------------------------------------------------------------- app-ops
APP_OPS = {
    "COARSE_LOCATION": "android:coarse_location", "FINE_LOCATION": "android:fine_location",
    "CAMERA": "android:camera", "RECORD_AUDIO": "android:record_audio",
    "SYSTEM_ALERT_WINDOW": "android:system_alert_window", "WRITE_SETTINGS": "android:write_settings",
    "PROJECT_MEDIA": "android:project_media", "MOCK_LOCATION": "android:mock_location",
    "GET_USAGE_STATS": "android:get_usage_stats", "READ_EXTERNAL_STORAGE": "android:read_external_storage",
    "WRITE_EXTERNAL_STORAGE": "android:write_external_storage", "RUN_IN_BACKGROUND": "android:run_in_background",
    "REQUEST_INSTALL_PACKAGES": "android:request_install_packages", "WAKE_LOCK": "android:wake_lock",
    "TOAST_WINDOW": "android:toast_window", "ACTIVATE_VPN": "android:activate_vpn",
}
PUBLIC_OPS = {public: name for name, public in APP_OPS.items()}
OP_MODES = ("allow", "ignore", "deny", "default", "foreground")


def _op_name(text):
    if text in APP_OPS:
        return text
    return PUBLIC_OPS.get(text)


async def appops_command(ctx, args):
    args = strip_user(args)
    args = [a for a in args if a != "--uid"]
    if not args:
        ctx.out("AppOps service (appops) commands:\n  help\n    Print this help text.\n")
        return 0
    sub, rest = args[0], args[1:]
    device = ctx.device
    if sub == "set":
        if len(rest) < 3:
            ctx.err("Error: Mode not specified.\n")
            return 255
        name, op_text, mode = rest[0], rest[1], rest[2]
        package = device.packages.get(name)
        if package is None:
            ctx.err(f"Error: No UID for {name} in user 0\n")
            return 255
        op = _op_name(op_text)
        if op is None:
            ctx.err(f"Error: Unknown operation string: {op_text}\n")
            return 255
        if mode not in OP_MODES:
            ctx.err(f"Error: Mode {mode} is not valid\n")
            return 255
        package.appops[op] = mode
        return 0
    if sub == "get":
        if not rest:
            ctx.err("Error: No package specified.\n")
            return 255
        package = device.packages.get(rest[0])
        if package is None:
            ctx.err(f"Error: No UID for {rest[0]} in user 0\n")
            return 255
        ops = package.appops
        if len(rest) > 1:
            op = _op_name(rest[1])
            if op is None:
                ctx.err(f"Error: Unknown operation string: {rest[1]}\n")
                return 255
            ops = {op: ops[op]} if op in ops else {}
        if not ops:
            ctx.out("No operations.\n")
        for op, mode in ops.items():
            ctx.out(f"{op}: {mode}\n")
        return 0
    if sub == "reset":
        for package in device.packages.values():
            if not rest or package.name == rest[0]:
                package.appops.clear()
        return 0
    ctx.err(f"Unknown command: {sub}\n")
    return 255


@command("appops")
async def _appops(ctx):
    return await appops_command(ctx, ctx.args[1:])


# ---------------------------------------------------------------------- settings
async def settings_command(ctx, args):
    args = strip_user(args)
    if len(args) < 2:
        ctx.err("usage:  settings [--user <USER_ID> | current] get namespace key\n"
                "        settings [--user <USER_ID> | current] put namespace key value\n")
        return 255 if args else 0
    verb, namespace, rest = args[0], args[1], args[2:]
    store = ctx.device.settings.get(namespace)
    if store is None:
        ctx.err(f"Invalid namespace '{namespace}'\n")
        return 255
    if verb == "get" and rest:
        ctx.out(f"{store.get(rest[0], 'null')}\n")
    elif verb == "put" and len(rest) >= 2:
        store[rest[0]] = rest[1]
    elif verb == "delete" and rest:
        ctx.out(f"Deleted {1 if store.pop(rest[0], None) is not None else 0} rows\n")
    elif verb == "list":
        for key, value in store.items():
            ctx.out(f"{key}={value}\n")
    elif verb == "reset":
        return 0
    else:
        ctx.err(f"Invalid command: {verb}\n")
        return 255
    return 0


@command("settings")
async def _settings(ctx):
    return await settings_command(ctx, ctx.args[1:])


# ---------------------------------------------------------------------- input methods
async def ime_command(ctx, args):
    device = ctx.device
    args = strip_user(args)
    if not args:
        ctx.out("ime <command>:\n  list [-a] [-s]\n  enable [--user <USER_ID>] <ID>\n"
                "  disable [--user <USER_ID>] <ID>\n  set [--user <USER_ID>] <ID>\n  reset [--user <USER_ID>]\n")
        return 0
    sub, rest = args[0], args[1:]
    secure = device.settings["secure"]
    if sub == "list":
        flags = set("".join(a[1:] for a in rest if a.startswith("-")))
        ids = device.available_imes() if "a" in flags else device.enabled_imes()
        for ime in ids:
            if "s" in flags:
                ctx.out(ime + "\n")
            else:
                package, _, cls = ime.partition("/")
                ctx.out(f"{ime}:\n  mId={ime} mSettingsActivityName=null mIsVrOnly=false "
                        "mSupportsSwitchingToNextInputMethod=false\n"
                        f"  mIsDefaultResId=0x0\n  Service:\n    priority=0 preferredOrder=0 match=0x108000 "
                        f"specificIndex=-1 isDefault=false\n    ServiceInfo:\n      name={package}{cls}\n"
                        f"      packageName={package}\n      enabled=true exported=true directBootAware=false\n"
                        f"      permission=android.permission.BIND_INPUT_METHOD\n")
        return 0
    if sub in ("enable", "disable"):
        if not rest:
            ctx.err("Error: no input method ID specified\n")
            return 255
        ime = rest[-1]
        if ime not in device.available_imes():
            ctx.err(f"Unknown input method {ime} cannot be {sub}d{USER_SUFFIX}\n")
            return 255
        enabled = device.enabled_imes()
        was_enabled = ime in enabled
        if sub == "enable" and not was_enabled:
            enabled.append(ime)
        elif sub == "disable" and was_enabled:
            enabled.remove(ime)
            if secure.get("default_input_method") == ime:
                secure["default_input_method"] = enabled[0] if enabled else ""
        secure["enabled_input_methods"] = ":".join(enabled)
        state = "already" if was_enabled == (sub == "enable") else "now"
        ctx.out(f"Input method {ime}: {state} {sub}d\n")
        return 0
    if sub == "set":
        if not rest:
            ctx.err("Error: no input method ID specified\n")
            return 255
        ime = rest[-1]
        if ime not in device.available_imes() or ime not in device.enabled_imes():
            ctx.err(f"Unknown input method {ime} cannot be selected{USER_SUFFIX}\n")
            return 255
        secure["default_input_method"] = ime
        ctx.out(f"Input method {ime} selected{USER_SUFFIX}\n")
        return 0
    if sub == "reset":
        secure["enabled_input_methods"] = "com.android.inputmethod.latin/.LatinIME"
        secure["default_input_method"] = "com.android.inputmethod.latin/.LatinIME"
        ctx.out("Reset current and enabled IMEs for user #0\n  Selected: com.android.inputmethod.latin/.LatinIME\n"
                "   Enabled: com.android.inputmethod.latin/.LatinIME\n")
        return 0
    ctx.err(f"Unknown command: {sub}\n")
    return 255


@command("ime")
async def _ime(ctx):
    return await ime_command(ctx, ctx.args[1:])

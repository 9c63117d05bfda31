"""State and behaviour of one simulated phone: properties, packages, settings, screen, apps, sockets."""

import asyncio
import base64
import hashlib
import itertools
import time
from collections import OrderedDict, deque

from . import apk, png, rfb
from .logcat import Logcat
from .pipe import connection_pair
from .tasks import spawn
from .vfs import Vfs
from .vnc_app import VncApp

VNC_PACKAGE = "com.zentrie.vncserverforandroid"
VNC_EVENTS_KEPT = 1000  # the oldest of the recorded VNC key and pointer events go first
LAUNCHER = ("com.android.launcher3", "com.android.launcher3.Launcher")
LATIN_IME = "com.android.inputmethod.latin/.LatinIME"
KEYGUARD_WINDOW = "StatusBar"

# Permissions `pm grant` accepts: runtime (dangerous) and development permissions.
GRANTABLE = {
    "android.permission.ACCESS_COARSE_LOCATION", "android.permission.ACCESS_FINE_LOCATION",
    "android.permission.ACCESS_BACKGROUND_LOCATION", "android.permission.CAMERA",
    "android.permission.RECORD_AUDIO", "android.permission.READ_EXTERNAL_STORAGE",
    "android.permission.WRITE_EXTERNAL_STORAGE", "android.permission.READ_CONTACTS",
    "android.permission.READ_PHONE_STATE", "android.permission.CALL_PHONE",
    "android.permission.WRITE_SECURE_SETTINGS", "android.permission.READ_LOGS", "android.permission.DUMP",
    "android.permission.SET_ANIMATION_SCALE", "android.permission.CHANGE_CONFIGURATION",
    "android.permission.PACKAGE_USAGE_STATS", "android.permission.INTERACT_ACROSS_USERS",
}
# Known permissions that exist but are not changeable with `pm grant` (signature or app-op ones).
NOT_CHANGEABLE = {
    "android.permission.WRITE_SETTINGS", "android.permission.SYSTEM_ALERT_WINDOW",
    "android.permission.INTERNET", "android.permission.ACCESS_NETWORK_STATE", "android.permission.WAKE_LOCK",
    "android.permission.FOREGROUND_SERVICE", "android.permission.RECEIVE_BOOT_COMPLETED",
    "android.permission.BIND_ACCESSIBILITY_SERVICE", "android.permission.BIND_INPUT_METHOD",
    "android.permission.ACCESS_WIFI_STATE", "android.permission.CHANGE_WIFI_STATE",
}

# Key codes the simulation reacts to.
KEY_HOME, KEY_BACK, KEY_POWER, KEY_MENU = 3, 4, 26, 82
KEY_BUTTON_START, KEY_ESCAPE, KEY_SLEEP, KEY_WAKEUP = 108, 111, 223, 224

DEFAULT_KNOBS = {
    # `ps` without -A lists only the shell's own processes from SDK 26 on (as toybox does);
    # None follows the SDK level, True/False force one behaviour.
    "ps_all": None,
    # `dumpsys window windows` names the input method target, as real phones do.
    "ime_target_line": True,
    # Forces every install to fail with this reason, e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE".
    "install_failure": None,
    # Every `adb reverse` setting up a port is refused with this reason, as a phone whose port is
    # taken refuses it; None: reverses are set up.
    "reverse_failure": None,
    # Package installed for an APK that is not a zip archive (test APKs are often plain files).
    "default_apk_package": VNC_PACKAGE,
    # Seconds from the launch of the VNC app until its input window has the focus.
    "app_window_delay": 0.2,
    # Seconds between the VNC app's periodic log lines.
    "app_heartbeat": 1.0,
    # Lines per second the phone adds to its log by itself (every level, and now and then a line
    # that is not in the threadtime form); 0: none.
    "logcat_rate": 0,
    # Seconds every shell command waits before it runs (a slow or hanging phone).
    "shell_delay": 0.0,
    # Seconds every service the host opens (shell, exec, sync, ...) waits before it answers.
    "command_delay": 0.0,
    # Permissions whose grant the phone refuses.
    "refuse_grants": [],
    # The app stops by itself this many seconds after its launch (a crash); None: it keeps running.
    "app_crash_after": None,
    # The keyguard comes back when the screen turns off.
    "lock_on_screen_off": True,
    # {"text": seconds}: a service whose string holds the text waits that much longer before it
    # answers (one slow command, e.g. {"install": 2}); the first key that matches counts.
    "delay_on": None,
    # The phone leaves (as if unplugged) when a command holding this text arrives, before answering
    # it; the knob then clears itself, so a phone plugged in again works.
    "unplug_on": None,
    # A host loopback port: the VNC app relays each of its connections there instead of serving its
    # own screen (another VNC server stands in for the app's); None: it serves its own.
    "vnc_upstream_port": None,
}


class Package:
    def __init__(self, name, path, system, uid, activities=(), launcher=None, imes=(), accessibility=(),
                 version_code=1, version_name="1.0"):
        self.name = name
        self.path = path
        self.system = system
        self.uid = uid
        self.activities = list(activities)
        self.launcher = launcher
        self.imes = list(imes)
        self.accessibility = list(accessibility)
        self.version_code = version_code
        self.version_name = version_name
        self.granted = set()
        self.appops = OrderedDict()
        self.installed_at = time.time()

    def snapshot(self):
        return {"name": self.name, "path": self.path, "system": self.system, "uid": self.uid,
                "granted": sorted(self.granted), "appops": dict(self.appops), "imes": self.imes,
                "accessibility": self.accessibility, "launcher": self.launcher}


def component_short(package, cls):
    return f"{package}/{cls[len(package):]}" if cls.startswith(package + ".") else f"{package}/{cls}"


def parse_component(text):
    package, sep, cls = text.partition("/")
    if not sep or not package or not cls:
        return None
    if cls.startswith("."):
        cls = package + cls
    return package, cls


def profile_for(name):
    """Activities, input methods and accessibility services of an app, as its manifest would list them."""
    if name == VNC_PACKAGE:
        return {"activities": [f"{name}.MainActivity", f"{name}.InputActivity"], "launcher": f"{name}.MainActivity",
                "imes": [f"{name}/.KeyboardService"], "accessibility": [f"{name}/.InputService"]}
    return {"activities": [f"{name}.MainActivity"], "launcher": f"{name}.MainActivity", "imes": [],
            "accessibility": []}


SYSTEM_PACKAGES = [
    ("android", "/system/framework/framework-res.apk", None, [], 1000),
    ("com.android.systemui", "/system/priv-app/SystemUI/SystemUI.apk", None, [], 10023),
    ("com.android.settings", "/system/priv-app/Settings/Settings.apk", "com.android.settings.Settings", [], 1000),
    ("com.android.launcher3", "/system/priv-app/Launcher3QuickStep/Launcher3QuickStep.apk",
     "com.android.launcher3.Launcher", [], 10031),
    ("com.android.inputmethod.latin", "/system/app/LatinIME/LatinIME.apk", None, [LATIN_IME], 10040),
    ("com.android.providers.settings", "/system/priv-app/SettingsProvider/SettingsProvider.apk", None, [], 1000),
    ("com.android.shell", "/system/priv-app/Shell/Shell.apk", None, [], 2000),
    ("com.android.phone", "/system/priv-app/TeleService/TeleService.apk", None, [], 1001),
    ("com.android.chrome", "/product/app/Chrome/Chrome.apk", "com.google.android.apps.chrome.Main", [], 10090),
    ("com.android.camera2", "/system/app/Camera2/Camera2.apk", "com.android.camera.CameraLauncher", [], 10061),
    ("com.android.deskclock", "/system/app/DeskClock/DeskClock.apk", "com.android.deskclock.DeskClock", [], 10062),
    ("com.android.documentsui", "/system/priv-app/DocumentsUI/DocumentsUI.apk", None, [], 10063),
]

SYSTEM_PROCESSES = [
    ("root", 1, 0, "init"), ("root", 2, 0, "[kthreadd]"), ("root", 312, 1, "ueventd"), ("logd", 398, 1, "logd"),
    ("system", 401, 1, "servicemanager"), ("system", 402, 1, "hwservicemanager"),
    ("system", 566, 1, "surfaceflinger"), ("root", 612, 1, "zygote64"), ("root", 613, 1, "zygote"),
    ("shell", 701, 1, "adbd"), ("system", 1022, 612, "system_server"),
    ("u0_a23", 1310, 612, "com.android.systemui"), ("radio", 1402, 612, "com.android.phone"),
    ("u0_a31", 1588, 612, "com.android.launcher3"), ("u0_a40", 1611, 612, "com.android.inputmethod.latin"),
]


class Device:
    _pid_counter = itertools.count(4100)

    def __init__(self, index, name=None, props=None, knobs=None, packages=()):
        self.index = index
        self.name = name or f"sim-{index}"
        self.serial = None  # set by the simulator from the registration mode and port
        self.props = self._default_props(index)
        self.props.update(props or {})
        self.knobs = dict(DEFAULT_KNOBS)
        self.knobs.update(knobs or {})
        self.vfs = Vfs()
        self.logcat = Logcat()
        self.packages = OrderedDict()
        self._next_uid = 10100
        for package_name, path, launcher, imes, uid in SYSTEM_PACKAGES:
            activities = [launcher] if launcher else []
            self.packages[package_name] = Package(package_name, path, True, uid, activities, launcher, imes)
            self.vfs.install_system_file(path, b"PK\x05\x06" + b"\0" * 18)
        self.settings = {
            "secure": OrderedDict([("android_id", hashlib.sha1(self.name.encode()).hexdigest()[:16]),
                                   ("accessibility_enabled", "0"), ("default_input_method", LATIN_IME),
                                   ("enabled_input_methods", LATIN_IME), ("install_non_market_apps", "1"),
                                   ("location_mode", "3"), ("lockscreen.disabled", "0")]),
            "system": OrderedDict([("screen_brightness", "102"), ("screen_off_timeout", "60000"),
                                   ("font_scale", "1.0")]),
            "global": OrderedDict([("adb_enabled", "1"), ("airplane_mode_on", "0"), ("wifi_on", "1"),
                                   ("development_settings_enabled", "1"), ("stay_on_while_plugged_in", "0"),
                                   ("device_name", self.props["ro.product.model"])]),
        }
        self.screen_on = True
        self.locked = False
        self.secure_lock = False
        self.wifi_on = True
        self.wifi_ssid = "SimNet"
        # What `dumpsys battery` prints; the temperature in tenths of a degree Celsius.
        self.battery = {"present": True, "level": 100, "scale": 100, "ac": False, "usb": True, "wireless": False,
                        "temperature": 250}
        self.data_free_kb = 50 * 1024 * 1024  # `df /data`'s Available, in 1K blocks
        self.booted_at = time.monotonic()  # `/proc/uptime` counts from here
        self.activity_stack = [LAUNCHER]
        self.ime_visible = False
        self.app_pids = OrderedDict()  # package -> pid of its running process
        self.apps = {}  # package -> running VncApp
        self.listeners = {}  # device-side TCP port -> async handler(connection)
        self.reverse = OrderedDict()  # "tcp:X" -> ("tcp:Y", transport)
        self.commands = []
        self._command_seq = itertools.count(1)
        self.input_events = deque(maxlen=VNC_EVENTS_KEPT)  # what `input keyevent` and `input text` sent
        self._own_screen = None  # what screencap shows while no VNC app runs
        self.vnc_events = deque(maxlen=VNC_EVENTS_KEPT)  # key and pointer events the VNC app received
        self._vnc_event_seq = itertools.count(1)
        self.power_handler = None  # set by the simulator: callback(action) for reboot and power-off
        self._timers = set()
        for package_name in packages:
            self.install_package_bytes(package_name.encode(), replace=True, package_hint=package_name)
        self.logcat.log("SystemServer", "Entered the Android system server!", pid=1022)
        self.logcat.log("ActivityManager", "System now ready", pid=1022)

    @staticmethod
    def _default_props(index):
        serial = f"SIM{index:05d}"
        return {
            "ro.build.version.release": "10", "ro.build.version.sdk": "29",
            "ro.build.version.security_patch": "2020-06-05", "ro.build.id": "QQ3A.200605.001",
            "ro.build.display.id": "QQ3A.200605.001 release-keys", "ro.build.type": "user",
            "ro.build.tags": "release-keys",
            "ro.build.fingerprint": "simvendor/simphone/simphone:10/QQ3A.200605.001/6392402:user/release-keys",
            "ro.product.model": "SimPhone", "ro.product.manufacturer": "SimVendor",
            "ro.product.vendor.manufacturer": "SimVendor", "ro.product.vendor.model": "SimPhone",
            "ro.product.brand": "simvendor", "ro.product.name": "simphone", "ro.product.device": "simphone",
            "ro.product.board": "sim", "ro.product.cpu.abi": "arm64-v8a",
            "ro.product.cpu.abilist": "arm64-v8a,armeabi-v7a,armeabi", "ro.hardware": "sim",
            "ro.serialno": serial, "ro.boot.serialno": serial, "ro.debuggable": "0", "ro.secure": "1",
            "ro.sf.lcd_density": "420", "sys.boot_completed": "1", "dev.bootcomplete": "1",
            "init.svc.bootanim": "stopped", "init.svc.adbd": "running", "persist.sys.timezone": "UTC",
            "persist.sys.usb.config": "adb", "wifi.interface": "wlan0", "net.bt.name": "Android",
        }

    # ------------------------------------------------------------------ bookkeeping
    def record(self, service, command=None):
        """Notes what the host asked for; True when the phone leaves under it (knob `unplug_on`),
        and the caller must then not answer."""
        entry = {"seq": next(self._command_seq), "time": time.time(), "service": service}
        if command is not None:
            entry["command"] = command
        self.commands.append(entry)
        if len(self.commands) > 20000:
            del self.commands[:10000]
        trigger = self.knobs.get("unplug_on")
        if not trigger or trigger not in (service if command is None else f"{service} {command}"):
            return False
        self.knobs["unplug_on"] = None
        if self.power_handler is not None:
            self.power_handler("unplug")
        return True

    def record_vnc_event(self, event):
        self.vnc_events.append({"seq": next(self._vnc_event_seq), "time": time.time(), **event})

    def later(self, delay, callback):
        """Runs callback after delay seconds on the loop; reset_runtime() cancels what is pending."""
        def fire():
            self._timers.discard(handle)
            callback()
        handle = asyncio.get_running_loop().call_later(delay, fire)
        self._timers.add(handle)
        return handle

    @property
    def sdk(self):
        try:
            return int(self.props.get("ro.build.version.sdk", "0"))
        except ValueError:
            return 0

    def new_pid(self):
        return next(Device._pid_counter) % 30000 + 2000

    def shell_pid(self):
        return 9000 + self.index % 1000

    def banner(self, features):
        return (f"device::ro.product.name={self.props.get('ro.product.name', '')};"
                f"ro.product.model={self.props.get('ro.product.model', '')};"
                f"ro.product.device={self.props.get('ro.product.device', '')};features={features}")

    # ------------------------------------------------------------------ device-side sockets
    def listen(self, port, handler):
        if port in self.listeners:
            return False
        self.listeners[port] = handler
        return True

    def unlisten(self, port, handler=None):
        if handler is None or self.listeners.get(port) is handler:
            self.listeners.pop(port, None)

    def connect(self, port):
        """Connects to a device-side listener; returns our end, or None when nothing listens."""
        handler = self.listeners.get(port)
        if handler is None:
            return None
        ours, theirs = connection_pair()
        task = spawn(handler(theirs), f"connection to device port {port}")
        task.add_done_callback(lambda t: theirs.close())
        return ours

    # ------------------------------------------------------------------ packages
    def install_package_bytes(self, data, replace, package_hint=None):
        """Installs an APK's content; returns (True, package) or (False, failure reason text)."""
        if self.knobs.get("install_failure"):
            return False, self.knobs["install_failure"]
        try:
            name = package_hint or apk.package_name(data, self.knobs.get("default_apk_package"))
        except apk.ApkError as error:
            return False, (f"INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl{self.new_pid()}.tmp/"
                           f"base.apk: {error}")
        existing = self.packages.get(name)
        if existing is not None and not replace:
            return False, f"INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install {name} without first uninstalling."
        if existing is not None and existing.system:
            return False, (f"INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package {name} signatures do not match "
                           "previously installed version; ignoring!")
        if existing is not None:
            self.force_stop(name)
            self.vfs.remove_system(existing.path.rsplit("/", 1)[0])
        token = base64.urlsafe_b64encode(hashlib.md5(f"{name}{time.time()}".encode()).digest()).decode()[:22]
        path = f"/data/app/{name}-{token}==/base.apk"
        self.vfs.install_system_file(path, data)
        profile = profile_for(name)
        uid = existing.uid if existing else self._allocate_uid()
        package = Package(name, path, False, uid, profile["activities"], profile["launcher"], profile["imes"],
                          profile["accessibility"])
        if existing is not None:
            package.granted = existing.granted
            package.appops = existing.appops
        self.packages[name] = package
        self.logcat.log("PackageManager", f"{'Replacing' if existing else 'Installing'} package {name} ({path})",
                        pid=1022)
        return True, name

    def _allocate_uid(self):
        uid = self._next_uid
        self._next_uid += 1
        return uid

    def uninstall_package(self, name):
        package = self.packages.get(name)
        if package is None:
            return False
        self.force_stop(name)
        del self.packages[name]
        if not package.system:
            self.vfs.remove_system(package.path.rsplit("/", 1)[0])
        # Its input methods and accessibility services disappear with it.
        enabled = [i for i in self.enabled_imes() if i not in package.imes]
        self.settings["secure"]["enabled_input_methods"] = ":".join(enabled)
        if self.settings["secure"].get("default_input_method") in package.imes:
            self.settings["secure"]["default_input_method"] = enabled[0] if enabled else LATIN_IME
        services = self.settings["secure"].get("enabled_accessibility_services")
        if services:
            remaining = [s for s in services.split(":") if not s.startswith(name + "/")]
            self.settings["secure"]["enabled_accessibility_services"] = ":".join(remaining)
        self.logcat.log("PackageManager", f"Removing package {name}", pid=1022)
        return True

    def available_imes(self):
        return [ime for package in self.packages.values() for ime in package.imes]

    def enabled_imes(self):
        value = self.settings["secure"].get("enabled_input_methods") or ""
        return [item.split(";")[0] for item in value.split(":") if item]

    # ------------------------------------------------------------------ processes and activities
    def ps_lists_all(self):
        forced = self.knobs.get("ps_all")
        return forced if forced is not None else self.sdk < 26

    def process_list(self):
        rows = [(user, pid, ppid, name) for user, pid, ppid, name in SYSTEM_PROCESSES]
        for name, pid in self.app_pids.items():
            package = self.packages.get(name)
            uid = package.uid if package else 10100
            rows.append((f"u0_a{uid - 10000}" if uid >= 10000 else "system", pid, 612, name))
        return rows

    def top_activity(self):
        return self.activity_stack[-1]

    def focused_window(self):
        if self.locked:
            return KEYGUARD_WINDOW
        package, cls = self.top_activity()
        return f"{package}/{cls}"

    def start_activity(self, package_name, cls):
        """Brings an activity to the front, starting its process; returns a warning text or None."""
        package = self.packages.get(package_name)
        if package is None or cls not in package.activities:
            return "missing"
        already_top = self.top_activity() == (package_name, cls) or (
            package_name == VNC_PACKAGE and self.top_activity()[0] == VNC_PACKAGE and package_name in self.app_pids)
        self.logcat.log("ActivityManager", f"START u0 {{cmp={component_short(package_name, cls)}}} from uid 2000",
                        pid=1022)
        if package_name not in self.app_pids and not any(name == package_name for *_, name in SYSTEM_PROCESSES):
            pid = self.new_pid()
            self.app_pids[package_name] = pid
            self.logcat.log("ActivityManager", f"Start proc {pid}:{package_name}/u0a{package.uid - 10000} for "
                            f"activity {component_short(package_name, cls)}", pid=1022)
            if package_name == VNC_PACKAGE:
                app = VncApp(self, package_name, pid)
                self.apps[package_name] = app
                app.start()
        if already_top:
            return "brought-to-front"
        self.activity_stack = [a for a in self.activity_stack if a != (package_name, cls)]
        self.activity_stack.append((package_name, cls))
        self.ime_visible = False
        if package_name == VNC_PACKAGE and cls.endswith(".MainActivity"):
            # The app's main activity opens its input activity on top of itself.
            def open_input_activity():
                if package_name in self.app_pids:
                    target = (package_name, f"{package_name}.InputActivity")
                    self.activity_stack = [a for a in self.activity_stack if a != target] + [target]
                    self.logcat.log("ActivityManager", f"Displayed {component_short(*target)}: +180ms", pid=1022)
            self.later(self.knobs.get("app_window_delay", 0.2), open_input_activity)
        return None

    def force_stop(self, package_name, reason="force-stop"):
        pid = self.app_pids.pop(package_name, None)
        app = self.apps.pop(package_name, None)
        if app is not None:
            app.stop()
        before = self.activity_stack[-1]
        self.activity_stack = [a for a in self.activity_stack if a[0] != package_name] or [LAUNCHER]
        if self.activity_stack[-1] != before:
            self.ime_visible = False
        if pid is not None:
            self.logcat.log("ActivityManager", f"Force stopping {package_name} appid="
                            f"{self.packages[package_name].uid if package_name in self.packages else 0} user=0: "
                            f"{reason}", pid=1022)
            self.logcat.log("ActivityManager", f"Killing {pid}:{package_name}/u0a (adj 0): stop {package_name}",
                            pid=1022)
        return pid is not None

    def kill_pid(self, pid):
        for package_name, app_pid in list(self.app_pids.items()):
            if app_pid == pid:
                self.force_stop(package_name, "killed")
                return True
        return False

    # ------------------------------------------------------------------ screen, keys, Wi-Fi
    def set_screen(self, on=None, locked=None, secure=None):
        if secure is not None:
            self.secure_lock = bool(secure)
        if on is not None and bool(on) != self.screen_on:
            self.screen_on = bool(on)
            message = "Waking up from sleep" if on else "Going to sleep due to power button"
            self.logcat.log("PowerManagerService", message, pid=1022)
            if not on:
                self.ime_visible = False
                if self.knobs.get("lock_on_screen_off", True):
                    self.locked = True
        if locked is not None:
            self.locked = bool(locked)
            if self.locked:
                self.ime_visible = False

    def record_input(self, event):
        self.input_events.append(event)

    def screenshot_png(self):
        """The screen as `screencap -p` prints it: the running VNC app's framebuffer, else the same
        drawing of the phone's own."""
        screen = next(iter(self.apps.values())).screen if self.apps else None
        if screen is None:
            if self._own_screen is None:
                serialno = self.props.get("ro.serialno", "")
                self._own_screen = rfb.Screen(lambda: (self.serial or serialno or "Android", serialno,
                                                       self.focused_window()))
            screen = self._own_screen
        screen.refresh()
        return png.encode(screen.pixels, rfb.WIDTH, rfb.HEIGHT, rfb.PALETTE)

    def key_event(self, code):
        if code == KEY_POWER:
            self.set_screen(on=not self.screen_on)
        elif code == KEY_SLEEP:
            self.set_screen(on=False)
        elif code == KEY_WAKEUP:
            self.set_screen(on=True)
        elif code == KEY_MENU:
            if self.screen_on and self.locked and not self.secure_lock:
                self.locked = False
        elif not self.screen_on or self.locked:
            return
        elif code == KEY_HOME:
            self.activity_stack = [a for a in self.activity_stack if a != LAUNCHER] + [LAUNCHER]
            self.ime_visible = False
        elif code == KEY_BACK:
            if self.ime_visible:
                self.ime_visible = False
            elif len(self.activity_stack) > 1 and self.top_activity() != LAUNCHER:
                self.activity_stack.pop()
        elif code == KEY_BUTTON_START:
            if self.top_activity()[0] == VNC_PACKAGE and self.top_activity()[1].endswith(".InputActivity"):
                self.ime_visible = True
        elif code == KEY_ESCAPE:
            self.ime_visible = False

    def set_wifi(self, on):
        self.wifi_on = bool(on)
        self.settings["global"]["wifi_on"] = "1" if on else "0"
        self.logcat.log("WifiService", f"setWifiEnabled: {str(bool(on)).lower()} pid=2000, uid=2000", pid=1022)

    # ------------------------------------------------------------------ boot and power
    def reset_runtime(self):
        """What a reboot loses: running apps, device sockets, reverse forwards, the log, timers."""
        for package_name in list(self.app_pids):
            self.force_stop(package_name, "shutdown")
        for handle in self._timers:
            handle.cancel()
        self._timers.clear()
        self.listeners.clear()
        self.reverse.clear()
        self.activity_stack = [LAUNCHER]
        self.ime_visible = False
        self.logcat.clear()

    def apply_logcat_rate(self):
        """Starts, changes or stops the phone's own log lines after the knob `logcat_rate`."""
        self.logcat.set_rate(float(self.knobs.get("logcat_rate") or 0))

    def uptime_text(self):
        up = time.monotonic() - self.booted_at
        return f"{up:.2f} {up * 7.3:.2f}\n"

    def begin_boot(self, duration):
        """Boot animation for `duration` seconds, then boot completed, with the keyguard shown."""
        self.booted_at = time.monotonic()
        self.screen_on = True
        self.locked = True
        if duration <= 0:
            self._finish_boot()
            return
        self.props["sys.boot_completed"] = ""
        self.props["dev.bootcomplete"] = ""
        self.props["init.svc.bootanim"] = "running"
        self.later(duration, self._finish_boot)

    def _finish_boot(self):
        self.props["sys.boot_completed"] = "1"
        self.props["dev.bootcomplete"] = "1"
        self.props["init.svc.bootanim"] = "stopped"
        self.logcat.log("ActivityManager", "Boot completed", pid=1022)

    def request_power(self, action):
        """reboot, bootloader, recovery, sideload or poweroff; the simulator takes the device away."""
        self.logcat.log("ShutdownThread", f"Rebooting, reason: {action}", pid=1022)
        if self.power_handler is not None:
            self.power_handler(action)

    # ------------------------------------------------------------------ control view
    def snapshot(self):
        return {
            "name": self.name, "serial": self.serial, "props": dict(self.props), "knobs": dict(self.knobs),
            "screen": {"on": self.screen_on, "locked": self.locked, "secure": self.secure_lock},
            "wifi": {"on": self.wifi_on, "ssid": self.wifi_ssid},
            "battery": dict(self.battery), "data_free_kb": self.data_free_kb,
            "focused_window": self.focused_window(), "ime_visible": self.ime_visible,
            "activity_stack": [f"{p}/{c}" for p, c in self.activity_stack],
            "running": dict(self.app_pids),
            "logcat": {"readers": self.logcat.reader_count(), "sessions": self.logcat.sessions,
                       "generated": self.logcat.generated},
            "vnc_app": {name: app.snapshot() for name, app in self.apps.items()},
            "packages": {name: p.snapshot() for name, p in self.packages.items() if not p.system},
            "settings": {ns: dict(values) for ns, values in self.settings.items()},
            "input": list(self.input_events),
            "listeners": sorted(self.listeners),
            "reverse": {local: remote for local, (remote, _t) in self.reverse.items()},
        }

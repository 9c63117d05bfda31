"""Drives the real adb (Debian's 1.0.41) against the device simulator.

Every test starts its own adb server on a free port (ANDROID_ADB_SERVER_PORT, with a HOME of its
own for the server's key files) and its own simulator process, and stops both afterwards.
"""

import io
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(os.path.dirname(HERE), "device_sim.py")
ADB = os.environ.get("ADB", "/usr/lib/android-sdk/platform-tools/adb")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
VNC = "com.zentrie.vncserverforandroid"
WINDOW_PATTERN = "'mCurrentFocus|mFocusedApp|mInputMethodTarget|mSurface'"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def ready_serials(devices_output):
    """The serials in state device, read the way the gateway reads `adb devices`."""
    serials = []
    for line in devices_output.split("\n")[1:]:
        words = line.split()
        if len(words) == 2 and words[1] == "device":
            serials.append(words[0])
    return serials


def no_blanks(text):
    return "".join(text.split())


class SimTestCase(unittest.TestCase):
    """An adb server and a simulator registered with it through `adb connect`."""

    devices = 1
    extra_args = ()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="devsim-test-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.server_port = free_port()
        self.env = dict(os.environ, HOME=self.home, ANDROID_ADB_SERVER_PORT=str(self.server_port))
        subprocess.run([ADB, "start-server"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=30)
        self.addCleanup(self._kill_server)
        self.sim_log = os.path.join(self.home, "simulator.log")
        with open(self.sim_log, "w") as log:
            self.sim = subprocess.Popen([PYTHON, SIMULATOR, "--devices", str(self.devices), "--adb-server-port",
                                         str(self.server_port), *self.sim_mode_args(), *self.extra_args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                        env=self.env, text=True)
        self.addCleanup(self._stop_simulator)
        line = self.sim.stdout.readline()
        if not line:
            with open(self.sim_log) as log:
                self.fail("simulator did not start: " + log.read())
        self.info = json.loads(line)
        self.serials = [d["serial"] for d in self.info["devices"]]
        self.serial = self.serials[0] if self.serials else None

    def sim_mode_args(self):
        return ["--connect"]

    def _stop_simulator(self):
        self.sim.terminate()
        try:
            self.sim.wait(10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()
        self.sim.stdout.close()

    def _kill_server(self):
        subprocess.run([ADB, "kill-server"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    # -- helpers
    def adb(self, *words, serial=None, timeout=20):
        """adb's merged standard output and error, as the gateway reads it."""
        command = [ADB] + (["-s", serial] if serial else []) + list(words)
        result = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=timeout)
        return result.stdout.decode("utf-8", "replace")

    def on_device(self, *words, serial=None):
        return self.adb(*words, serial=serial or self.serial)

    def shell(self, *words, serial=None):
        return self.on_device("shell", *words, serial=serial)

    def control(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.info['control_port']}{path}", method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def wait_for(self, predicate, timeout=30.0, message="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"timed out waiting for {message}")

    def window_lines(self):
        return self.shell("dumpsys", "window", "windows", "|", "grep", "-E", WINDOW_PATTERN)

    def write_host_file(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path


class DeviceListTest(SimTestCase):
    devices = 3

    def test_devices_are_listed_in_state_device(self):
        self.assertEqual(sorted(ready_serials(self.adb("devices"))), sorted(self.serials))
        self.assertTrue(all(s.startswith("127.0.0.1:") for s in self.serials))
        long_format = self.adb("devices", "-l")
        self.assertIn("model:SimPhone", long_format)

    def test_unplug_removes_the_device_and_plug_brings_it_back(self):
        status, _ = self.control("POST", "/devices/sim-1/unplug")
        self.assertEqual(status, 200)
        self.assertNotIn(self.serials[1], self.adb("devices"))
        self.assertEqual(sorted(ready_serials(self.adb("devices"))), sorted([self.serials[0], self.serials[2]]))
        # While unplugged the phone keeps its port, which is its serial: no other program takes it.
        port = int(self.serials[1].rsplit(":", 1)[1])
        with socket.socket() as other, self.assertRaises(OSError):
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", port))
        self.control("POST", f"/devices/{self.serials[1]}/plug")
        self.assertIn(self.serials[1], ready_serials(self.adb("devices")))
        self.assertEqual(self.shell("getprop", "ro.serialno", serial=self.serials[1]).strip(), "SIM00001")

    def test_control_rejects_unknown_devices_and_knobs(self):
        self.assertEqual(self.control("GET", "/devices/nope")[0], 404)
        self.assertEqual(self.control("POST", "/devices/sim-0/knobs", {"no_such_knob": 1})[0], 400)
        self.assertEqual(self.control("POST", "/devices", {"knobs": {"no_such_knob": 1}})[0], 400)


class ShellCommandTest(SimTestCase):
    """The device commands of the gateway's adb interface, with the tests it applies to their output."""

    def test_gateway_commands_answer_what_the_gateway_tests(self):
        pattern_words = ["dumpsys", "window", "windows", "|", "grep", "-E", WINDOW_PATTERN]
        cases = [
            (["getprop", "ro.build.version.release"], lambda out: out.strip() == "10"),
            (["getprop", "ro.build.version.sdk"], lambda out: out.strip() == "29"),
            (["getprop", "ro.product.model"], lambda out: out.strip() == "SimPhone"),
            (["getprop", "ro.product.cpu.abi"], lambda out: out.strip() == "arm64-v8a"),
            (["getprop", "ro.product.vendor.manufacturer"], lambda out: out.strip() == "SimVendor"),
            (["getprop", "no.such.property"], lambda out: out == "\n"),
            (["getprop", "init.svc.bootanim"], lambda out: "stopped" in out.lower()),
            (["getprop", "sys.boot_completed"], lambda out: "1" in out),
            (["dumpsys", "netstats", "|", "grep", "wlan"], lambda out: "networkId" in out),
            (["dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"], lambda out: "mScreenOn=true" in no_blanks(out)),
            (["dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"],
             lambda out: "mDreamingLockscreen=false" in no_blanks(out)),
            (pattern_words, lambda out: "com.android.launcher3.Launcher" in out and "mCurrentFocus=" in out),
            (["input", "keyevent", "224"], lambda out: no_blanks(out) == ""),
            (["pm", "list", "packages", "com.android.settings"],
             lambda out: "package:com.android.settings" in out.replace("\r", "\n").split("\n")),
            (["pm", "list", "packages", "com.android.setting"],
             lambda out: "package:com.android.setting" not in out.split("\n")),
            (["pm", "list", "packages", "-f"],
             lambda out: "package:/system/priv-app/Settings/Settings.apk=com.android.settings" in out.split("\n")),
            (["pm", "uninstall", "--user", "0", "com.example.absent"], lambda out: "success" not in out.lower()),
            (["pm", "grant", "com.example.absent", "android.permission.CAMERA"], lambda out: out != ""),
            (["pm", "grant", "com.android.chrome", "android.permission.CAMERA"], lambda out: out == ""),
            (["pm", "grant", "com.android.chrome", "android.permission.WRITE_SETTINGS"],
             lambda out: "not a changeable permission type" in out),
            (["cmd", "appops", "set", "com.android.chrome", "PROJECT_MEDIA", "allow"], lambda out: out == ""),
            (["cmd", "appops", "set", "com.example.absent", "PROJECT_MEDIA", "ignore"],
             lambda out: "No UID for com.example.absent" in out),
            (["cmd", "appops", "set", "com.android.chrome", "android:mock_location", "deny"], lambda out: out == ""),
            (["settings", "put", "secure", "enabled_accessibility_services", "com.android.chrome/.A"],
             lambda out: out == ""),
            (["settings", "get", "secure", "enabled_accessibility_services"],
             lambda out: out.strip() == "com.android.chrome/.A"),
            (["settings", "get", "secure", "default_input_method"],
             lambda out: out.strip() == "com.android.inputmethod.latin/.LatinIME"),
            (["am", "start", "-n", '"com.android.settings/com.android.settings.Settings"', "-a",
              "android.intent.action.Main", "-c", "android.intent.category.LAUNCHER"],
             lambda out: "Starting: Intent" in out and "Error" not in out),
            (["am", "start", "-n", "com.example.absent/.Main"],
             lambda out: "Starting: Intent" in out and "does not exist" in out),
            (["cmd", "package", "resolve-activity", "--brief", "com.android.settings", "|", "tail", "-n", "1"],
             lambda out: no_blanks(out) == "com.android.settings/.Settings"),
            (["cmd", "package", "resolve-activity", "--brief", "com.android.shell", "|", "tail", "-n", "1"],
             lambda out: "no activity found" in out.lower()),
            (["am", "force-stop", "com.android.settings"], lambda out: out == ""),
            (["ime", "enable", "com.example.absent/.Ime"],
             lambda out: "now enabled" not in out and "already enabled" not in out),
            (["ime", "set", "com.example.absent/.Ime"], lambda out: "cannot" in out),
            (["ls", "/data/local/tmp/absent.properties"], lambda out: "No such file or directory" in out),
            (["cat", "/data/local/tmp/absent.properties"], lambda out: "No such file or directory" in out),
            (["ps", "-A", "|", "grep", "com.android.systemui"], lambda out: "com.android.systemui" in out),
            (["pidof", "com.android.launcher3"], lambda out: out.strip().isdigit()),
        ]
        for words, check in cases:
            with self.subTest(command=" ".join(words)):
                output = self.shell(*words)
                self.assertTrue(check(output), f"unexpected output {output!r}")

    def test_input_is_recorded_and_screencap_prints_the_screen_as_png(self):
        self.shell("input", "keyevent", "4")
        self.shell("input", "text", "'a%sb;$(c)'")
        status, state = self.control("GET", "/devices/sim-0")
        self.assertEqual(status, 200)
        self.assertEqual(state["input"][-2:], [{"keyevent": 4}, {"text": "a b;$(c)"}])

        command = [ADB, "-s", self.serial, "exec-out", "screencap", "-p"]
        png = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             timeout=20, check=True).stdout
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (360, 640))
        data, at = b"", 8
        while at < len(png):
            (length,), kind = struct.unpack(">I", png[at:at + 4]), png[at + 4:at + 8]
            if kind == b"IDAT":
                data += png[at + 8:at + 8 + length]
            at += 12 + length
        rows = zlib.decompress(data)
        stride = 1 + width * 4
        pixel = lambda x, y: tuple(rows[y * stride + 1 + x * 4:y * stride + 4 + x * 4])
        self.assertEqual([pixel(0, 0), pixel(359, 0), pixel(0, 639), pixel(359, 639)],
                         [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)])
        self.assertIn("usage", self.shell("screencap"))

    def test_screen_wifi_and_properties_follow_the_control_interface(self):
        screen_on = ["dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"]
        unlocked = ["dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"]
        self.control("POST", "/devices/sim-0/screen", {"on": False})
        self.assertIn("mScreenOn=false", no_blanks(self.shell(*screen_on)))
        self.assertIn("mDreamingLockscreen=true", no_blanks(self.shell(*unlocked)))
        self.assertIn("StatusBar", self.window_lines())  # the keyguard has the focus
        self.shell("input", "keyevent", "224")
        self.assertIn("mScreenOn=true", no_blanks(self.shell(*screen_on)))
        self.assertIn("mDreamingLockscreen=true", no_blanks(self.shell(*unlocked)))
        self.shell("input", "keyevent", "82")
        self.assertIn("mDreamingLockscreen=false", no_blanks(self.shell(*unlocked)))
        self.control("POST", "/devices/sim-0/screen", {"locked": True, "secure": True})
        self.shell("input", "keyevent", "82")  # a secure lock does not yield to the menu key
        self.assertIn("mDreamingLockscreen=true", no_blanks(self.shell(*unlocked)))

        self.control("POST", "/devices/sim-0/wifi", {"on": False})
        self.assertNotIn("networkId", self.shell("dumpsys", "netstats", "|", "grep", "wlan"))
        self.shell("svc", "wifi", "enable")
        self.assertIn("networkId", self.shell("dumpsys", "netstats", "|", "grep", "wlan"))

        self.control("POST", "/devices/sim-0/props", {"ro.product.vendor.manufacturer": None,
                                                      "ro.build.version.sdk": "23"})
        self.assertEqual(self.shell("getprop", "ro.product.vendor.manufacturer"), "\n")
        self.assertEqual(self.shell("getprop", "ro.build.version.sdk").strip(), "23")

        status, answer = self.control("GET", "/devices/sim-0/commands")
        self.assertEqual(status, 200)
        commands = [c.get("service", "") for c in answer["commands"]]
        self.assertTrue(any(c.endswith(":getprop ro.build.version.sdk") for c in commands), commands)

    def test_battery_storage_and_uptime_follow_the_control_interface(self):
        status, _ = self.control("POST", "/devices/sim-0/battery", {"level": 9, "usb": False, "temperature": -40})
        self.assertEqual(status, 200)
        battery = self.shell("dumpsys", "battery")
        for line in ("  USB powered: false", "  level: 9", "  temperature: -40"):
            self.assertIn(line + "\n", battery)
        self.assertEqual(self.control("POST", "/devices/sim-0/battery", {"charge": 1})[0], 400)
        self.control("POST", "/devices/sim-0/storage", {"data_free_kb": 1234})
        rows = self.shell("df", "/data").splitlines()
        self.assertEqual(rows[0].split()[3], "Available")
        self.assertEqual(rows[1].split()[3], "1234")
        first = float(self.shell("cat", "/proc/uptime").split()[0])
        self.wait_for(lambda: float(self.shell("cat", "/proc/uptime").split()[0]) > first, message="uptime to grow")
        self.assertIn("Wi-Fi is enabled", self.shell("dumpsys wifi | grep 'Wi-Fi is'"))
        self.assertIn("mWakefulness=Awake", self.shell("dumpsys power | grep -E 'mWakefulness=|Display Power'"))

    def test_shell_exit_status_streams_and_quoting(self):
        completed = subprocess.run([ADB, "-s", self.serial, "shell", "ls", "/absent"], env=self.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        self.assertEqual(completed.returncode, 1)
        self.assertEqual(completed.stdout, "")
        self.assertEqual(completed.stderr, "ls: /absent: No such file or directory\n")
        self.assertEqual(self.shell("echo 'a  b' \"$HOME\" | grep -c b; echo $?"), "1\n0\n")
        self.assertEqual(self.shell("getprop ro.absent || echo fallback && echo done"), "\ndone\n")
        self.assertEqual(self.shell("echo hi > /data/local/tmp/x.txt && cat /data/local/tmp/x.txt"), "hi\n")
        self.assertIn("Permission denied", self.shell("echo hi > /data/x.txt"))
        self.assertIn("inaccessible or not found", self.shell("nosuchtool"))


class FileTransferTest(SimTestCase):
    def test_push_pull_copy_and_remove(self):
        content = b"[DeviceSettings]\nvnc_port = 7000\n\n" + bytes(range(256)) * 300
        local = self.write_host_file("telvane_config.properties", content)
        remote = "/data/local/tmp/telvane_config.properties"
        output = self.on_device("push", local, remote)
        self.assertIn("1 file pushed", output)
        for failure in ("permission denied", "couldn't create file", "cannot stat", "no such file or directory"):
            self.assertNotIn(failure, output.lower())
        self.assertEqual(self.shell("ls", remote).strip(), remote)
        pulled = os.path.join(self.home, "pulled")
        self.assertIn("1 file pulled", self.on_device("pull", remote, pulled))
        with open(pulled, "rb") as handle:
            self.assertEqual(handle.read(), content)
        completed = subprocess.run([ADB, "-s", self.serial, "exec-out", "cat", remote], env=self.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        self.assertEqual(completed.stdout, content)

        self.assertEqual(self.shell("cp", remote, "/data/local/tmp/copy.properties"), "")
        self.assertEqual(self.shell("cat", "/data/local/tmp/copy.properties").encode("utf-8", "surrogateescape")[:16],
                         content[:16])
        self.assertIn("copy.properties", self.shell("ls", "/data/local/tmp"))

        # A folder as destination takes the file name; missing folders on the way are created.
        self.assertIn("1 file pushed", self.on_device("push", local, "/sdcard/Download/"))
        self.assertIn("telvane_config.properties", self.shell("ls", "/sdcard/Download"))
        self.assertIn("1 file pushed", self.on_device("push", local, "/sdcard/Download/new/deep.properties"))
        self.assertIn("deep.properties", self.shell("ls", "/sdcard/Download/new"))
        self.assertIn("is a directory", self.on_device("push", local, "/sdcard/Download/other/").lower())

        refused = self.on_device("push", local, "/system/app/x.properties").lower()
        self.assertIn("couldn't create file", refused)
        self.assertIn("read-only file system", refused)
        self.assertIn("No such file or directory", self.on_device("pull", "/data/local/tmp/absent", pulled))

        self.assertEqual(self.shell("rm", remote), "")
        self.assertIn("No such file or directory", self.shell("ls", remote))
        _, answer = self.control("GET", "/devices/sim-0/file?path=/sdcard/Download/new/deep.properties")
        self.assertEqual(answer["size"], len(content))

    def test_command_delay_holds_back_shell_and_sync_alike(self):
        local = self.write_host_file("small.properties", b"[DeviceSettings]\n")
        status, _ = self.control("POST", "/devices/sim-0/knobs", {"command_delay": 0.4})
        self.assertEqual(status, 200)
        for words in (("shell", "echo", "hi"), ("push", local, "/data/local/tmp/small.properties")):
            start = time.monotonic()
            output = self.on_device(*words)
            self.assertGreaterEqual(time.monotonic() - start, 0.4, words)
            self.assertTrue("hi" in output or "1 file pushed" in output, output)
        _, answer = self.control("GET", "/devices/sim-0/file?path=/data/local/tmp/small.properties")
        self.assertTrue(answer["exists"])
        # Long enough that an unheld command, a round trip through adb, stays below it however
        # busy the machine is.
        held = 5.0
        self.control("POST", "/devices/sim-0/knobs", {"command_delay": 0, "delay_on": {"echo slow": held}})
        for words, slow in ((("echo", "slow"), True), (("echo", "quick"), False)):
            start = time.monotonic()
            self.shell(*words)
            self.assertEqual(time.monotonic() - start >= held, slow, words)

    def test_unplug_on_takes_the_phone_away_before_that_command_is_answered(self):
        local = self.write_host_file("new.properties", b"new\n")
        self.shell("echo", "old", ">", "/data/local/tmp/kept.properties")
        for knob, words in (("mv ", ("shell", "mv", "/data/local/tmp/kept.properties", "/data/local/tmp/moved")),
                            ("SEND /data/local/tmp/kept", ("push", local, "/data/local/tmp/kept.properties"))):
            status, knobs = self.control("POST", "/devices/sim-0/knobs", {"unplug_on": knob})
            self.assertEqual((status, knobs["unplug_on"]), (200, knob))
            output = self.on_device(*words)
            self.assertNotIn("1 file pushed", output)
            self.assertNotIn(self.serial, self.adb("devices"))
            _, state = self.control("GET", "/devices/sim-0")
            self.assertEqual((state["state"], state["knobs"]["unplug_on"]), ("unplugged", None))
            _, kept = self.control("GET", "/devices/sim-0/file?path=/data/local/tmp/kept.properties")
            self.assertEqual(kept["content"], "old\n", words)
            self.control("POST", "/devices/sim-0/plug")
            self.assertIn(self.serial, ready_serials(self.adb("devices")))


def make_apk(package):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("AndroidManifest.xml", f'<manifest package="{package}"><application/></manifest>')
        archive.writestr("classes.dex", b"dex\n035\0" + bytes(5000))
    return buffer.getvalue()


class InstallTest(SimTestCase):
    def test_streamed_install_prints_both_lines(self):
        apk = self.write_host_file("app-debug.apk", os.urandom(200_000))  # not a zip: the VNC app
        output = self.on_device("install", "-r", apk)
        self.assertIn("performing streamed install", output.lower())
        self.assertIn("success", output.lower())
        self.assertIn(f"package:{VNC}", self.shell("pm", "list", "packages", VNC).split("\n"))
        self.assertTrue(self.shell("pm", "path", VNC).startswith(f"package:/data/app/{VNC}-"))

        demo = self.write_host_file("demo.apk", make_apk("com.example.demo"))
        self.assertIn("Success", self.on_device("install", "-r", demo))
        listed = self.shell("pm", "list", "packages", "-3").split()
        self.assertEqual(sorted(listed), sorted([f"package:{VNC}", "package:com.example.demo"]))

        self.control("POST", "/devices/sim-0/knobs", {"install_failure": "INSTALL_FAILED_INSUFFICIENT_STORAGE"})
        refused = self.on_device("install", "-r", demo)
        self.assertIn("INSTALL_FAILED_INSUFFICIENT_STORAGE", refused)
        self.assertNotIn("success", refused.lower())

    def test_install_from_a_device_path_and_uninstall(self):
        self.on_device("push", self.write_host_file("demo.apk", make_apk("com.example.demo")),
                       "/sdcard/Download/demo.apk")
        self.assertEqual(self.shell("cp", "/sdcard/Download/demo.apk", "/data/local/tmp/demo.apk"), "")
        self.assertIn("success", self.shell("pm", "install", "-r", "/data/local/tmp/demo.apk").lower())
        self.assertNotIn("success", self.shell("pm", "install", "-r", "/data/local/tmp/absent.apk").lower())
        self.assertIn("Failure", self.shell("pm", "install", "/data/local/tmp/demo.apk"))  # no -r: already there
        listed = self.shell("pm", "list", "packages", "-f", "|", "grep", "demo")
        self.assertRegex(listed, r"^package:/data/app/com\.example\.demo-[^/]+/base\.apk=com\.example\.demo\n$")
        self.assertIn("Success", self.shell("pm", "uninstall", "--user", "0", "com.example.demo"))
        self.assertEqual(self.shell("pm", "list", "packages", "com.example.demo"), "")


class VncAppTest(SimTestCase):
    """The automation's road: settings file, install, rights, input method, launch, windows, VNC port."""

    def test_provision_launch_forward_and_stop(self):
        vnc_port = free_port()
        settings = f"[DeviceSettings]\nvnc_port = {vnc_port}\nremote_adb_port = 35000\n\n[Metadata]\nserial = x\n\n"
        self.on_device("push", self.write_host_file("telvane_config.properties", settings.encode()),
                       "/data/local/tmp/telvane_config.properties")
        apk = self.write_host_file("app-debug.apk", b"not really an apk" * 100)
        self.assertIn("Success", self.on_device("install", "-r", apk))
        for words in (["cmd", "appops", "set", VNC, "PROJECT_MEDIA", "allow"],
                      ["settings", "put", "secure", "enabled_accessibility_services", f"{VNC}/.InputService"],
                      ["pm", "grant", VNC, "android.permission.WRITE_SECURE_SETTINGS"],
                      ["pm", "grant", VNC, "android.permission.ACCESS_COARSE_LOCATION"],
                      ["pm", "grant", VNC, "android.permission.ACCESS_FINE_LOCATION"],
                      ["cmd", "appops", "set", VNC, "android:mock_location", "allow"]):
            with self.subTest(command=" ".join(words)):
                self.assertEqual(self.shell(*words), "")
        keyboard = f"{VNC}/.KeyboardService"
        self.assertIn(f"Input method {keyboard}: now enabled", self.shell("ime", "enable", keyboard))
        self.assertIn(f"Input method {keyboard}: already enabled", self.shell("ime", "enable", keyboard))
        selected = self.shell("ime", "set", keyboard)
        self.assertIn(keyboard, selected)
        self.assertNotIn("cannot", selected)
        self.assertEqual(self.shell("settings", "get", "secure", "default_input_method").strip(), keyboard)

        started = self.shell("am", "start", "-n", f'"{VNC}/{VNC}.MainActivity"', "-a", "android.intent.action.Main",
                             "-c", "android.intent.category.LAUNCHER")
        self.assertIn("Starting: Intent", started)
        self.wait_for(lambda: f"{VNC}.InputActivity" in self.window_lines(), message="the input window")
        self.assertNotIn("Surface(name=InputMethod)", self.window_lines())
        self.assertEqual(self.shell("input", "keyevent", "108"), "")
        self.assertIn("Surface(name=InputMethod)", self.window_lines())
        self.shell("input", "keyevent", "111")
        self.assertNotIn("Surface(name=InputMethod)", self.window_lines())
        # Like a real phone, the input method target line names "InputMethod" even with no keyboard shown.
        self.assertIn("InputMethod", self.window_lines())
        self.control("POST", "/devices/sim-0/knobs", {"ime_target_line": False})
        self.assertNotIn("InputMethod", self.window_lines())

        # The process list: toybox ps shows only the shell's own processes from SDK 26 on.
        self.assertIn(VNC, self.shell("ps", "-A", "|", "grep", VNC))
        self.assertNotIn(VNC, self.shell("ps", "|", "grep", VNC))
        self.control("POST", "/devices/sim-0/knobs", {"ps_all": True})
        self.assertIn(VNC, self.shell("ps", "|", "grep", VNC))

        self.assertEqual(no_blanks(self.on_device("forward", f"tcp:{vnc_port}", f"tcp:{vnc_port}")), str(vnc_port))
        with socket.create_connection(("127.0.0.1", vnc_port), timeout=5) as client:
            client.settimeout(5)
            self.assertEqual(client.recv(12), b"RFB 003.008\n")
            client.sendall(b"RFB 003.008\n")
            self.assertEqual(client.recv(2), b"\x01\x01")  # one security type: None

        _, state = self.control("GET", "/devices/sim-0")
        self.assertEqual(state["vnc_app"][VNC]["port"], vnc_port)

        self.control("POST", "/devices/sim-0/app/kill")
        self.assertNotIn(VNC, self.shell("ps", "|", "grep", VNC))
        self.assertNotIn(f"{VNC}.InputActivity", self.window_lines())
        self.assertEqual(self.on_device("forward", "--remove", f"tcp:{vnc_port}"), "")

        self.assertEqual(self.shell("cmd", "appops", "set", VNC, "PROJECT_MEDIA", "ignore"), "")
        self.assertIn("Success", self.shell("pm", "uninstall", "--user", "0", VNC))
        self.assertEqual(self.shell("settings", "get", "secure", "default_input_method").strip(),
                         "com.android.inputmethod.latin/.LatinIME")
        self.assertIn("No UID", self.shell("cmd", "appops", "set", VNC, "PROJECT_MEDIA", "ignore"))

    def test_logcat_streams_the_app_lines(self):
        self.control("POST", "/devices/sim-0/install", {"package": VNC})
        self.control("POST", "/devices/sim-0/knobs", {"app_heartbeat": 0.1})
        process = subprocess.Popen([ADB, "-s", self.serial, "logcat"], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.control("POST", "/devices/sim-0/app/start")
            seen = []
            while len([line for line in seen if b"zentrie" in line.lower()]) < 3:
                line = process.stdout.readline()
                self.assertTrue(line, "logcat ended early")
                seen.append(line)
            self.control("POST", "/devices/sim-0/logcat", {"tag": "Probe", "message": "marker-line"})
            while b"marker-line" not in line:
                line = process.stdout.readline()
                self.assertTrue(line, "logcat ended early")
            self.assertIn(b" I Probe   : marker-line", line)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
        dumped = self.shell("logcat", "-d", "-s", "Probe")
        self.assertIn("marker-line", dumped)
        self.assertNotIn("ActivityManager", dumped)


class ReverseTest(SimTestCase):
    def test_reverse_forward_reaches_the_host_and_is_listed(self):
        port = free_port()
        with socket.socket() as server:
            server.bind(("127.0.0.1", port))
            server.listen()
            server.settimeout(5)
            self.assertEqual(no_blanks(self.on_device("-a", "reverse", f"tcp:{port}", f"tcp:{port}")), str(port))
            self.assertIn(f"tcp:{port} tcp:{port}", self.on_device("reverse", "--list"))
            # An app on the phone connecting to its own port reaches the host's server.
            _, tunnel = self.control("POST", "/devices/sim-0/connect", {"port": port})
            with socket.create_connection(("127.0.0.1", tunnel["host_port"]), timeout=5) as phone_side:
                accepted, _ = server.accept()
                with accepted:
                    phone_side.sendall(b"POST / HTTP/1.0\r\n\r\n")
                    self.assertEqual(accepted.recv(100), b"POST / HTTP/1.0\r\n\r\n")
                    accepted.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
                    phone_side.settimeout(5)
                    self.assertEqual(phone_side.recv(100), b"HTTP/1.0 200 OK\r\n\r\n")
        self.assertEqual(self.on_device("reverse", "--remove", f"tcp:{port}"), "")
        self.assertNotIn(f"tcp:{port}", self.on_device("reverse", "--list"))
        self.assertIn("not found", self.on_device("reverse", "--remove", f"tcp:{port}"))

    def test_reverse_failure_refuses_every_new_reverse_with_its_reason(self):
        port = free_port()
        self.control("POST", "/devices/sim-0/knobs", {"reverse_failure": "cannot bind listener: busy"})
        answer = self.on_device("reverse", f"tcp:{port}", f"tcp:{port}")
        self.assertIn("cannot bind listener: busy", answer)
        self.assertNotIn(f"tcp:{port}", self.on_device("reverse", "--list"))
        self.control("POST", "/devices/sim-0/knobs", {"reverse_failure": None})
        self.assertEqual(no_blanks(self.on_device("-a", "reverse", f"tcp:{port}", f"tcp:{port}")), str(port))


class RebootTest(SimTestCase):
    # The boot lasts long enough that the phone is still seen booting on a busy machine, where the
    # adb calls between its return and the two reads take seconds; the test then waits for its end.
    extra_args = ("--reboot-delay", "0.3", "--boot-time", "8")

    def test_reboot_leaves_and_comes_back_booting(self):
        self.control("POST", "/devices/sim-0/install", {"package": VNC})
        self.control("POST", "/devices/sim-0/app/start")
        self.shell("reboot")
        self.assertNotIn(self.serial, ready_serials(self.adb("devices")))
        self.wait_for(lambda: self.serial in ready_serials(self.adb("devices")), message="the device to return")
        booting = self.shell("getprop", "sys.boot_completed", ";", "getprop", "init.svc.bootanim")
        self.assertEqual(booting.split(), ["running"])  # boot_completed empty, the animation running
        self.wait_for(lambda: "stopped" in self.shell("getprop", "init.svc.bootanim"), message="boot completed")
        self.assertIn("1", self.shell("getprop", "sys.boot_completed"))
        self.assertIn("mDreamingLockscreen=true", no_blanks(self.shell("dumpsys", "window", "|", "grep", "-i",
                                                                       "mDreamingLockscreen")))
        self.assertEqual(self.shell("pidof", VNC), "")  # nothing survives a reboot but storage

        self.shell("reboot", "-p")
        self.wait_for(lambda: self.serial not in self.adb("devices"), message="power off")
        time.sleep(0.5)
        self.assertNotIn(self.serial, self.adb("devices"))
        self.control("POST", "/devices/sim-0/power-on", {"boot_time": 0})
        self.assertIn(self.serial, ready_serials(self.adb("devices")))


class ReconnectTest(SimTestCase):
    devices = 2
    extra_args = ("--reconnect", "0.2")

    def test_devices_come_back_after_the_server_restarts(self):
        self.assertEqual(sorted(ready_serials(self.adb("devices"))), sorted(self.serials))
        self._kill_server()
        subprocess.run([ADB, "start-server"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=30)
        self.wait_for(lambda: sorted(ready_serials(self.adb("devices"))) == sorted(self.serials),
                      message="both devices registered again")
        # An unplugged device stays away: only online devices are registered again.
        self.control("POST", "/devices/sim-0/unplug")
        time.sleep(0.5)
        self.assertEqual(ready_serials(self.adb("devices")), [self.serials[1]])


class EmulatorModeTest(SimTestCase):
    devices = 2

    def sim_mode_args(self):
        return ["--emulator"]

    def test_emulators_are_listed_and_unplugged(self):
        for device in self.info["devices"]:
            self.assertEqual(device["serial"], f"emulator-{device['port'] - 1}")
        self.assertEqual(sorted(ready_serials(self.adb("devices"))), sorted(self.serials))
        self.assertEqual(self.shell("getprop", "ro.serialno", serial=self.serials[1]).strip(), "SIM00001")
        self.control("POST", "/devices/sim-0/unplug")
        self.assertEqual(ready_serials(self.adb("devices")), [self.serials[1]])
        self.assertNotIn(self.serials[0], self.adb("devices"))


class HundredDevicesTest(SimTestCase):
    devices = 100

    def test_hundred_devices_in_one_process_are_listed(self):
        self.assertEqual(len(set(self.serials)), 100)
        self.assertEqual(sorted(ready_serials(self.adb("devices"))), sorted(self.serials))
        self.assertEqual(self.shell("getprop", "ro.serialno", serial=self.serials[-1]).strip(), "SIM00099")


if __name__ == "__main__":
    unittest.main()

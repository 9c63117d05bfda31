"""dumpsys: the system services' state dumps, shaped like Android 10's (abridged)."""

import hashlib
import time

from .device import KEYGUARD_WINDOW, LAUNCHER, component_short
from .shell import command

SERVICES = ("activity", "battery", "connectivity", "deviceidle", "input_method", "netstats", "package", "power",
            "wifi", "window", "accessibility")


def _hash(name):
    return hashlib.md5(name.encode()).hexdigest()[:7]


def _window(name):
    return f"Window{{{_hash(name)} u0 {name}}}"


def _activity_record(package, cls):
    return f"ActivityRecord{{{_hash(package + cls + 'r')} u0 {component_short(package, cls)} t{12 + len(package) % 7}}}"


def _window_block(index, name, package, uid, has_surface, kind):
    lines = [f"  Window #{index} {_window(name)}:",
             f"    mDisplayId=0 rootTaskId=1 mSession=Session{{{_hash(name + 's')} 1310:u0a{uid % 10000}}} "
             f"mClient=android.os.BinderProxy@{_hash(name + 'c')}",
             f"    mOwnerUid={uid} mShowToOwnerOnly=false package={package} appop=NONE",
             f"    mAttrs={{(0,0)(fillxfill) ty={kind} fmt=TRANSLUCENT}}",
             f"    mHasSurface={str(has_surface).lower()} isReadyForDisplay()={str(has_surface).lower()} "
             "mWindowRemovalAllowed=false"]
    if has_surface:
        lines += [f"    WindowStateAnimator{{{_hash(name + 'a')} {name}}}:",
                  f"      mSurface=Surface(name={name})/@0x{_hash(name + 'p')}",
                  "      Surface: shown=true layer=0 alpha=1.0 rect=(0.0,0.0) 1080 x 1920"]
    lines.append(f"    isOnScreen={str(has_surface).lower()}")
    lines.append(f"    isVisible={str(has_surface).lower()}")
    return lines


def window_list(device):
    """The lines of `dumpsys window windows`."""
    lit = device.screen_on
    top_visible = lit and not device.locked
    lines = ["WINDOW MANAGER WINDOWS (dumpsys window windows)"]
    index = 0
    entries = [("NavigationBar", "com.android.systemui", 10023, lit, "NAVIGATION_BAR"),
               (KEYGUARD_WINDOW, "com.android.systemui", 10023, lit, "STATUS_BAR"),
               ("InputMethod", device.settings["secure"].get("default_input_method", "").split("/")[0], 10040,
                lit and device.ime_visible and top_visible, "INPUT_METHOD")]
    for position, (package, cls) in enumerate(reversed(device.activity_stack)):
        owner = device.packages.get(package)
        entries.append((f"{package}/{cls}", package, owner.uid if owner else 10000, top_visible and position == 0,
                        "BASE_APPLICATION"))
    if device.top_activity() == LAUNCHER:
        entries.append(("com.android.systemui.ImageWallpaper", "com.android.systemui", 10023, top_visible,
                        "WALLPAPER"))
    for name, package, uid, has_surface, kind in entries:
        lines += _window_block(len(entries) - 1 - index, name, package, uid, has_surface, kind)
        index += 1
    focus = device.focused_window()
    top_package, top_cls = device.top_activity()
    lines += ["", "  mGlobalConfiguration={1.0 ?mcc?mnc [en_US] ldltr sw411dp w411dp h773dp 420dpi nrml long port "
              "finger qwerty/v/v -nav/h s.6}", "  mHasPermanentDpad=false", "  mTopFocusedDisplayId=0"]
    if device.knobs.get("ime_target_line", True) and not device.locked:
        lines.append(f"  mInputMethodTarget in display# 0 {_window(f'{top_package}/{top_cls}')}")
    lines += ["  mInTouchMode=true",
              f"  mCurrentFocus={_window(focus)}",
              f"  mFocusedApp=AppWindowToken{{{_hash(top_package + 't')} token=Token{{{_hash(top_package + 'k')} "
              f"{_activity_record(top_package, top_cls)}}}}}"]
    return lines


def policy_lines(device):
    on = str(device.screen_on).lower()
    return ["WINDOW MANAGER POLICY STATE (dumpsys window policy)",
            "    mSafeMode=false mSystemReady=true mSystemBooted=true",
            "    mLidState=-1 mLidOpenRotation=-1 mCameraLensCoverState=-1 mHdmiPlugged=false",
            "    mLastSystemUiFlags=0x0 mResettingSystemUiFlags=0x0 mForceClearedSystemUiFlags=0x0",
            "    mWakeGestureEnabledSetting=true",
            "    mSupportAutoRotation=true mOrientationSensorEnabled=false",
            "    mUiMode=1 mDockMode=0 mEnableCarDockHomeCapture=true mCarDockRotation=-1 mDeskDockRotation=-1",
            "    mUserRotationMode=0 mUserRotation=0 mAllowAllRotations=-1",
            "    mShortPressOnPowerBehavior=1 mLongPressOnPowerBehavior=1",
            f"    mScreenOnEarly={on} mScreenOnFully={on}",
            "    mKeyguardDrawComplete=true mWindowManagerDrawComplete=true",
            f"    mShowingDream=false mDreamingLockscreen={str(device.locked).lower()} mDreamingSleepToken=null",
            f"    mTopFullscreenOpaqueWindowState={_window(device.focused_window())}",
            "    mKeyguardDelegate",
            f"      showing={str(device.locked).lower()}",
            f"      showingAndNotOccluded={str(device.locked).lower()}",
            f"      inputRestricted={str(device.locked).lower()}",
            f"      secure={str(device.secure_lock).lower()}"]


def _window_dump(device, args):
    what = args[0] if args else ""
    if what in ("windows", "w"):
        return window_list(device)
    if what in ("policy", "p"):
        return policy_lines(device)
    return (["WINDOW MANAGER LAST ANR (dumpsys window lastanr)", "  <no ANR has occurred since boot>", ""]
            + policy_lines(device) + [""] + window_list(device))


def _deviceidle(device, args):
    return ["  Settings:", "    light_after_inactive_to=+3m0s0ms", "    inactive_to=+30m0s0ms",
            "  Whitelist (except idle) system apps:", "    com.android.providers.downloads",
            "  mLightEnabled=true  mDeepEnabled=true", "  mForceIdle=false",
            f"  mScreenOn={str(device.screen_on).lower()}", f"  mScreenLocked={str(device.locked).lower()}",
            f"  mNetworkConnected={str(device.wifi_on).lower()}", "  mCharging=true", "  mMotionActive=false",
            "  mNotMoving=false", "  mState=ACTIVE mLightState=ACTIVE", "  mInactiveTimeout=+30m0s0ms"]


def _power(device, args):
    on = device.screen_on
    return ["POWER MANAGER (dumpsys power)", "", "Power Manager State:", "  mDirty=0x0",
            f"  mWakefulness={'Awake' if on else 'Asleep'}", "  mWakefulnessChanging=false", "  mIsPowered=true",
            "  mPlugType=2", f"  mBatteryLevel={device.battery['level']}", "  mStayOn=false", "  mProximityPositive=false",
            "  mBootCompleted=" + ("true" if device.props.get("sys.boot_completed") == "1" else "false"),
            "  mSystemReady=true", f"  mHoldingDisplaySuspendBlocker={str(on).lower()}",
            f"  mDisplayReady=true", "", f"Display Power: state={'ON' if on else 'OFF'}"]


def _netstats(device, args):
    if device.wifi_on:
        ident = (f'[{{type=WIFI, subType=COMBINED, networkId="{device.wifi_ssid}", metered=false, '
                 'defaultNetwork=true}]')
        iface = "wlan0"
    else:
        ident = "[{type=MOBILE, subType=COMBINED, subscriberId=310260..., metered=true, defaultNetwork=true}]"
        iface = "rmnet_data0"
    return ["Active interfaces:", f"  iface={iface} ident={ident}", "Active UID interfaces:",
            f"  iface={iface} ident={ident}", "Poll stats:", f"  Last poll at {time.strftime('%Y-%m-%d %H:%M:%S')}",
            "Dev stats:", "  Pending bytes: 2048", "  History since boot:",
            f"  ident={ident} uid=-1 set=ALL tag=0x0", "    NetworkStatsHistory: bucketDuration=3600",
            "      st=1589040000 rb=123456 rp=321 tb=23456 tp=210 op=0"]


def _wifi(device, args):
    ssid = device.wifi_ssid
    if device.wifi_on:
        return ["Wi-Fi is enabled", "Verbose logging is off",
                f'mWifiInfo SSID: "{ssid}", BSSID: 02:00:00:00:01:00, MAC: 02:00:00:44:55:66, Supplicant state: '
                "COMPLETED, RSSI: -50, Link speed: 433Mbps, Frequency: 5180MHz, Net ID: 0, Metered hint: false, "
                "score: 60",
                f'mNetworkInfo [type: WIFI[], state: CONNECTED/CONNECTED, reason: (unspecified), extra: "{ssid}", '
                "failover: false, available: true, roaming: false]"]
    return ["Wi-Fi is disabled", "Verbose logging is off",
            "mWifiInfo SSID: <unknown ssid>, BSSID: <none>, MAC: 02:00:00:00:00:00, Supplicant state: DISCONNECTED",
            "mNetworkInfo [type: WIFI[], state: DISCONNECTED/DISCONNECTED, reason: (unspecified), "
            "extra: <unknown ssid>, failover: false, available: false, roaming: false]"]


def _activity(device, args):
    package, cls = device.top_activity()
    record = _activity_record(package, cls)
    lines = ["ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)",
             "Display #0 (activities from top to bottom):"]
    for position, (p, c) in enumerate(reversed(device.activity_stack)):
        lines += [f"  Stack #{position + 1}: type={'home' if (p, c) == LAUNCHER else 'standard'} mode=fullscreen",
                  f"    Running activities (most recent first):",
                  f"        Run #0: {_activity_record(p, c)}"]
    lines += ["", f"  mResumedActivity: {record}", f" ResumedActivity: {record}"]
    if args[:1] in (["processes"], ["p"]):
        lines = ["ACTIVITY MANAGER RUNNING PROCESSES (dumpsys activity processes)"]
        for name, pid in device.app_pids.items():
            lines.append(f"  *APP* UID {device.packages[name].uid if name in device.packages else 0} "
                         f"ProcessRecord{{{_hash(name)} {pid}:{name}/u0a{pid % 1000}}}")
    return lines


def _package(device, args):
    names = [a for a in args if not a.startswith("-") and a != "packages"]
    if names and names[0] not in device.packages:
        return [f"Unable to find package: {names[0]}"]
    lines = ["Packages:"]
    for package in device.packages.values():
        if names and package.name != names[0]:
            continue
        installed = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(package.installed_at))
        lines += [f"  Package [{package.name}] ({_hash(package.name)}):", f"    userId={package.uid}",
                  f"    pkg=Package{{{_hash(package.name)} {package.name}}}",
                  f"    codePath={package.path.rsplit('/', 1)[0] if not package.system else package.path}",
                  f"    versionCode={package.version_code} minSdk=24 targetSdk=29",
                  f"    versionName={package.version_name}", f"    dataDir=/data/user/0/{package.name}",
                  f"    firstInstallTime={installed}", f"    lastUpdateTime={installed}",
                  "    install permissions:", "      android.permission.INTERNET: granted=true",
                  f"    User 0: installed=true hidden=false suspended=false "
                  f"stopped={str(package.name not in device.app_pids).lower()} enabled=0 instant=false",
                  "      runtime permissions:"]
        lines += [f"        {permission}: granted=true" for permission in sorted(package.granted)]
    return lines


def _input_method(device, args):
    secure = device.settings["secure"]
    lines = ["Current Input Method Manager state:", f"  Input Methods: mMethodMapUpdateCount={len(device.packages)}"]
    for index, ime in enumerate(device.available_imes()):
        lines.append(f"    InputMethod #{index}:")
        lines.append(f"      mId={ime} mSettingsActivityName=null")
    lines += [f"  mCurMethodId={secure.get('default_input_method', '')}",
              f"  mCurFocusedWindow={_window(device.focused_window())}",
              f"  mInputShown={str(device.ime_visible).lower()} mShowRequested={str(device.ime_visible).lower()}",
              f"  mEnabledSession=true", f"  mSystemReady=true mInteractive={str(device.screen_on).lower()}"]
    return lines


def _accessibility(device, args):
    enabled = device.settings["secure"].get("enabled_accessibility_services") or ""
    services = ", ".join("{" + s + "}" for s in enabled.split(":") if s)
    return ["ACCESSIBILITY MANAGER (dumpsys accessibility)", "",
            "User state[attributes:{id=0, touchExplorationEnabled=false, serviceHandlesDoubleTap=false}",
            f"           Bound services:{{{services}}}", f"           Enabled services:{{{services}}}",
            "           Binding services:{}]"]


def _battery(device, args):
    b = device.battery
    return ["Current Battery Service state:", f"  AC powered: {str(b['ac']).lower()}",
            f"  USB powered: {str(b['usb']).lower()}", f"  Wireless powered: {str(b['wireless']).lower()}",
            "  Max charging current: 500000", f"  status: {2 if b['ac'] or b['usb'] or b['wireless'] else 3}",
            "  health: 2", f"  present: {str(b['present']).lower()}", f"  level: {b['level']}",
            f"  scale: {b['scale']}", "  voltage: 4300", f"  temperature: {b['temperature']}", "  technology: Li-ion"]


def _connectivity(device, args):
    if device.wifi_on:
        return ["NetworkAgentInfo{ ni{[type: WIFI[], state: CONNECTED/CONNECTED, reason: (unspecified), "
                f'extra: "{device.wifi_ssid}"]}} network{{100}} }}', "Active default network: 100"]
    return ["Active default network: none"]


DUMPERS = {"window": _window_dump, "deviceidle": _deviceidle, "power": _power, "netstats": _netstats,
           "wifi": _wifi, "activity": _activity, "package": _package, "input_method": _input_method,
           "accessibility": _accessibility, "battery": _battery, "connectivity": _connectivity}


@command("dumpsys")
async def _dumpsys(ctx):
    args = ctx.args[1:]
    if args[:1] == ["-l"]:
        ctx.out("Currently running services:\n" + "".join(f"  {name}\n" for name in sorted(DUMPERS)))
        return 0
    if not args:
        for name in ("power", "window"):
            ctx.out(f"-------------------------------------------------------------------------------\n"
                    f"DUMP OF SERVICE {name}:\n" + "\n".join(DUMPERS[name](ctx.device, [])) + "\n")
        return 0
    dumper = DUMPERS.get(args[0])
    if dumper is None:
        ctx.err(f"Can't find service: {args[0]}\n")
        return 0
    ctx.out("\n".join(dumper(ctx.device, args[1:])) + "\n")
    return 0

// The doctor: checks of the installation that say what is wrong and what to do about it. The
// gateway runs them at its start (one WARNING per failing check) and for GET /diagnostics;
// `telvane --check` prints them without starting the gateway.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvane::gateway {

struct Options;

// One check: its name (adb, vnc_app, ...), whether all is well, what was found and, when not
// well, what to do.
struct Check {
    std::string name;
    bool ok = true;
    std::string summary;
    std::optional<std::string> fix;
};

// What the usage beacon and the upgrade check of this start gave. Written on the loop's and the
// main thread, read by the doctor's; guarded by its own lock.
class CallsOut {
  public:
    // The beacon's outcome: "" when it got an answer, else what failed.
    void beacon_done(const std::string& failure);
    void upgrade_done(bool answered, bool new_version);

    // Nothing while the beacon is still under way (or was never sent).
    std::optional<std::string> beacon() const;
    // Nothing until the check has run: whether it got an answer, and its newVersion.
    std::optional<std::pair<bool, bool>> upgrade() const;
    // Waits until the beacon has an outcome, at most `limit`.
    void wait_for_beacon(std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
    std::optional<std::string> _beacon;
    std::optional<std::pair<bool, bool>> _upgrade;
};

// Where the checks look.
struct DoctorSetup {
    std::string adb_command;
    // In a running gateway the adb server must answer; for --check it may not run yet.
    bool gateway_running = false;
    std::filesystem::path apk_path;
    std::string expected_package;
    std::string aapt = "aapt";  // looked up on PATH
    std::filesystem::path storage_folder;
    std::filesystem::path log_directory;
    std::string ip_address;
    int port = 0;
    bool usage_beacon = true;
    bool upgrade_check = true;
    std::string usage_url;
    std::string version_url;
    // What this start's beacon and upgrade check gave; null for --check, where none ran.
    std::shared_ptr<const CallsOut> calls_out;
    // Faults of the log folder found elsewhere (the log file's sink failing its writes): the text
    // of the first, or nothing. Empty: none are known.
    std::function<std::optional<std::string>()> log_sink_fault;
};

// What `aapt dump badging` says of an APK: its first `package:` line's fields.
struct ApkBadge {
    std::string package;
    std::string version_code;
    std::string version_name;
};

// The package line of `aapt dump badging` output, or nothing when it has none.
std::optional<ApkBadge> parse_badging(std::string_view output);

class Doctor {
  public:
    Doctor(DoctorSetup setup, std::shared_ptr<spdlog::logger> logger);

    // Runs every check now, in the order of the report; blocks (it runs adb and aapt, asks the
    // adb server and the mDNS daemon). Safe from any thread; runs may overlap.
    std::vector<Check> run() const;

    // The latest report, at most REPORT_MAX_AGE old: one run at a time, and callers that come
    // while one is under way wait for its result, so a flood of requests starts no more programs.
    std::vector<Check> report();

    // {"ok": <all ok>, "checks": [{"name", "ok", "summary", "fix"}, ...]}
    static nlohmann::ordered_json to_json(const std::vector<Check>& checks);
    // One line per check: "ok      adb: ..." or "FAILED  vnc_app: ... Fix: ...".
    static std::string to_text(const std::vector<Check>& checks);

    // The single checks, each on its own (tests).
    Check check_adb() const;
    Check check_vnc_app() const;
    Check check_folder(std::string name, const std::filesystem::path& folder, bool log_folder) const;
    Check check_mdns() const;
    Check check_listen_address() const;
    Check check_usage_beacon() const;
    Check check_upgrade_check() const;

  private:
    const DoctorSetup _setup;
    std::shared_ptr<spdlog::logger> _logger;

    std::mutex _lock;
    std::condition_variable _done;
    bool _running = false;  // guarded by _lock
    std::optional<std::vector<Check>> _latest;
    std::chrono::steady_clock::time_point _latest_at;

    // The APK's badge, kept while the file's size and time stay the same: aapt runs once per file.
    struct ApkReading {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time;
        Check check;
    };
    mutable std::mutex _apk_lock;
    mutable std::optional<ApkReading> _apk_reading;
};

// --check: the doctor's checks for these options, printed to standard output; the exit status.
int run_check(const Options& options);

}  // namespace telvane::gateway

#include "gateway/doctor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "adb/error.hpp"
#include "adb/process_runner.hpp"
#include "adb/server_client.hpp"
#include "automation/constants.hpp"
#include "gateway/command_line.hpp"
#include "gateway/constants.hpp"
#include "gateway/process_values.hpp"
#include "gateway/strings.hpp"
#include "net/mdns_daemon.hpp"

namespace telvane::gateway {

namespace fs = std::filesystem;

namespace {

// A text cut to one line of at most `limit` bytes, for summaries built from programs' output.
std::string one_line(std::string_view text, std::size_t limit = 200) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string line(text.substr(0, std::min({end, text.size(), limit})));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}

// The value of `key='…'` in a badging line.
std::string quoted_field(std::string_view line, std::string_view key) {
    const std::string opening = std::string(key) + "='";
    std::size_t at = 0;
    while ((at = line.find(opening, at)) != std::string_view::npos) {
        if (at == 0 || line[at - 1] == ' ') {
            const std::size_t start = at + opening.size();
            const std::size_t end = line.find('\'', start);
            if (end == std::string_view::npos) return {};
            return std::string(line.substr(start, end - start));
        }
        at += opening.size();
    }
    return {};
}

std::string size_text(std::uintmax_t bytes) {
    constexpr double MIB = 1024.0 * 1024.0;
    const auto amount = static_cast<double>(bytes);
    if (bytes >= std::uintmax_t{1} << 30) return fmt::format("{:.1f} GiB", amount / (MIB * 1024.0));
    return fmt::format("{:.0f} MiB", amount / MIB);
}

// A temporary folder of the process's own, removed when it goes.
struct ScratchFolder {
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (fs::path(base && *base ? base : "/tmp") / "telvane-aapt-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    fs::path path;
};

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

// Whether a file can be made in the folder: one is created, written and removed.
std::optional<std::string> write_probe(const fs::path& folder) {
    const std::string probe = (folder / fmt::format(".telvane-probe-{}", ::getpid())).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::system_category().message(errno);
    const bool written = ::write(fd, "x", 1) == 1;
    const int write_error = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return std::system_category().message(write_error);
    return std::nullopt;
}

}  // namespace

void CallsOut::beacon_done(const std::string& failure) {
    {
        std::lock_guard lock(_lock);
        _beacon = failure;
    }
    _changed.notify_all();
}

void CallsOut::upgrade_done(bool answered, bool new_version) {
    std::lock_guard lock(_lock);
    _upgrade = std::pair{answered, new_version};
}

std::optional<std::string> CallsOut::beacon() const {
    std::lock_guard lock(_lock);
    return _beacon;
}

std::optional<std::pair<bool, bool>> CallsOut::upgrade() const {
    std::lock_guard lock(_lock);
    return _upgrade;
}

void CallsOut::wait_for_beacon(std::chrono::milliseconds limit) const {
    std::unique_lock lock(_lock);
    _changed.wait_for(lock, limit, [this] { return _beacon.has_value(); });
}

std::optional<ApkBadge> parse_badging(std::string_view output) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        if (line.starts_with("package: ")) {
            ApkBadge badge{quoted_field(line, "name"), quoted_field(line, "versionCode"),
                           quoted_field(line, "versionName")};
            if (badge.package.empty()) return std::nullopt;
            return badge;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Doctor::Doctor(DoctorSetup setup, std::shared_ptr<spdlog::logger> logger)
    : _setup(std::move(setup)), _logger(std::move(logger)) {}

std::vector<Check> Doctor::run() const {
    return {check_adb(),
            check_vnc_app(),
            check_folder("storage_folder", _setup.storage_folder, false),
            check_folder("log_folder", _setup.log_directory, true),
            check_mdns(),
            check_listen_address(),
            check_usage_beacon(),
            check_upgrade_check()};
}

std::vector<Check> Doctor::report() {
    std::unique_lock lock(_lock);
    for (;;) {
        if (_latest && std::chrono::steady_clock::now() - _latest_at < DOCTOR_REPORT_MAX_AGE) return *_latest;
        if (!_running) break;
        _done.wait(lock, [this] { return !_running; });
    }
    _running = true;
    lock.unlock();
    std::vector<Check> checks;
    try {
        checks = run();
    } catch (...) {
        lock.lock();
        _running = false;
        _done.notify_all();
        throw;
    }
    lock.lock();
    _latest = checks;
    _latest_at = std::chrono::steady_clock::now();
    _running = false;
    _done.notify_all();
    return checks;
}

nlohmann::ordered_json Doctor::to_json(const std::vector<Check>& checks) {
    bool all_ok = true;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Check& check : checks) {
        all_ok = all_ok && check.ok;
        list.push_back({{"name", check.name},
                        {"ok", check.ok},
                        {"summary", check.summary},
                        {"fix", check.fix ? nlohmann::ordered_json(*check.fix) : nlohmann::ordered_json()}});
    }
    return {{"ok", all_ok}, {"checks", std::move(list)}};
}

std::string Doctor::to_text(const std::vector<Check>& checks) {
    std::string out;
    for (const Check& check : checks) {
        out += fmt::format("{:<8}{}: {}", check.ok ? "ok" : "FAILED", check.name, check.summary);
        if (check.fix) out += fmt::format(" Fix: {}", *check.fix);
        out += "\n";
    }
    return out;
}

Check Doctor::check_adb() const {
    Check check{"adb", true, {}, std::nullopt};
    const std::string& adb = _setup.adb_command;
    if (::access(adb.c_str(), X_OK) != 0) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_ADB_MISSING, adb, std::system_category().message(errno));
        check.fix = fmt::format(DOCTOR_ADB_MISSING_FIX, adb);
        return check;
    }
    std::string version;
    std::string installed = adb;
    try {
        adb::ProcessRunner runner(_logger);
        const std::string output = runner.sync_run_command({adb, "version"}, DOCTOR_PROGRAM_TIMEOUT);
        std::size_t start = 0;
        while (start < output.size()) {
            std::size_t end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            const std::string_view line(output.data() + start, end - start);
            if (line.starts_with("Android Debug Bridge version ")) version = one_line(line.substr(29), 40);
            if (line.starts_with("Installed as ")) installed = one_line(line.substr(13));
            start = end + 1;
        }
        if (version.empty()) {
            check.ok = false;
            check.summary = fmt::format(DOCTOR_ADB_NO_VERSION, adb, one_line(output));
            check.fix = fmt::format(DOCTOR_ADB_MISSING_FIX, adb);
            return check;
        }
    } catch (const std::exception& error) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_ADB_NOT_RUN, adb, one_line(error.what()));
        check.fix = fmt::format(DOCTOR_ADB_MISSING_FIX, adb);
        return check;
    }
    std::string server;
    try {
        const std::uint16_t port = adb::server_port_from_environment();
        try {
            boost::asio::io_context context;
            const adb::ServerClient client(port, DOCTOR_ADB_SERVER_TIMEOUT);
            auto answer = boost::asio::co_spawn(context, client.version(), boost::asio::use_future);
            context.run();
            server = fmt::format(DOCTOR_ADB_SERVER, port, answer.get());
        } catch (const adb::AdbError& error) {
            if (error.code() != adb::Errc::server_not_running && error.code() != adb::Errc::connection_closed)
                throw;
            if (_setup.gateway_running) {
                check.ok = false;
                check.summary = fmt::format(DOCTOR_ADB_NO_SERVER, version, installed, port);
                check.fix = DOCTOR_ADB_NO_SERVER_FIX;
                return check;
            }
            server = fmt::format(DOCTOR_ADB_SERVER_LATER, port);
        }
    } catch (const std::exception& error) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_ADB_SERVER_ERROR, version, installed, one_line(error.what()));
        check.fix = DOCTOR_ADB_NO_SERVER_FIX;
        return check;
    }
    check.summary = fmt::format("adb {} at {}, {}", version, installed, server);
    return check;
}

Check Doctor::check_vnc_app() const {
    const fs::path& apk = _setup.apk_path;
    Check check{"vnc_app", true, {}, std::nullopt};
    std::error_code ec;
    const auto status = fs::status(apk, ec);
    if (!fs::is_regular_file(status)) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_APK_MISSING, apk.string());
        check.fix = fmt::format(DOCTOR_APK_MISSING_FIX, apk.string());
        return check;
    }
    const std::uintmax_t size = fs::file_size(apk, ec);
    const auto time = fs::last_write_time(apk, ec);
    {
        std::lock_guard lock(_apk_lock);
        if (_apk_reading && _apk_reading->size == size && _apk_reading->time == time)
            return _apk_reading->check;
    }
    const std::string replace = fmt::format(DOCTOR_APK_REPLACE_FIX, apk.string());
    try {
        const ScratchFolder scratch;
        adb::ProcessRunner runner(_logger);
        const adb::ConfinedResult read =
            runner.sync_run_confined({_setup.aapt, "dump", "badging", apk.string()}, DOCTOR_PROGRAM_TIMEOUT,
                                     adb::Confinement{.working_directory = scratch.path,
                                                      .address_space_bytes = DOCTOR_AAPT_ADDRESS_SPACE,
                                                      .file_size_bytes = DOCTOR_AAPT_FILE_SIZE,
                                                      .output_limit = DOCTOR_AAPT_OUTPUT_LIMIT});
        const std::optional<ApkBadge> badge = parse_badging(read.output);
        if (read.timed_out) {
            check.ok = false;
            check.summary = fmt::format(DOCTOR_APK_UNREADABLE, apk.string(),
                                        fmt::format("aapt did not end within {} s", DOCTOR_PROGRAM_TIMEOUT));
            check.fix = replace;
        } else if (read.status != 0 || !badge) {
            check.ok = false;
            // aapt writes its complaint last ("ERROR: dump failed because ...").
            const std::size_t last = read.output.find_last_not_of('\n');
            const std::size_t line = last == std::string::npos ? 0 : read.output.rfind('\n', last);
            const std::string said =
                one_line(std::string_view(read.output).substr(line == std::string::npos ? 0 : line + 1));
            check.summary =
                fmt::format(DOCTOR_APK_UNREADABLE, apk.string(), said.empty() ? "aapt failed" : said);
            check.fix = replace;
        } else if (badge->package != _setup.expected_package) {
            check.ok = false;
            check.summary = fmt::format(DOCTOR_APK_OTHER_PACKAGE, apk.string(), badge->package,
                                        badge->version_name, _setup.expected_package);
            check.fix = replace;
        } else {
            check.summary = fmt::format(DOCTOR_APK_FOUND, badge->package, badge->version_name,
                                        badge->version_code, apk.string());
        }
    } catch (const std::exception& error) {
        // aapt missing, or no way to confine it: the APK is there, its package unknown.
        check.summary =
            fmt::format(DOCTOR_APK_NOT_READ, apk.string(), size_text(size), one_line(error.what()));
        return check;
    }
    std::lock_guard lock(_apk_lock);
    _apk_reading = ApkReading{size, time, check};
    return check;
}

Check Doctor::check_folder(std::string name, const fs::path& folder, bool log_folder) const {
    Check check{std::move(name), true, {}, std::nullopt};
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const std::string fix =
        log_folder ? fmt::format(DOCTOR_LOG_FOLDER_FIX, text) : fmt::format(DOCTOR_FOLDER_FIX, text);
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        // The log folder is made at the start, the storage folder at the first settings save.
        fs::path parent = fs::path(text).parent_path();
        while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path())
            parent = parent.parent_path();
        if (fs::is_directory(parent, ec) && ::access(parent.c_str(), W_OK) == 0) {
            check.summary = log_folder ? fmt::format(DOCTOR_LOG_FOLDER_LATER, text)
                                       : fmt::format(DOCTOR_FOLDER_LATER, text);
            return check;
        }
        check.ok = false;
        check.summary = fmt::format(DOCTOR_FOLDER_MISSING, text);
        check.fix = fix;
        return check;
    }
    if (!fs::is_directory(status)) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_FOLDER_NOT_FOLDER, text);
        check.fix = fix;
        return check;
    }
    if (const auto refused = write_probe(folder)) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_FOLDER_UNWRITABLE, text, *refused);
        check.fix = fix;
        return check;
    }
    if (log_folder) {
        // The log file itself must take records: a folder or a file the gateway may not append to
        // in its place ends the next start.
        const fs::path log_file = folder / "Telvane.log";
        if (fs::exists(log_file, ec)) {
            const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                check.ok = false;
                check.summary = fmt::format(DOCTOR_LOG_FILE_UNWRITABLE, log_file.string(),
                                            std::system_category().message(errno));
                check.fix = fix;
                return check;
            }
            ::close(fd);
        }
        if (_setup.log_sink_fault) {
            if (const auto fault = _setup.log_sink_fault()) {
                check.ok = false;
                check.summary = fmt::format(DOCTOR_LOG_SINK_FAULT, log_file.string(), *fault);
                check.fix = fix;
                return check;
            }
        }
    }
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0) {
        check.summary = fmt::format(DOCTOR_FOLDER_WRITABLE, text, "unknown");
        return check;
    }
    const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
    if (free_bytes < DOCTOR_MIN_FREE_BYTES) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_FOLDER_LOW_SPACE, text, size_text(free_bytes));
        check.fix = fmt::format(DOCTOR_FOLDER_SPACE_FIX, size_text(DOCTOR_MIN_FREE_BYTES), text);
        return check;
    }
    check.summary = fmt::format(DOCTOR_FOLDER_WRITABLE, text, size_text(free_bytes));
    return check;
}

Check Doctor::check_mdns() const {
    const net::MdnsDaemonStatus status = net::mdns_daemon_status();
    if (status.reachable)
        return {"mdns", true, fmt::format(DOCTOR_MDNS_REACHABLE, status.detail), std::nullopt};
    return {"mdns", false, fmt::format(DOCTOR_MDNS_UNREACHABLE, status.detail), DOCTOR_MDNS_FIX};
}

Check Doctor::check_listen_address() const {
    const std::string where = _setup.ip_address.find(':') == std::string::npos
                                  ? fmt::format("{}:{}", _setup.ip_address, _setup.port)
                                  : fmt::format("[{}]:{}", _setup.ip_address, _setup.port);
    if (is_loopback(_setup.ip_address))
        return {"listen_address", true, fmt::format(DOCTOR_LISTEN_LOOPBACK, where), std::nullopt};
    return {"listen_address", false, fmt::format(DOCTOR_LISTEN_EXPOSED, where), DOCTOR_LISTEN_FIX};
}

Check Doctor::check_usage_beacon() const {
    Check check{"usage_beacon", true, {}, std::nullopt};
    if (!_setup.usage_beacon) {
        check.summary = DOCTOR_BEACON_OFF;
        return check;
    }
    const auto outcome = _setup.calls_out ? _setup.calls_out->beacon() : std::nullopt;
    if (!_setup.calls_out) {
        check.summary = fmt::format(DOCTOR_BEACON_ON, _setup.usage_url);
    } else if (!outcome) {
        check.summary = fmt::format(DOCTOR_BEACON_SENDING, _setup.usage_url);
    } else if (outcome->empty()) {
        check.summary = fmt::format(DOCTOR_BEACON_SENT, _setup.usage_url);
    } else {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_BEACON_FAILED, _setup.usage_url, one_line(*outcome));
        check.fix = DOCTOR_BEACON_FIX;
    }
    return check;
}

Check Doctor::check_upgrade_check() const {
    Check check{"upgrade_check", true, {}, std::nullopt};
    if (!_setup.upgrade_check) {
        check.summary = DOCTOR_UPGRADE_OFF;
        return check;
    }
    const auto outcome = _setup.calls_out ? _setup.calls_out->upgrade() : std::nullopt;
    if (!outcome) {
        check.summary = fmt::format(DOCTOR_UPGRADE_ON, _setup.version_url);
    } else if (!outcome->first) {
        check.ok = false;
        check.summary = fmt::format(DOCTOR_UPGRADE_NO_ANSWER, _setup.version_url);
        check.fix = DOCTOR_UPGRADE_FIX;
    } else {
        check.summary = outcome->second ? fmt::format(DOCTOR_UPGRADE_NEWER, _setup.version_url)
                                        : fmt::format(DOCTOR_UPGRADE_CURRENT, _setup.version_url);
    }
    return check;
}

int run_check(const Options& options) {
    const ProcessValues& values = process_values();
    const auto logger = std::make_shared<spdlog::logger>("Telvane-check");  // no sinks: --check logs nothing
    const Doctor doctor(
        DoctorSetup{.adb_command = get_adb_command(),
                    .gateway_running = false,
                    .apk_path = zentrie_vnc_server_dist_path() / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                    .expected_package = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME,
                    .storage_folder = values.TEMP_STORAGE_PATH,
                    .log_directory = options.logdirectory,
                    .ip_address = options.ip_address,
                    .port = options.port,
                    .usage_beacon = options.usage_beacon,
                    .upgrade_check = options.upgrade_check,
                    .usage_url = usage_url(),
                    .version_url = version_url(),
                    .calls_out = nullptr,
                    .log_sink_fault = {}},
        logger);
    const std::vector<Check> checks = doctor.run();
    std::fputs(Doctor::to_text(checks).c_str(), stdout);
    std::fflush(stdout);
    for (const Check& check : checks)
        if (!check.ok) return 1;
    return 0;
}

}  // namespace telvane::gateway

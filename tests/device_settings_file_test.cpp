// DeviceSettings and the settings file on the phone: the device facts, every outcome of the load at
// initialisation, and the save, against a scripted adb and against the real adb with the device
// simulator.
#include "device/device_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "device/settings_file.hpp"
#include "gateway/process_values.hpp"
#include "support/fake_adb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/simulator.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Several expected messages and file names below spell this serial out, so it cannot be changed
// here alone.
constexpr const char* SERIAL = "SER1";
// The leak checks search for the first four characters, "s3cr", so another password must keep that
// beginning. The '%' shows that the value is stored as it is and not expanded.
constexpr const char* PASSWORD = "s3cr%t";  // never in a log
const std::string PHONE_FILE = "/data/local/tmp/telvane_config.properties";

// The storage folder lives below a HOME of the tests' own, set before anything computes it.
class StorageFolderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("HOME", _home.path().c_str(), 1);
        ASSERT_TRUE(
            gateway::process_values().TEMP_STORAGE_PATH.string().starts_with(_home.path().string() + "/"));
    }

  private:
    test::TempDir _home;
};
// The initialiser of this variable registers the environment before main runs the tests.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const storage_environment = ::testing::AddGlobalTestEnvironment(new StorageFolderEnvironment);

// The storage folder without a trailing separator.
fs::path storage_folder() {
    fs::path folder = gateway::process_values().TEMP_STORAGE_PATH;
    return folder.has_filename() ? folder : folder.parent_path();
}

using Record = test::LogRecord;
using test::RecordingSink;

// Runs one coroutine to its end on the calling thread and gives its result. Other work already
// queued on the loop runs along with it.
template <typename T>
T run_on(asio::io_context& loop, asio::awaitable<T> op) {
    auto result = asio::co_spawn(loop, std::move(op), asio::use_future);
    // After an earlier run the loop counts as stopped, and run() would return at once with the
    // coroutine unfinished.
    loop.restart();
    loop.run();
    // run() returns when no work is left, so the future is ready here; get() rethrows an exception
    // that left the coroutine.
    return result.get();
}

// A scripted adb server that plays one phone: its properties, its settings file; `ls` and `cat`
// answer like the phone's shell, a push stores the file (a name ending in .part becomes the
// settings file only when `mv` renames it). Pushes append "start <n>" and "end <n>" to events(),
// <n> the push's number among the commands. Switches: `silent` (every command answers nothing),
// `push_fails`, `push_sleep` (seconds a push takes), `mv_fails`.
class FakePhoneAdb {
  public:
    FakePhoneAdb() {
        set_prop("ro.build.version.release", "10");
        set_prop("ro.product.model", "SimPhone");
        set_prop("ro.build.version.sdk", "29");
        set_prop("ro.product.cpu.abi", "arm64-v8a");
        set_prop("ro.product.vendor.manufacturer", "SimVendor");
        _server.respond([this](const Words& call) { return answer(call); });
        _server.on_push([this](const test::ScriptedAdbServer::Push& push) { return pushed(push); });
        _server.answer_every_serial();
    }

    // The adb program, which the interface runs only to start a server.
    std::string path() const { return (_dir / "adb").string(); }
    const fs::path& folder() const { return _dir.path(); }

    void set_prop(const std::string& name, const std::string& value) {
        std::lock_guard lock(_mutex);
        _props[name] = value;
    }
    void remove_prop(const std::string& name) {
        std::lock_guard lock(_mutex);
        _props.erase(name);
    }
    void set_phone_file(const std::string& text) {
        std::lock_guard lock(_mutex);
        _phone = text;
    }
    std::optional<std::string> phone_file() const {
        std::lock_guard lock(_mutex);
        return _phone;
    }
    void set_switch(const std::string& name, const std::string& value = "") {
        std::lock_guard lock(_mutex);
        _switches[name] = value;
    }

    std::vector<Words> calls() const { return _server.calls(); }
    std::vector<Words> pushes() const {
        std::vector<Words> pushes;
        for (const auto& words : calls())
            if (words.size() > 2 && words[2] == "push") pushes.push_back(words);
        return pushes;
    }
    // What the push that was command <n> sent, and its mode ("600\n").
    std::string pushed(int n) const {
        std::lock_guard lock(_mutex);
        return _pushed.at(n).content;
    }
    std::string mode(int n) const {
        std::lock_guard lock(_mutex);
        char text[16];
        std::snprintf(text, sizeof text, "%o\n", _pushed.at(n).mode & 0777);
        return text;
    }
    bool pushed_at(int n) const {
        std::lock_guard lock(_mutex);
        return _pushed.count(n) > 0;
    }
    std::string events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }

  private:
    std::optional<test::ScriptedAdbServer::Reply> answer(const Words& call) {
        std::lock_guard lock(_mutex);
        test::ScriptedAdbServer::Reply reply;
        if (_switches.count("silent") || call.size() < 4 || call[2] != "shell") return reply;
        const std::string& command = call[3];
        const std::string argument = call.size() > 4 ? call[4] : "";
        if (command == "getprop") {
            const auto found = _props.find(argument);
            reply.output = (found == _props.end() ? "" : found->second) + "\n";
        } else if (command == "ls") {
            reply.output = _phone ? argument + "\n" : "ls: " + argument + ": No such file or directory\n";
        } else if (command == "cat") {
            reply.output = _phone ? *_phone : "cat: " + argument + ": No such file or directory\n";
        } else if (command == "mv") {
            const std::string target = call.size() > 5 ? call[5] : "";
            if (_switches.count("mv_fails")) {
                reply.output = "mv: " + target + ": Read-only file system\n";
            } else if (_part) {
                _phone = std::exchange(_part, std::nullopt);
                if (call.size() > 8 && call[6] == "&&" && call[7] == "echo") reply.output = call[8] + "\n";
            } else {
                reply.output = "mv: bad '" + argument + "': No such file or directory\n";
            }
        }
        return reply;
    }

    std::optional<std::string> pushed(const test::ScriptedAdbServer::Push& push) {
        double sleep = 0;
        int n = 0;
        {
            std::lock_guard lock(_mutex);
            n = static_cast<int>(_server.calls().size()) - 1;
            _events += "start " + std::to_string(n) + "\n";
            if (_switches.count("push_sleep")) sleep = std::stod(_switches["push_sleep"]);
        }
        if (sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
        std::lock_guard lock(_mutex);
        std::optional<std::string> failure;
        if (_switches.count("push_fails")) {
            failure = "Permission denied";
        } else if (!_switches.count("silent")) {
            _pushed[n] = push;
            (push.path.ends_with(".part") ? _part : _phone) = push.content;
        }
        _events += "end " + std::to_string(n) + "\n";
        return failure;
    }

    test::TempDir _dir;
    mutable std::mutex _mutex;
    std::map<std::string, std::string> _props;
    std::optional<std::string> _phone;
    std::optional<std::string> _part;
    std::map<std::string, std::string> _switches;
    std::map<int, test::ScriptedAdbServer::Push> _pushed;
    std::string _events;
    test::ScriptedAdbServer _server{SERIAL};  // last: it calls the above
};

// The WARNING and ERROR records, each cut at its first line (details follow on the next).
std::vector<Record> faults_in(RecordingSink& sink) {
    std::vector<Record> faults;
    // The record is taken by value, as its text is cut below and the sink's own record must stay
    // whole.
    for (auto record : sink.records()) {
        // The levels are ordered by severity, so this keeps critical records as well as warnings
        // and errors.
        if (record.level < spdlog::level::warn) continue;
        // A text without a line break is kept whole, since substr then gets the largest possible
        // length.
        record.text = record.text.substr(0, record.text.find('\n'));
        faults.push_back(record);
    }
    return faults;
}

// Fails when any record or consumer-log entry holds the password.
void expect_no_password(RecordingSink& sink, const device::ConsumerLogger& consumer) {
    for (const auto& record : sink.records())
        EXPECT_EQ(record.text.find("s3cr"), std::string::npos) << record.text;
    for (const auto& entry : consumer.get_list())
        EXPECT_EQ(entry.find("s3cr"), std::string::npos) << entry;
}

class DeviceSettingsFileTest : public ::testing::Test {
  protected:
    std::unique_ptr<device::DeviceSettings> make_settings(const std::string& serial) {
        return std::make_unique<device::DeviceSettings>(serial, consumer, logger, loop.get_executor(),
                                                        test::storage_folder());
    }

    std::vector<Record> faults() { return faults_in(*sink); }
    void expect_password_hidden() { expect_no_password(*sink, *consumer); }

    std::string written_file() const { return device::SettingsFile::write(settings->get_file_sections()); }

    FakePhoneAdb fake;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("settings-file-test", sink);
    std::shared_ptr<device::ConsumerLogger> consumer = std::make_shared<device::ConsumerLogger>();
    asio::io_context loop;
    std::unique_ptr<device::DeviceSettings> settings = make_settings(SERIAL);
    adb::AdbInterface adb{SERIAL, fake.path(), logger};
};

TEST_F(DeviceSettingsFileTest, ReadsTheFactsInOrderAndDerivesTheNickname) {
    fake.remove_prop("ro.product.vendor.manufacturer");
    run_on(loop, settings->init(adb));

    const auto calls = fake.calls();
    ASSERT_GE(calls.size(), 6u);
    const Words props = {"ro.build.version.release", "ro.product.model", "ro.build.version.sdk",
                         "ro.product.cpu.abi", "ro.product.vendor.manufacturer"};
    for (std::size_t i = 0; i < props.size(); ++i)
        EXPECT_EQ(calls[i], (Words{"-s", SERIAL, "shell", "getprop", props[i]}));
    EXPECT_EQ(calls[5], (Words{"-s", SERIAL, "shell", "ls", PHONE_FILE}));
    const device::SettingValue metadata = settings->get_file_sections()["Metadata"];
    EXPECT_EQ(metadata["android_version"], "10");
    EXPECT_EQ(metadata["model"], "SimPhone");
    EXPECT_EQ(metadata["sdk"], "29");
    EXPECT_EQ(metadata["architecture"], "arm64-v8a");
    EXPECT_EQ(metadata["manufacturer"], "");
    EXPECT_EQ(settings->device_nickname(), "-SimPhone");
    EXPECT_EQ(settings->sdk(), "29");
}

// Without a description this is the first line of the log record; with one it is the consumer
// log's entry, which puts the reason on the same line. The fixed part ends in a space, so the
// joined text reads "corrupt. : File contains".
std::string read_failure(const std::string& description = "") {
    const std::string message = std::string("Failed to read settings file for device ") + SERIAL +
                                ". The settings file might be corrupt. ";
    return description.empty() ? message : message + ": " + description;
}
// The same text, with its closing space, is expected in the consumer log and as the log record.
std::string no_header() {
    return std::string("The config file for device ") + SERIAL +
           " at path /data/local/tmp did not contain a DeviceSettings header. Nothing will be loaded from "
           "this "
           "file. ";
}
// This is the whole first line of the log record. The consumer log's entry goes on with ": " and a
// reason, which is empty for a known key that cannot be edited.
std::string invalid_setting(const std::string& key) {
    return std::string("Settings file for device ") + SERIAL + " contains invalid setting " + key;
}

struct LoadCase {
    const char* name;
    std::optional<std::string> file;            // on the phone before init; nothing: no file
    std::map<std::string, std::string> stored;  // text forms in the DeviceSettings section afterwards
    std::vector<std::string> consumer;          // the whole consumer log
    std::vector<Record> faults;                 // WARNING and ERROR records, first lines
    // When false, no push may happen and the phone's file must stay exactly as it was.
    bool rewritten = true;
    bool silent = false;  // adb answers nothing at all
};

const auto ERR = spdlog::level::err;
const auto WARN = spdlog::level::warn;

TEST_F(DeviceSettingsFileTest, LoadOutcomes) {
    const std::vector<LoadCase> cases = {
        {"no file: defaults and facts are written",
         std::nullopt,
         {{"vnc_port", "7000"}, {"device_nickname", "SimVendor-SimPhone"}, {"vnc_password", ""}},
         {},
         {}},
        {"a port", "[DeviceSettings]\nvnc_port = 7100\n", {{"vnc_port", "7100"}}, {}, {}},
        {"a key in capitals", "[DeviceSettings]\nVNC_PORT = 7100\n", {{"vnc_port", "7100"}}, {}, {}},
        {"a refused value keeps the current one",
         "[DeviceSettings]\nvnc_port = abc\n",
         {{"vnc_port", "7000"}},
         {},
         {{WARN,
           "Attempted to set vnc_port on device SER1 to value abc is of wrong type. Must be an integer "
           "value"}}},
        {"an unknown key",
         "[DeviceSettings]\nfoo = 1\nvnc_port = 7100\n",
         {{"vnc_port", "7100"}},
         {invalid_setting("foo") + ": 'DeviceSettings' has no setting 'foo'"},
         {{ERR, invalid_setting("foo")}}},
        {"a key that is not editable",
         "[DeviceSettings]\nserial = X\nauto_start = True\n",
         {{"auto_start", "True"}},
         {invalid_setting("serial") + ": "},
         {{ERR, invalid_setting("serial")}}},
        {"only a Metadata section",
         "[Metadata]\nvnc_port = 7100\n",
         {{"vnc_port", "7000"}},
         {no_header()},
         {{ERR, no_header()}}},
        {"an empty file stays", "", {}, {read_failure()}, {{ERR, read_failure()}}, false},
        {"adb answers nothing", std::nullopt, {}, {read_failure()}, {{ERR, read_failure()}}, false, true},
        {"a default nickname is derived again",
         "[DeviceSettings]\ndevice_nickname = Lab phone\nnickname_default = True\n",
         {{"device_nickname", "SimVendor-SimPhone"}},
         {},
         {}},
        {"a custom nickname",
         "[DeviceSettings]\ndevice_nickname = Lab phone\nnickname_default = False\n",
         {{"device_nickname", "Lab phone"}, {"nickname_default", "False"}},
         {},
         {}},
        {"sharing in capitals is ignored",
         "[DeviceSettings]\nsharing = NEVER_SHARE\n",
         {{"sharing", "always_share"}},
         {},
         {}},
        {"a line that cannot be read; the rest loads",
         "[DeviceSettings]\nvnc_port = 7100\ngarbage\n",
         {{"vnc_port", "7100"}},
         {read_failure(
             "Source contains parsing errors: [line 3]: not a section header, key line or comment")},
         {{ERR, read_failure()}}},
        {"a key before the first section: nothing loads",
         "vnc_port = 7100\n[DeviceSettings]\nvnc_port = 7200\n",
         {{"vnc_port", "7000"}},
         {read_failure("File contains no section headers: [line 1]"), no_header()},
         {{ERR, read_failure()}, {ERR, no_header()}}},
        {"a repeated key: the last counts",
         "[DeviceSettings]\nvnc_port = 7100\nvnc_port = 7200\n",
         {{"vnc_port", "7200"}},
         {read_failure("Source contains parsing errors: [line 3]: repeated key 'vnc_port' in section "
                       "'DeviceSettings'")},
         {{ERR, read_failure()}}},
        {"a repeated section adds its keys",
         "[DeviceSettings]\nvnc_port = 7100\n[Metadata]\n[DeviceSettings]\nauto_start = True\n",
         {{"vnc_port", "7100"}, {"auto_start", "True"}},
         {read_failure("Source contains parsing errors: [line 4]: repeated section 'DeviceSettings'")},
         {{ERR, read_failure()}}},
        {"a password with '%'",
         "[DeviceSettings]\nvnc_password = s3cr%t %(x)s %%\n",
         {{"vnc_password", "s3cr%t %(x)s %%"}},
         {},
         {}},
        {"CR LF line ends",
         "[DeviceSettings]\r\nvnc_port = 7100\r\nvnc_password = s3cr%t\r\n",
         {{"vnc_port", "7100"}, {"vnc_password", "s3cr%t"}},
         {},
         {}},
        {"a value over two lines",
         "[DeviceSettings]\nvnc_password = s3cr%t\n\tline two\n",
         {{"vnc_password", "s3cr%t\nline two"}},
         {},
         {}},
    };
    // One phone, logs and settings per case, each initialised in turn (a phone is the adb server
    // of this process while it lives).
    struct Device {
        FakePhoneAdb phone;
        std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
        std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("settings-file-test", sink);
        std::shared_ptr<device::ConsumerLogger> consumer = std::make_shared<device::ConsumerLogger>();
        std::unique_ptr<device::DeviceSettings> settings;
        std::unique_ptr<adb::AdbInterface> adb;
        std::future<void> init;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<Device>();
        Device& device = *owned;
        if (c.file) device.phone.set_phone_file(*c.file);
        if (c.silent) device.phone.set_switch("silent");
        device.settings = std::make_unique<device::DeviceSettings>(
            SERIAL, device.consumer, device.logger, loop.get_executor(), test::storage_folder());
        device.adb = std::make_unique<adb::AdbInterface>(SERIAL, device.phone.path(), device.logger);
        device.init = asio::co_spawn(loop, device.settings->init(*device.adb), asio::use_future);
        loop.restart();
        loop.run();
        device.init.get();
        const device::SettingValue section = device.settings->get_file_sections()["DeviceSettings"];
        for (const auto& [key, text] : c.stored)
            EXPECT_EQ(device::json_text_form(section[key]), text) << key;
        EXPECT_EQ(device.consumer->get_list(), c.consumer);
        EXPECT_EQ(faults_in(*device.sink), c.faults);
        EXPECT_EQ(device.phone.pushes().size(), c.rewritten ? 1u : 0u);
        if (c.rewritten)
            EXPECT_EQ(device.phone.phone_file(),
                      device::SettingsFile::write(device.settings->get_file_sections()));
        else
            EXPECT_EQ(device.phone.phone_file(), c.file);
        EXPECT_FALSE(fs::exists(device.settings->host_copy_path()));
        expect_no_password(*device.sink, *device.consumer);
    }
}

TEST_F(DeviceSettingsFileTest, SaveWritesPushesAndRemovesTheHostCopy) {
    settings->set_vnc_password(PASSWORD);
    settings->set_vnc_port(7100);

    EXPECT_TRUE(run_on(loop, settings->save_settings(adb)));

    const fs::path host_copy = storage_folder() / "telvane_config.properties_SER1";
    EXPECT_EQ(settings->host_copy_path(), host_copy);
    EXPECT_EQ(fake.calls(),
              (std::vector<Words>{
                  {"-s", SERIAL, "push", std::to_string(written_file().size()), PHONE_FILE + ".part"},
                  {"-s", SERIAL, "shell", "mv", PHONE_FILE + ".part", PHONE_FILE, "&&", "echo", "moved"}}));
    EXPECT_EQ(fake.pushed(0), written_file());
    EXPECT_NE(written_file().find("vnc_password = s3cr%t\n"), std::string::npos);
    EXPECT_EQ(fake.mode(0), "600\n");  // it holds the password
    EXPECT_FALSE(fs::exists(host_copy));
    EXPECT_TRUE(faults().empty());
    EXPECT_TRUE(consumer->get_list().empty());
    expect_password_hidden();
}

// A file left at the host copy's place with a wider mode (by an older gateway, or by hand) does not
// lend that mode to the copy that holds the password.
TEST_F(DeviceSettingsFileTest, TheHostCopyIsTheUsersAloneAlsoOverAnOlderFile) {
    settings->set_vnc_password(PASSWORD);
    fs::create_directories(storage_folder());
    test::write_text_file(settings->host_copy_path(), "left behind\n");
    ASSERT_EQ(::chmod(settings->host_copy_path().c_str(), 0644), 0);

    EXPECT_TRUE(run_on(loop, settings->save_settings(adb)));
    EXPECT_EQ(fake.pushed(0), written_file());
    EXPECT_EQ(fake.mode(0), "600\n");
    EXPECT_FALSE(fs::exists(settings->host_copy_path()));
}

// A push or a rename that fails is reported and fails the save, and the settings file on the
// phone is left as it was: the new text never replaces it in part.
TEST_F(DeviceSettingsFileTest, AFailedPushOrRenameIsReportedFailsTheSaveAndKeepsTheOldFile) {
    for (const std::string fault : {"push_fails", "mv_fails"}) {
        SCOPED_TRACE(fault);
        FakePhoneAdb phone;
        adb::AdbInterface phone_adb(SERIAL, phone.path(), logger);
        phone.set_phone_file("[DeviceSettings]\nvnc_port = 7123\n\n");
        phone.set_switch(fault);
        const std::size_t faults_before = faults().size();
        consumer->clear();
        std::string cause;
        EXPECT_FALSE(run_on(loop, settings->save_settings(phone_adb, &cause)));
        EXPECT_FALSE(cause.empty()) << "what the phone said of it";
        const std::string message =
            "Failed to save file telvane_config.properties to device SER1. Settings will not persist.";
        const std::vector<Record> all = faults();
        EXPECT_EQ(std::vector<Record>(all.begin() + faults_before, all.end()),
                  (std::vector<Record>{{ERR, message}}));
        EXPECT_EQ(consumer->get_list(), std::vector<std::string>{message});
        EXPECT_FALSE(fs::exists(settings->host_copy_path()));
        EXPECT_EQ(phone.phone_file(), "[DeviceSettings]\nvnc_port = 7123\n\n");
    }
}

// A host copy that cannot be written is never pushed, and the load reports the failed save. A link
// planted in its place is not followed.
TEST_F(DeviceSettingsFileTest, AHostCopyThatCannotBeWrittenFailsTheSave) {
    test::TempDir elsewhere;
    const fs::path target = elsewhere / "victim";
    test::write_text_file(target, "untouched");
    const fs::path host_copy = settings->host_copy_path();
    fs::create_directories(host_copy.parent_path());
    // The link can be created only when its folder exists, hence the line before. It points at an
    // existing file, so a write that followed it would succeed and change that file.
    fs::create_symlink(target, host_copy);
    settings->set_vnc_password(PASSWORD);

    // The phone has no settings file, so the initialisation goes straight on to saving the
    // defaults and meets the link.
    run_on(loop, settings->init(adb));

    const std::string open_failed =
        "Failed to open file " + host_copy.string() + " on device SER1. Settings will not be saved.";
    const std::string push_failed =
        "Failed to save file telvane_config.properties to device SER1. Settings will not persist.";
    const std::string save_failed =
        "Failed to save settings to settings file at path " + host_copy.string() + " for serial SER1";
    // One cause is reported three times, by the opening of the file, the push step and the load,
    // in that order. Only the first entry names the system's reason.
    EXPECT_EQ(consumer->get_list(),
              (std::vector<std::string>{open_failed + ": Too many levels of symbolic links", push_failed,
                                        save_failed}));
    // The reason is missing here because faults() cuts each record at its first line.
    EXPECT_EQ(faults(), (std::vector<Record>{{ERR, open_failed}, {ERR, push_failed}, {ERR, save_failed}}));
    EXPECT_TRUE(fake.pushes().empty());
    EXPECT_EQ(test::read_text_file(target), "untouched");
    // symlink_status looks at the link itself. The link is removed while the file it points to
    // remains, as the check above shows.
    EXPECT_FALSE(fs::exists(fs::symlink_status(host_copy)));
    expect_password_hidden();
}

TEST_F(DeviceSettingsFileTest, AnAdbThatCannotStartEndsTheSaveWithFalse) {
    settings->set_vnc_password(PASSWORD);
    // No server answers, and there is no adb program to start one.
    test::ScopedEnv closed("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()));
    adb::AdbInterface missing(SERIAL, (fake.folder() / "no-adb").string(), logger);

    EXPECT_FALSE(run_on(loop, settings->save_settings(missing)));

    const auto records = sink->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, ERR);
    EXPECT_TRUE(records.back().text.starts_with("Error occurred saving settings for device SER1\n"))
        << records.back().text;
    EXPECT_FALSE(fs::exists(settings->host_copy_path()));
    expect_password_hidden();
}

// Saves that use one host copy (one device's, also from a second settings object of the same
// serial) take turns: each push starts after the one before it has ended.
TEST_F(DeviceSettingsFileTest, ConcurrentSavesTakeTurns) {
    fake.set_switch("push_sleep", "0.2");
    auto second = make_settings(SERIAL);
    settings->set_vnc_port(7101);
    second->set_vnc_port(7102);

    std::vector<std::future<bool>> saves;
    saves.push_back(asio::co_spawn(loop, settings->save_settings(adb), asio::use_future));
    saves.push_back(asio::co_spawn(loop, second->save_settings(adb), asio::use_future));
    saves.push_back(asio::co_spawn(loop, settings->save_settings(adb), asio::use_future));
    loop.run();

    for (auto& save : saves)
        EXPECT_TRUE(save.get());
    const auto pushes = fake.pushes();
    ASSERT_EQ(pushes.size(), 3u);
    const std::string events = fake.events();
    // Each save is a push and a rename: the pushes are calls 0, 2 and 4.
    std::string expected;
    for (int n = 0; n < 6; n += 2)
        expected += "start " + std::to_string(n) + "\nend " + std::to_string(n) + "\n";
    EXPECT_EQ(events, expected);
    const std::vector<std::string> files = {device::SettingsFile::write(settings->get_file_sections()),
                                            device::SettingsFile::write(second->get_file_sections())};
    for (int n = 0; n < 6; n += 2) {
        const std::string pushed = fake.pushed(n);
        EXPECT_TRUE(pushed == files[0] || pushed == files[1]) << pushed;
    }
    EXPECT_FALSE(fs::exists(settings->host_copy_path()));
}

// A serial becomes part of the host copy's name only with its odd characters replaced, so the
// host copy always lies in the storage folder.
TEST_F(DeviceSettingsFileTest, OddSerialsWriteOnlyInsideTheStorageFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../x", ".._x"},
        {"a:b", "a_b"},
        {"..", ".."},
        {"a/b/../../../c", "a_b_.._.._.._c"},
        {"x y$(reboot)\n", "x_y__reboot__"},
        {"192.168.1.5:5555", "192.168.1.5_5555"},
    };
    const fs::path home = storage_folder().parent_path().parent_path();
    fs::create_directories(storage_folder());
    const auto listing = [&] {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(home))
            entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const auto before = listing();
    int call = 0;
    for (const auto& [serial, part] : cases) {
        SCOPED_TRACE(serial);
        auto odd = make_settings(serial);
        adb::AdbInterface odd_adb(serial, fake.path(), logger);
        const fs::path expected = storage_folder() / ("telvane_config.properties_" + part);
        EXPECT_EQ(odd->host_copy_path(), expected);
        EXPECT_EQ(odd->host_copy_path().parent_path(), storage_folder());

        EXPECT_TRUE(run_on(loop, odd->save_settings(odd_adb)));
        const Words words = fake.calls().at(call);
        ASSERT_EQ(words.size(), 5u);
        EXPECT_EQ(words[1], serial);
        EXPECT_EQ(words[2], "push");
        EXPECT_EQ(words[4], PHONE_FILE + ".part");
        EXPECT_TRUE(fake.pushed_at(call));
        call += 2;  // the push and the rename
    }
    EXPECT_EQ(listing(), before);
}

// ---- The real adb and the device simulator ----

using test::PYTHON;
using test::REAL_ADB;

// One adb server of its own on a free port and one simulated phone registered with it, shared by
// the tests of the suite; each test starts with no settings file on the phone.
class DeviceSettingsSimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test::Simulator::available()) return;
        shared = new Shared;
        Shared& s = *shared;
        s.port = std::to_string(test::free_loopback_port());
        // adb keeps its keys below HOME; the storage folder was fixed before this.
        ::setenv("HOME", s.adb_home.path().c_str(), 1);
        ::setenv("ANDROID_ADB_SERVER_PORT", s.port.c_str(), 1);
        s.simulator.emplace(test::SimulatorOptions{.phones = 1, .adb_server_port = s.port});
        if (!s.simulator->serials().empty()) s.serial = s.simulator->serials().front();
    }
    static void TearDownTestSuite() {
        delete shared;  // the simulator, then its adb server
        shared = nullptr;
    }

    void SetUp() override {
        if (!shared) GTEST_SKIP() << "needs " << REAL_ADB << " and " << PYTHON;
        ASSERT_FALSE(shared->serial.empty()) << "the simulator did not come up";
        adb = std::make_unique<adb::AdbInterface>(shared->serial, REAL_ADB, logger);
        adb->dispatch_sync_request("-s " + shared->serial + " shell rm -f " + PHONE_FILE);
        settings = std::make_unique<device::DeviceSettings>(shared->serial, consumer, logger,
                                                            loop.get_executor(), test::storage_folder());
    }

    std::string phone_file() {
        return run_on(loop, adb->read_file("/data/local/tmp", device::PHONE_CONFIG_NAME));
    }

    struct Shared {
        test::TempDir adb_home;
        std::string port;
        std::optional<test::Simulator> simulator;
        std::string serial;
    };
    // The server and the phone are slow to start, so the suite keeps one group for all its tests.
    // The tests themselves clear what could carry over: the phone's file and the events.
    static inline Shared* shared = nullptr;

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("settings-sim-test", sink);
    std::shared_ptr<device::ConsumerLogger> consumer = std::make_shared<device::ConsumerLogger>();
    asio::io_context loop;
    std::unique_ptr<adb::AdbInterface> adb;
    std::unique_ptr<device::DeviceSettings> settings;
};

TEST_F(DeviceSettingsSimTest, InitOnAFreshPhoneWritesTheDefaultFile) {
    run_on(loop, settings->init(*adb));

    const std::string file = phone_file();
    EXPECT_EQ(file, device::SettingsFile::write(settings->get_file_sections()));
    for (const char* line :
         {"vnc_port = 7000\n", "vnc_password = \n", "device_nickname = SimVendor-SimPhone\n",
          "android_version = 10\n", "sdk = 29\n", "manufacturer = SimVendor\n", "architecture = arm64-v8a\n",
          "model = SimPhone\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    EXPECT_NE(file.find("serial = " + shared->serial + "\n"), std::string::npos);
    EXPECT_TRUE(consumer->get_list().empty());
    EXPECT_FALSE(fs::exists(settings->host_copy_path()));
}

TEST_F(DeviceSettingsSimTest, APreSeededFileIsLoadedAndRewritten) {
    test::TempDir seed;
    test::write_text_file(seed / "seed",
                          "[DeviceSettings]\nvnc_port = 7100\nfoo = 1\nvnc_password = s3cr%t\n");
    ASSERT_TRUE(run_on(loop, adb->push(seed.path().string(), "seed", device::PHONE_STORAGE_PATH,
                                       device::PHONE_CONFIG_NAME)));

    run_on(loop, settings->init(*adb));

    EXPECT_EQ(settings->vnc_port(), 7100);
    EXPECT_EQ(settings->vnc_password(), "s3cr%t");
    EXPECT_EQ(
        consumer->get_list(),
        std::vector<std::string>{"Settings file for device " + shared->serial +
                                 " contains invalid setting foo: 'DeviceSettings' has no setting 'foo'"});
    const std::string file = phone_file();
    EXPECT_EQ(file, device::SettingsFile::write(settings->get_file_sections()));
    EXPECT_EQ(file.find("foo"), std::string::npos);
    for (const auto& record : sink->records())
        EXPECT_EQ(record.text.find("s3cr"), std::string::npos) << record.text;
}

// The simulated phone's serial (127.0.0.1:<port>) holds a ':': its host copy is named without it.
// What the phone received shows whether two saves overlapped: each push (SEND of the part file)
// must be followed by its rename before the next push starts.
TEST_F(DeviceSettingsSimTest, ConcurrentSavesNeverInterleave) {
    const nlohmann::json earlier = shared->simulator->control("GET", "/devices/0/commands");
    const long since = earlier["commands"].empty() ? 0 : earlier["commands"].back()["seq"].get<long>();
    std::vector<std::future<bool>> saves;
    for (int port = 7101; port <= 7103; ++port) {
        settings->set_vnc_port(port);
        saves.push_back(asio::co_spawn(loop, settings->save_settings(*adb), asio::use_future));
    }
    loop.run();
    for (auto& save : saves)
        EXPECT_TRUE(save.get());

    std::string steps;
    const nlohmann::json received =
        shared->simulator->control("GET", "/devices/0/commands?since=" + std::to_string(since));
    for (const auto& entry : received["commands"]) {
        const std::string service = entry.value("service", "");
        const std::string command = entry.value("command", "");
        if (service == "sync" && command.starts_with("SEND " + PHONE_FILE + ".part")) steps += "push ";
        if (service.find(":mv ") != std::string::npos) steps += "rename ";
    }
    EXPECT_EQ(steps, "push rename push rename push rename ") << received.dump();
    std::string part = shared->serial;
    std::replace(part.begin(), part.end(), ':', '_');
    const std::string host_copy = (storage_folder() / ("telvane_config.properties_" + part)).string();
    EXPECT_EQ(phone_file(), device::SettingsFile::write(settings->get_file_sections()));
    EXPECT_NE(phone_file().find("vnc_port = 7103\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(host_copy));
    EXPECT_TRUE(fs::is_empty(storage_folder()));
}

}  // namespace
}  // namespace telvane

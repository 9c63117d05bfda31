#include "device/device_settings.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;

// The message helpers below spell this serial out in their texts instead of using the constant, so
// both must change together.
constexpr const char* SERIAL = "emulator-5554";

using Record = test::LogRecord;
using test::RecordingSink;

std::vector<std::string> keys_of(const device::SettingValue& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items())
        keys.push_back(key);
    return keys;
}

// Settings with a capturing process log, their own consumer log, their own loop for the
// scheduled saves, and a save operation that counts its runs.
class DeviceSettingsTest : public ::testing::Test {
  protected:
    std::unique_ptr<device::DeviceSettings> make_settings() {
        auto settings = std::make_unique<device::DeviceSettings>(SERIAL, consumer, logger,
                                                                 loop.get_executor(), test::storage_folder());
        settings->set_save_operation([this]() -> asio::awaitable<bool> {
            ++saves;
            co_return true;
        });
        return settings;
    }

    // Runs the scheduled saves; answers how many ran.
    int run_saves() {
        // Zeroing first makes the answer cover this call alone, whatever earlier calls counted.
        saves = 0;
        // Once run() has returned for lack of work the io_context stays stopped, and a further
        // run() would return at once without doing anything. The restart makes repeated calls
        // work.
        loop.restart();
        loop.run();
        return saves;
    }

    // Forgets what earlier steps of a test logged and scheduled.
    void forget() {
        // Pending saves run before the logs are emptied, so that anything a save logs is dropped
        // as well.
        run_saves();
        sink->forget();
        consumer->clear();
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("settings-test", sink);
    std::shared_ptr<device::ConsumerLogger> consumer = std::make_shared<device::ConsumerLogger>();
    asio::io_context loop;
    int saves = 0;
    std::unique_ptr<device::DeviceSettings> settings = make_settings();
};

// One case of a setter, through a REST update and through the setter alone.
struct SettingCase {
    std::string key;
    device::SettingValue value;
    device::SettingValue stored;  // the key's value afterwards; unused for a key that is not editable
    std::string answer;
    std::string warning;                                           // the WARNING record, empty when none
    device::SettingValue before = device::SettingValue::object();  // an update applied first
};

std::string out_of_range(const std::string& label, const std::string& value, const std::string& low = "0",
                         const std::string& high = "65535") {
    return "Attempted to set " + label + " on device emulator-5554 to value " + value +
           " outside of range. Must be between " + low + " and " + high;
}
std::string timeout_out_of_range(const std::string& value) {
    return out_of_range("shell_timeout", value, "1", "86400");
}
std::string wrong_type(const std::string& label, const std::string& value) {
    return "Attempted to set " + label + " on device emulator-5554 to value " + value +
           " is of wrong type. Must be an integer value";
}
std::string not_boolean(const std::string& label, const std::string& value) {
    return "Attempt to set " + label + " on device emulator-5554 to value " + value +
           " failed. Must be one of ['n', 'y', 'no', 'yes', 'f', 't', 'false', 'true', 'off', 'on', '0', "
           "'1']";
}
std::string too_long(const std::string& key, std::size_t length) {
    return "Attempted to set " + key + " on device emulator-5554 to a value of " + std::to_string(length) +
           " characters. Must be at most 256 characters";
}
// `count` times the text `unit`.
std::string times(std::size_t count, const std::string& unit) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}
std::string set_ok(const std::string& key, const std::string& value) {
    return "Successfully set " + key + " to value " + value;
}
std::string set_failed(const std::string& key, const std::string& value) {
    return "Failed to set " + key + " to value " + value;
}
std::string bad_setting(const std::string& key, const std::string& value) {
    return "Possible bad setting " + key + " with value " + value + ".";
}

const std::vector<SettingCase>& setting_cases() {
    static const std::vector<SettingCase> cases = {
        // Ports: whole numbers 0..65535; the answer compares text forms.
        {"vnc_port", "7100", 7100, set_ok("vnc_port", "7100"), ""},
        {"vnc_port", 7100, 7100, set_ok("vnc_port", "7100"), ""},
        {"vnc_port", 0, 0, set_ok("vnc_port", "0"), ""},
        {"vnc_port", 65535, 65535, set_ok("vnc_port", "65535"), ""},
        {"vnc_port", 70000, 7000, set_failed("vnc_port", "70000"), out_of_range("vnc_port", "70000")},
        {"vnc_port", -1, 7000, set_failed("vnc_port", "-1"), out_of_range("vnc_port", "-1")},
        {"vnc_port", "99999999999999999999", 7000, set_failed("vnc_port", "99999999999999999999"),
         out_of_range("vnc_port", "99999999999999999999")},
        {"vnc_port", "abc", 7000, set_failed("vnc_port", "abc"), wrong_type("vnc_port", "abc")},
        {"vnc_port", nullptr, 7000, set_failed("vnc_port", "None"), wrong_type("vnc_port", "None")},
        {"vnc_port", device::SettingValue::array({1}), 7000, set_failed("vnc_port", "[1]"),
         wrong_type("vnc_port", "[1]")},
        {"vnc_port", true, 1, set_failed("vnc_port", "True"), ""},
        {"vnc_port", 80.5, 80, set_failed("vnc_port", "80.5"), ""},
        {"vnc_port", " 7100 ", 7100, set_failed("vnc_port", " 7100 "), ""},
        {"remote_adb_port", 70000, 35000, set_failed("remote_adb_port", "70000"),
         out_of_range("remote adb port", "70000")},
        {"remote_adb_port", "36000", 36000, set_ok("remote_adb_port", "36000"), ""},
        {"webdriver_port", "x", 8000, set_failed("webdriver_port", "x"), wrong_type("webdriver port", "x")},
        {"reverse_connection_port", 65536, 0, set_failed("reverse_connection_port", "65536"),
         out_of_range("reverse connection port", "65536")},
        {"reverse_connection_port", 5900, 5900, set_ok("reverse_connection_port", "5900"), ""},
        // The time-out: a whole number of seconds from 1 to 86400; outside, refused like a port.
        {"shell_timeout", "abc", 30, set_failed("shell_timeout", "abc"), wrong_type("shell_timeout", "abc")},
        {"shell_timeout", 1, 1, set_ok("shell_timeout", "1"), ""},
        {"shell_timeout", "86400", 86400, set_ok("shell_timeout", "86400"), ""},
        {"shell_timeout", 0, 30, set_failed("shell_timeout", "0"), timeout_out_of_range("0")},
        {"shell_timeout", -5, 30, set_failed("shell_timeout", "-5"), timeout_out_of_range("-5")},
        {"shell_timeout", 86401, 30, set_failed("shell_timeout", "86401"), timeout_out_of_range("86401")},
        {"shell_timeout", "99999999999999999999", 30, set_failed("shell_timeout", "99999999999999999999"),
         timeout_out_of_range("99999999999999999999")},
        // Booleans: the boolean words; "yes" is stored but answered as a failure.
        {"auto_start", "TRUE", true, set_ok("auto_start", "TRUE"), ""},
        {"auto_start", "yes", true, set_failed("auto_start", "yes"), ""},
        {"auto_start", 1, true, set_failed("auto_start", "1"), ""},
        {"auto_start", "maybe", false, set_failed("auto_start", "maybe"), not_boolean("auto start", "maybe")},
        {"auto_start", 1.0, false, set_failed("auto_start", "1.0"), not_boolean("auto start", "1.0")},
        {"auto_start", nullptr, false, set_failed("auto_start", "None"), not_boolean("auto start", "None")},
        {"auto_start", " true", false, set_failed("auto_start", " true"), not_boolean("auto start", " true")},
        {"auto_assign_vnc_port", false, false, set_ok("auto_assign_vnc_port", "False"), ""},
        {"auto_assign_vnc_port", "nope", true, set_failed("auto_assign_vnc_port", "nope"),
         not_boolean("auto assign vnc port", "nope")},
        {"auto_assign_webdriver_port", "off", false, set_failed("auto_assign_webdriver_port", "off"), ""},
        {"auto_assign_webdriver_port", 2, true, set_failed("auto_assign_webdriver_port", "2"),
         not_boolean("auto assign webdriver port", "2")},
        {"keep_connected", "on", true, set_failed("keep_connected", "on"), ""},
        {"keep_connected", "x", false, set_failed("keep_connected", "x"), not_boolean("keep connected", "x")},
        {"enable_reverse_connection", true, true, set_ok("enable_reverse_connection", "True"), ""},
        {"enable_reverse_connection", "2", false, set_failed("enable_reverse_connection", "2"),
         not_boolean("enable reverse connection", "2")},
        {"nickname_default", "no", false, set_failed("nickname_default", "no"), ""},
        {"nickname_default", "maybe", true, set_failed("nickname_default", "maybe"),
         not_boolean("nickname default", "maybe")},
        // Sharing: exactly one of two words, refused silently.
        {"sharing", "never_share", "never_share", set_ok("sharing", "never_share"), ""},
        {"sharing", "NEVER_SHARE", "always_share", set_failed("sharing", "NEVER_SHARE"), ""},
        {"sharing",
         "NEVER_SHARE",
         "never_share",
         set_ok("sharing", "NEVER_SHARE"),
         "",
         {{"sharing", "never_share"}}},
        {"sharing", 1, "always_share", set_failed("sharing", "1"), ""},
        // Texts: anything, stored unchanged; the password never shows.
        {"vnc_password", "s3cr%t", "s3cr%t", set_ok("vnc_password", "********"), ""},
        {"vnc_password", 1234, 1234, set_ok("vnc_password", "********"), ""},
        {"vnc_password", "", "", set_ok("vnc_password", "********"), "", {{"vnc_password", "old"}}},
        {"device_nickname", "Lab phone", "Lab phone", set_ok("device_nickname", "Lab phone"), ""},
        {"device_nickname", 5, 5, set_ok("device_nickname", "5"), ""},
        {"reverse_connection_ip_address", "10.0.0.2", "10.0.0.2",
         set_ok("reverse_connection_ip_address", "10.0.0.2"), ""},
        // Texts of up to 256 characters (code points, not bytes); a longer one is refused like a
        // wrong value, with a warning that names its length and never the value.
        {"device_nickname", times(256, "n"), times(256, "n"), set_ok("device_nickname", times(256, "n")), ""},
        {"device_nickname", times(256, "\xc3\xa9"), times(256, "\xc3\xa9"),
         set_ok("device_nickname", times(256, "\xc3\xa9")), ""},
        {"device_nickname",
         times(257, "n"),
         "Lab phone",
         set_failed("device_nickname", times(257, "n")),
         too_long("device_nickname", 257),
         {{"device_nickname", "Lab phone"}}},
        {"device_nickname", times(257, "\xf0\x9f\x93\xb1"), "",
         set_failed("device_nickname", times(257, "\xf0\x9f\x93\xb1")), too_long("device_nickname", 257)},
        {"device_nickname", device::SettingValue(std::vector<int>(100, 7)), "",
         set_failed("device_nickname", "[" + times(99, "7, ") + "7]"), too_long("device_nickname", 300)},
        {"vnc_password", times(256, "p"), times(256, "p"), set_ok("vnc_password", "********"), ""},
        {"vnc_password",
         times(257, "p"),
         "old",
         set_failed("vnc_password", "********"),
         too_long("vnc_password", 257),
         {{"vnc_password", "old"}}},
        {"reverse_connection_ip_address",
         times(300, "1"),
         "10.0.0.2",
         set_failed("reverse_connection_ip_address", times(300, "1")),
         too_long("reverse_connection_ip_address", 300),
         {{"reverse_connection_ip_address", "10.0.0.2"}}},
        // Keys that are not editable change nothing.
        {"serial", "other", nullptr, bad_setting("serial", "other"), ""},
        {"automation_status", "on", nullptr, bad_setting("automation_status", "on"), ""},
        {"sdk", "30", nullptr, bad_setting("sdk", "30"), ""},
        {"VNC_PORT", 7100, nullptr, bad_setting("VNC_PORT", "7100"), ""},
        {"foo", true, nullptr, bad_setting("foo", "True"), ""},
    };
    return cases;
}

// What the settings file would hold after the case: the values before it, with the key's new
// value in both sections.
device::SettingValue expected_file(device::SettingValue file, const SettingCase& c) {
    if (!device::DeviceSettings::is_editable(c.key)) return file;
    for (auto& [section, values] : file.items())
        if (values.contains(c.key)) values[c.key] = c.stored;
    return file;
}

std::string case_name(const SettingCase& c) {
    // dump() keeps the quotes of a text, which tells the case "7100" from the case 7100 in a
    // failure trace.
    return c.key + " <- " + c.value.dump();
}

TEST_F(DeviceSettingsTest, UpdateAnswersLogsAndSavesEachCase) {
    for (const auto& c : setting_cases()) {
        SCOPED_TRACE(case_name(c));
        settings = make_settings();
        settings->update_settings(c.before);
        forget();
        const device::SettingValue visible = settings->get_visible_list();
        const device::SettingValue file = settings->get_file_sections();

        const device::SettingValue result = settings->update_settings({{c.key, c.value}});

        EXPECT_EQ(result, device::SettingValue({{c.key, c.answer}}));
        const std::string line = c.key + ": " + c.answer;
        std::vector<Record> records;
        if (!c.warning.empty()) records.push_back({spdlog::level::warn, c.warning});
        records.push_back({spdlog::level::info, line});
        EXPECT_EQ(sink->records(), records);
        EXPECT_EQ(consumer->get_list(), std::vector<std::string>{line});
        EXPECT_EQ(settings->get_file_sections(), expected_file(file, c));
        if (!device::DeviceSettings::is_editable(c.key)) {
            EXPECT_EQ(settings->get_visible_list(), visible);
        }
        EXPECT_EQ(run_saves(), 1);
    }
}

TEST_F(DeviceSettingsTest, SetterAloneStoresAndWarnsWithoutConsumerLogOrSave) {
    for (const auto& c : setting_cases()) {
        SCOPED_TRACE(case_name(c));
        settings = make_settings();
        settings->update_settings(c.before);
        forget();
        const device::SettingValue file = settings->get_file_sections();

        EXPECT_EQ(settings->set_setting(c.key, c.value), device::DeviceSettings::is_editable(c.key));

        std::vector<Record> records;
        if (!c.warning.empty()) records.push_back({spdlog::level::warn, c.warning});
        EXPECT_EQ(sink->records(), records);
        EXPECT_TRUE(consumer->get_list().empty());
        EXPECT_EQ(settings->get_file_sections(), expected_file(file, c));
        EXPECT_EQ(run_saves(), 0);
    }
}

TEST_F(DeviceSettingsTest, TypedSettersAndAccessorsMeetTheSameChecks) {
    settings->set_vnc_port(7001);
    settings->set_remote_adb_port("35001");
    settings->set_webdriver_port(70000);
    settings->set_reverse_connection_port(1);
    settings->set_shell_timeout(-1);
    settings->set_shell_timeout(45);
    settings->set_keep_connected(true);
    settings->set_auto_start("y");
    settings->set_auto_assign_vnc_port(false);
    settings->set_auto_assign_webdriver_port("f");
    settings->set_enable_reverse_connection("1");
    settings->set_sharing("never_share");
    settings->set_vnc_password("pw");
    settings->set_reverse_connection_ip_address("10.1.1.1");
    EXPECT_EQ(settings->serial(), SERIAL);
    EXPECT_EQ(settings->vnc_port(), 7001);
    EXPECT_EQ(settings->remote_adb_port(), 35001);
    EXPECT_EQ(settings->webdriver_port(), 8000);
    EXPECT_EQ(settings->reverse_connection_port(), 1);
    EXPECT_EQ(settings->shell_timeout(), 45);
    EXPECT_TRUE(settings->keep_connected());
    EXPECT_TRUE(settings->auto_start());
    EXPECT_FALSE(settings->auto_assign_vnc_port());
    EXPECT_FALSE(settings->auto_assign_webdriver_port());
    EXPECT_TRUE(settings->enable_reverse_connection());
    EXPECT_TRUE(settings->launch_webdriver());
    EXPECT_EQ(settings->sharing(), "never_share");
    EXPECT_EQ(settings->vnc_password(), "pw");
    EXPECT_EQ(settings->reverse_connection_ip_address(), "10.1.1.1");
    EXPECT_EQ(sink->records(),
              std::vector<Record>({{spdlog::level::warn, out_of_range("webdriver port", "70000")},
                                   {spdlog::level::warn, timeout_out_of_range("-1")}}));
}

TEST_F(DeviceSettingsTest, NewDeviceShowsInitialValuesInListOrder) {
    const device::SettingValue expected = {
        {"device_nickname", ""},
        {"nickname_default", true},
        {"serial", SERIAL},
        {"vnc_port", 7000},
        {"remote_adb_port", 35000},
        {"vnc_password", ""},
        {"auto_start", false},
        {"shell_timeout", 30},
        {"launch_webdriver", true},
        {"webdriver_port", 8000},
        {"auto_assign_vnc_port", true},
        {"auto_assign_webdriver_port", true},
        {"automation_status", "off"},
        {"android_version", ""},
        {"sdk", ""},
        {"manufacturer", ""},
        {"architecture", ""},
        {"name", ""},
        {"model", ""},
        {"webdriver_pid", nullptr},
        {"sharing", "always_share"},
        {"keep_connected", false},
        {"enable_reverse_connection", false},
        {"reverse_connection_ip_address", "127.0.0.1"},
        {"reverse_connection_port", 0},
        {"remote_ip_addr", "localhost"},
        {"encodings", {1515606857, 1515606859}},
    };
    const device::SettingValue visible = settings->get_visible_list();
    EXPECT_EQ(visible.dump(), expected.dump());  // the text compares key order too
    EXPECT_EQ(keys_of(visible).size(), 27u);

    EXPECT_EQ(keys_of(settings->get_editable_list()),
              (std::vector<std::string>{
                  "device_nickname", "nickname_default", "vnc_port", "vnc_password", "auto_start",
                  "shell_timeout", "webdriver_port", "auto_assign_vnc_port", "auto_assign_webdriver_port",
                  "sharing", "keep_connected", "enable_reverse_connection", "reverse_connection_ip_address",
                  "reverse_connection_port", "remote_adb_port"}));
    EXPECT_EQ(keys_of(settings->get_metadata_list()),
              (std::vector<std::string>{"serial", "vnc_port", "vnc_password", "sharing", "keep_connected",
                                        "enable_reverse_connection", "reverse_connection_ip_address",
                                        "reverse_connection_port", "remote_adb_port", "webdriver_port",
                                        "android_version", "sdk", "manufacturer", "architecture", "model",
                                        "remote_ip_addr", "encodings"}));
    const device::SettingValue editable = settings->get_editable_list();
    for (const auto& [key, value] : editable.items())
        EXPECT_EQ(value, visible[key]) << key;
}

// The settings file's lines, as its writer makes them from the sections and the text form.
std::string file_text(const device::SettingValue& sections) {
    std::string text;
    for (const auto& [section, values] : sections.items()) {
        text += "[" + section + "]\n";
        for (const auto& [key, value] : values.items())
            text += key + " = " + device::json_text_form(value) + "\n";
        text += "\n";
    }
    return text;
}

TEST_F(DeviceSettingsTest, FileSectionsHoldTheFileOrderAndTextForms) {
    // The facts are given as Android version, model, SDK, architecture and manufacturer, as the
    // Metadata lines below show. They also fill the nickname, as manufacturer, hyphen and model.
    settings->set_device_facts({"13", "Pixel 7", "33", "arm64-v8a", "Google"});
    // An empty value still leaves the space after the equals sign, as in the vnc_password line.
    EXPECT_EQ(file_text(settings->get_file_sections()),
              "[DeviceSettings]\n"
              "vnc_port = 7000\n"
              "remote_adb_port = 35000\n"
              "vnc_password = \n"
              "auto_assign_vnc_port = True\n"
              "auto_assign_webdriver_port = True\n"
              "auto_start = False\n"
              "webdriver_port = 8000\n"
              "keep_connected = False\n"
              "sharing = always_share\n"
              "enable_reverse_connection = False\n"
              "reverse_connection_ip_address = 127.0.0.1\n"
              "reverse_connection_port = 0\n"
              "shell_timeout = 30\n"
              "device_nickname = Google-Pixel 7\n"
              "nickname_default = True\n"
              "\n"
              "[Metadata]\n"
              "serial = emulator-5554\n"
              "vnc_port = 7000\n"
              "remote_adb_port = 35000\n"
              "remote_ip_addr = localhost\n"
              "vnc_password = \n"
              "webdriver_port = 8000\n"
              "keep_connected = False\n"
              "sharing = always_share\n"
              "enable_reverse_connection = False\n"
              "reverse_connection_ip_address = 127.0.0.1\n"
              "reverse_connection_port = 0\n"
              "android_version = 13\n"
              "sdk = 33\n"
              "manufacturer = Google\n"
              "architecture = arm64-v8a\n"
              "model = Pixel 7\n"
              "encodings = [1515606857, 1515606859]\n"
              "\n");
}

TEST_F(DeviceSettingsTest, PasswordIsHiddenFromEveryMapButKeptForTheFile) {
    for (const auto& map :
         {settings->get_visible_list(), settings->get_editable_list(), settings->get_metadata_list()})
        EXPECT_EQ(map["vnc_password"], "");

    settings->update_settings({{"vnc_password", "pa%ss word"}});

    for (const auto& map :
         {settings->get_visible_list(), settings->get_editable_list(), settings->get_metadata_list()})
        EXPECT_EQ(map["vnc_password"], "********");
    const device::SettingValue file = settings->get_file_sections();
    EXPECT_EQ(file["DeviceSettings"]["vnc_password"], "pa%ss word");
    EXPECT_EQ(file["Metadata"]["vnc_password"], "pa%ss word");
    EXPECT_EQ(settings->vnc_password(), "pa%ss word");
    for (const auto& record : sink->records())
        EXPECT_EQ(record.text.find("pa%ss"), std::string::npos) << record.text;
    for (const auto& entry : consumer->get_list())
        EXPECT_EQ(entry.find("pa%ss"), std::string::npos) << entry;

    settings->update_settings({{"vnc_password", ""}});
    EXPECT_EQ(settings->get_visible_list()["vnc_password"], "");
}

// The maps show a set password as eight asterisks; an update that sends them back, as a settings
// form saved unchanged does, keeps the password. The settings file is another matter: what it
// holds is the password the VNC server app uses, asterisks or not.
TEST_F(DeviceSettingsTest, TheMaskPostedBackKeepsThePassword) {
    struct Case {
        std::string before;  // the password set first
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"s3cret", set_ok("vnc_password", "********")},
        // None set: the maps show "", so the mask is no read-back, and nothing is stored.
        {"", set_failed("vnc_password", "********")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        settings = make_settings();
        settings->update_settings({{"vnc_password", c.before}});
        forget();

        EXPECT_EQ(
            settings->update_settings({{"vnc_password", "********"}, {"vnc_port", 7100}}),
            device::SettingValue({{"vnc_password", c.answer}, {"vnc_port", set_ok("vnc_port", "7100")}}));
        EXPECT_EQ(settings->vnc_password(), c.before);
        EXPECT_EQ(settings->get_file_sections()["DeviceSettings"]["vnc_password"], c.before);
        EXPECT_EQ(settings->vnc_port(), 7100);
        EXPECT_EQ(run_saves(), 1);
    }

    EXPECT_TRUE(settings->set_setting("vnc_password", "********"));
    EXPECT_EQ(settings->vnc_password(), "********");
}

TEST_F(DeviceSettingsTest, UpdateAppliesKeysInBodyOrderAndSkipsBadOnes) {
    const device::SettingValue update = {
        {"auto_start", "true"}, {"foo", 1}, {"vnc_port", 7100}, {"serial", "x"}};
    const device::SettingValue result = settings->update_settings(update);

    EXPECT_EQ(result.dump(), device::SettingValue({{"auto_start", set_ok("auto_start", "true")},
                                                   {"foo", bad_setting("foo", "1")},
                                                   {"vnc_port", set_ok("vnc_port", "7100")},
                                                   {"serial", bad_setting("serial", "x")}})
                                 .dump());
    EXPECT_EQ(consumer->get_list(), (std::vector<std::string>{
                                        "auto_start: " + set_ok("auto_start", "true"),
                                        "foo: " + bad_setting("foo", "1"),
                                        "vnc_port: " + set_ok("vnc_port", "7100"),
                                        "serial: " + bad_setting("serial", "x"),
                                    }));
    EXPECT_TRUE(settings->auto_start());
    EXPECT_EQ(settings->vnc_port(), 7100);
    EXPECT_EQ(settings->serial(), SERIAL);
    EXPECT_EQ(run_saves(), 1);
}

TEST_F(DeviceSettingsTest, EmptyOrNonObjectUpdateAnswersEmptyMapAndStillSaves) {
    const device::SettingValue bodies[] = {device::SettingValue::object(),
                                           nullptr,
                                           false,
                                           0,
                                           "",
                                           device::SettingValue::array(),
                                           device::SettingValue::array({"vnc_port"}),
                                           "vnc_port",
                                           5};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(settings->update_settings(body), device::SettingValue::object());
        EXPECT_TRUE(sink->records().empty());
        EXPECT_TRUE(consumer->get_list().empty());
        EXPECT_EQ(run_saves(), 1);
    }
    EXPECT_EQ(settings->get_visible_list()["vnc_port"], 7000);
}

TEST_F(DeviceSettingsTest, SaveIsScheduledNotAwaitedAndItsFailureIsLogged) {
    settings->update_settings({{"vnc_port", 7100}});
    EXPECT_EQ(saves, 0);  // scheduled on the loop, which has not run yet
    EXPECT_EQ(run_saves(), 1);

    sink->forget();
    // The co_return after the throw can't be reached, but it makes the lambda a coroutine. The
    // exception then surfaces when the loop runs the save and not when the operation is called.
    settings->set_save_operation([]() -> asio::awaitable<bool> {
        throw std::runtime_error("disk full");
        co_return true;
    });
    // The update returns its answer as usual, since the failing save has not started yet.
    EXPECT_EQ(settings->update_settings({{"vnc_port", 7200}}).size(), 1u);
    run_saves();
    const auto records = sink->records();
    // The first record is the answer of the update, the second the failure. The assertion ends the
    // test here if there are fewer, before records[1] is read.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (Record{spdlog::level::err,
                                  "Error occurred saving settings for device emulator-5554\n"
                                  "std::runtime_error: disk full"}));

    // Without a save operation nothing is scheduled.
    settings->set_save_operation(nullptr);
    settings->update_settings({{"vnc_port", 7300}});
    loop.restart();
    // Uses the loop's own count of executed handlers, because the save counter would read 0
    // whether or not something had been scheduled.
    EXPECT_EQ(loop.run(), 0u);
    EXPECT_EQ(settings->vnc_port(), 7300);
}

TEST_F(DeviceSettingsTest, NicknameFollowsNicknameDefault) {
    // Before the facts are known the derived nickname is a lone hyphen.
    settings->update_settings({{"nickname_default", true}});
    EXPECT_EQ(settings->device_nickname(), "-");

    settings->set_device_facts({"13", "Pixel 7", "33", "arm64-v8a", "Google"});
    EXPECT_EQ(settings->device_nickname(), "Google-Pixel 7");
    EXPECT_EQ(settings->sdk(), "33");

    // A custom name with nickname_default true is replaced at once, yet reported as set.
    auto result = settings->update_settings({{"device_nickname", "Lab phone"}, {"nickname_default", true}});
    // Each answer is formed right after its key is applied, so this one still sees "Lab phone";
    // the nickname_default entry that follows then replaces the name.
    EXPECT_EQ(result["device_nickname"], set_ok("device_nickname", "Lab phone"));
    EXPECT_EQ(result["nickname_default"], set_ok("nickname_default", "True"));
    EXPECT_EQ(settings->device_nickname(), "Google-Pixel 7");

    // With the flag false, nothing is derived and the name given in the same update stays.
    settings->update_settings({{"device_nickname", "Lab phone"}, {"nickname_default", false}});
    EXPECT_EQ(settings->device_nickname(), "Lab phone");
    EXPECT_FALSE(settings->nickname_default());

    // New facts keep a custom name while nickname_default is false, and fill an empty one.
    settings->set_device_facts({"14", "Pixel 8", "34", "arm64-v8a", "Google"});
    EXPECT_EQ(settings->device_nickname(), "Lab phone");
    settings->set_device_nickname("");
    // An empty manufacturer keeps the hyphen, hence "-Pixel 8" below.
    settings->set_device_facts({"14", "Pixel 8", "34", "arm64-v8a", ""});
    EXPECT_EQ(settings->device_nickname(), "-Pixel 8");
}

TEST_F(DeviceSettingsTest, AutomationStatusTakesOnlyMembers) {
    for (const auto status : {device::AutomationStatus::error, device::AutomationStatus::on,
                              device::AutomationStatus::off, device::AutomationStatus::starting,
                              device::AutomationStatus::stopping, device::AutomationStatus::resetting}) {
        settings->set_automation_status(status);
        EXPECT_EQ(settings->automation_status(), status);
        const std::string text = settings->get_visible_list()["automation_status"];
        EXPECT_EQ(device::automation_status_from_text(text), status) << text;
    }
    EXPECT_EQ(settings->get_visible_list()["automation_status"], "resetting");
    EXPECT_EQ(device::automation_status_from_text("ON"), std::nullopt);

    settings->set_automation_status(static_cast<device::AutomationStatus>(42));
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::resetting);
    EXPECT_EQ(sink->records(),
              std::vector<Record>({{spdlog::level::err,
                                    "Attempting to set Automation Status to invalid value 42 for "
                                    "device emulator-5554"}}));
    EXPECT_TRUE(consumer->get_list().empty());
}

// Updates from several threads, device facts changing on another and readers taking maps: every
// map and snapshot is whole (the nickname always matches the facts beside it, both file
// sections agree), no update is lost, and each update's lines keep its own order.
TEST_F(DeviceSettingsTest, ConcurrentUpdatesKeepEveryMapWhole) {
    constexpr int UPDATERS = 3;
    constexpr int UPDATES = 150;
    // Turns the nickname into "-" before the threads start. With manufacturer and model still
    // empty, the reader's comparison then holds from its first pass; the initial empty nickname
    // would fail it.
    settings->update_settings({{"nickname_default", true}});
    // Drops the line and the save of the update above, so the exact counts at the end hold.
    forget();

    std::atomic<bool> done = false;
    // The same number goes into manufacturer and model, so the nickname changes with every round,
    // from "M4-P4" to "M5-P5".
    std::thread facts([&] {
        for (int i = 0; !done; ++i)
            settings->set_device_facts({"13", "P" + std::to_string(i), "33", "x86", "M" + std::to_string(i)});
    });
    std::thread reader([&] {
        while (!done) {
            const auto visible = settings->get_visible_list();
            EXPECT_EQ(visible["device_nickname"].get<std::string>(),
                      visible["manufacturer"].get<std::string>() + "-" + visible["model"].get<std::string>());
            // This is a second snapshot, and the facts may have changed since the first, so values
            // are compared only within one map.
            const auto file = settings->get_file_sections();
            EXPECT_EQ(file["DeviceSettings"]["vnc_port"], file["Metadata"]["vnc_port"]);
            EXPECT_EQ(file["DeviceSettings"]["device_nickname"],
                      file["Metadata"]["manufacturer"].get<std::string>() + "-" +
                          file["Metadata"]["model"].get<std::string>());
        }
    });
    std::vector<std::thread> updaters;
    for (int t = 0; t < UPDATERS; ++t)
        updaters.emplace_back([&, t] {
            for (int i = 0; i < UPDATES; ++i) {
                // The ten thousands name the updater and the rest the round: updater 1 in round 7
                // sends 20007. Ports must stay within 65535 and rounds below 10000 for this to
                // work; the highest here is 30149.
                const int port = 10000 * (t + 1) + i;
                const auto result = settings->update_settings({{"vnc_port", port}, {"webdriver_port", port}});
                // The other updaters write the same keys. If one of their ports slipped in between
                // storing and comparing, the answer would be a failure.
                EXPECT_EQ(result["vnc_port"], set_ok("vnc_port", std::to_string(port)));
                EXPECT_EQ(result["webdriver_port"], set_ok("webdriver_port", std::to_string(port)));
            }
        });
    for (auto& t : updaters)
        t.join();
    // Set only after the updaters are joined, so that facts and reads go on for as long as updates
    // do; the two threads loop until they see it.
    done = true;
    facts.join();
    reader.join();

    // Each updater's lines appear in its own order: vnc_port then webdriver_port, port by port.
    const auto lines = consumer->get_list();
    // 3 updaters times 150 updates times 2 keys makes 900 lines. An assertion that returns early
    // belongs after the joins, as destroying a thread that is still joinable ends the program.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(UPDATERS * UPDATES * 2));
    // Counts the lines seen so far for each updater, which gives the line expected next.
    std::vector<int> next(UPDATERS, 0);
    for (const auto& line : lines) {
        // The port is the last word of the line. For 20007 this gives updater 1; its
        // webdriver_port line is step 15, which is odd, and 15 / 2 gives round 7 again.
        const int port = std::stoi(line.substr(line.rfind(' ') + 1));
        const int t = port / 10000 - 1;
        const int step = next[t]++;
        const std::string key = step % 2 == 0 ? "vnc_port" : "webdriver_port";
        EXPECT_EQ(line, key + ": " + set_ok(key, std::to_string(10000 * (t + 1) + step / 2)));
    }
    // The loop did not run while the threads worked, so all 450 saves are still waiting here.
    EXPECT_EQ(run_saves(), UPDATERS * UPDATES);
    // Whichever updater came last, its final port ends in 149: 10149, 20149 or 30149.
    EXPECT_EQ(settings->vnc_port() % 10000, UPDATES - 1);
}

}  // namespace
}  // namespace telvane

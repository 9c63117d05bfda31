// The settings file's text: the writer byte for byte, the reader's rules, and the round trip of
// values that hold the format's own characters.
#include "device/settings_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "device/consumer_logger.hpp"
#include "device/device_settings.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

// The file of a device with default settings, as the phone's VNC server app reads it.
constexpr const char* DEFAULT_FILE =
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
    "device_nickname = SimVendor-SimPhone\n"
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
    "android_version = 10\n"
    "sdk = 29\n"
    "manufacturer = SimVendor\n"
    "architecture = arm64-v8a\n"
    "model = SimPhone\n"
    "encodings = [1515606857, 1515606859]\n"
    "\n";

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must hold bare LF line ends,
// since an existing CR LF would end up with two CRs.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class DefaultSettingsFileTest : public ::testing::Test {
  protected:
    DefaultSettingsFileTest() {
        // These facts supply the device lines of DEFAULT_FILE: android_version 10, model SimPhone,
        // sdk 29, architecture arm64-v8a and manufacturer SimVendor. The nickname
        // SimVendor-SimPhone joins the last and the second of them.
        settings.set_device_facts({"10", "SimPhone", "29", "arm64-v8a", "SimVendor"});
    }

    boost::asio::io_context loop;
    device::DeviceSettings settings{
        "emulator-5554", std::make_shared<device::ConsumerLogger>(),
        std::make_shared<spdlog::logger>("settings_file_test",
                                         std::make_shared<spdlog::sinks::null_sink_mt>()),
        loop.get_executor(), test::storage_folder()};
};

TEST_F(DefaultSettingsFileTest, WritesTheDefaultFileByteForByte) {
    EXPECT_EQ(device::SettingsFile::write(settings.get_file_sections(), "\n"), DEFAULT_FILE);
    EXPECT_EQ(device::SettingsFile::write(settings.get_file_sections(), "\r\n"), with_crlf(DEFAULT_FILE));
    EXPECT_EQ(device::NATIVE_LINE_END, "\n");
}

TEST_F(DefaultSettingsFileTest, ReadsItsOwnFileBackInEitherLineEnd) {
    for (const std::string& text : {std::string(DEFAULT_FILE), with_crlf(DEFAULT_FILE)}) {
        const device::SettingsFile file = device::SettingsFile::read(text);
        EXPECT_FALSE(file.error());
        ASSERT_EQ(file.sections().size(), 2u);
        const auto* section = file.find_section("DeviceSettings");
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(section->entries.size(), 15u);
        EXPECT_EQ(section->entries[2], (std::pair<std::string, std::string>("vnc_password", "")));
        EXPECT_EQ(section->entries[13].second, "SimVendor-SimPhone");
        EXPECT_EQ(file.find_section("Metadata")->entries.back().second, "[1515606857, 1515606859]");
    }
}

// Values that hold the format's own characters come back as they were written, and are written
// as ordinary text. Leading and trailing white space is the one thing the format cannot keep.
TEST(SettingsFileTest, ValuesRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"percent signs", "100% p%ss %(vnc_port)s %%"},
        {"separators and comment characters", "a=b:c # not ; a comment"},
        {"a section header inside", "[Metadata]"},
        {"two lines", "first\nsecond"},
        {"lines that look like keys and headers", "x\nvnc_port = 1\n[DeviceSettings]"},
        {"a blank line between lines", "first\n\nthird"},
        {"empty", ""},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        device::SettingValue sections = {{"DeviceSettings", {{"vnc_password", value}, {"vnc_port", 7000}}},
                                         {"Metadata", {{"serial", "s"}}}};
        const std::string text = device::SettingsFile::write(sections);
        const device::SettingsFile file = device::SettingsFile::read(text);
        EXPECT_FALSE(file.error()) << *file.error();
        ASSERT_NE(file.find_section("DeviceSettings"), nullptr);
        const device::SettingsFile::Entries expected = {{"vnc_password", value}, {"vnc_port", "7000"}};
        EXPECT_EQ(file.find_section("DeviceSettings")->entries, expected) << text;
        EXPECT_EQ(file.sections().size(), 2u);
    }
}

TEST(SettingsFileTest, WritesContinuationLinesWithATab) {
    const device::SettingValue sections = {{"S", {{"a", "one\ntwo"}, {"b", ""}, {"c", true}}}};
    EXPECT_EQ(device::SettingsFile::write(sections, "\n"), "[S]\na = one\n\ttwo\nb = \nc = True\n\n");
    EXPECT_EQ(device::SettingsFile::write(sections, "\r\n"),
              "[S]\r\na = one\r\n\ttwo\r\nb = \r\nc = True\r\n\r\n");
}

// Sections and their keys in a compact form: "[S] a=1 b=x|y" ('|' for a line break).
std::string shown(const device::SettingsFile& file) {
    std::string out;
    for (const auto& section : file.sections()) {
        if (!out.empty()) out += ' ';
        out += '[' + section.name + ']';
        for (const auto& [key, value] : section.entries) {
            std::string shown_value = value;
            for (char& c : shown_value)
                if (c == '\n') c = '|';
            out += ' ' + key + '=' + shown_value;
        }
    }
    return out;
}

// One input for the reader with the sections and the error text expected from it. Both are
// compared in full, so a change in the wording of a fault has to be made here too.
struct ReaderCase {
    const char* name;
    std::string text;
    std::string sections;  // as shown()
    std::string error;     // "" for none
};

TEST(SettingsFileTest, ReaderRules) {
    const std::vector<ReaderCase> cases = {
        {"'=' and ':' separate, the first one counts", "[S]\na = 1\nb: 2\nc = x:y=z\nd : e = f\n",
         "[S] a=1 b=2 c=x:y=z d=e = f", ""},
        {"white space around keys and values is dropped", "[S]\n  a\t=   1  \t\n", "[S] a=1", ""},
        {"keys are lower-cased, section names are not", "[Device]\nVNC_Port = 7100\n",
         "[Device] vnc_port=7100", ""},
        {"whole-line comments, also indented; inside a value they are text",
         "# top\n[S]\n; one\n  # two\na = 1 # not a comment\nb = ;x\n", "[S] a=1 # not a comment b=;x", ""},
        {"blank lines", "\n\n[S]\n\na = 1\n\n\nb = 2\n\n", "[S] a=1 b=2", ""},
        {"deeper lines continue the value", "[S]\na = 1\n  two\n\tthree\nb = 2\n", "[S] a=1|two|three b=2",
         ""},
        {"a continuation continues past blank lines and comments, trailing blanks go",
         "[S]\na = 1\n\n  three\n  # skipped\n  four\n\n\nb = 2\n", "[S] a=1||three|four b=2", ""},
        {"indentation is measured against the key line", "[S]\n  a = 1\n  b = 2\n    c\n", "[S] a=1 b=2|c",
         ""},
        {"no continuation of a section header", "[S]\n  a = 1\n", "[S] a=1", ""},
        {"CR LF line ends", "[S]\r\na = 1\r\n  two\r\n\r\nb = \r\n", "[S] a=1|two b=", ""},
        {"no final line end", "[S]\na = 1", "[S] a=1", ""},
        {"'%' is an ordinary character", "[S]\na = 100%\nb = %(a)s %%\n", "[S] a=100% b=%(a)s %%", ""},
        {"an empty value", "[S]\na =\nb:\n", "[S] a= b=", ""},
        {"text after a header's bracket", "[S] tail\na = 1\n", "[S] a=1", ""},
        {"a line that is nothing: reported, the rest is used", "[S]\na = 1\nnonsense\n[]\n= 5\nb = 2\n",
         "[S] a=1 b=2",
         "Source contains parsing errors: [line 3]: not a section header, key line or comment; [line 4]: not "
         "a "
         "section header, key line or comment; [line 5]: not a section header, key line or comment"},
        {"a key before the first header: nothing is used", "a = 1\n[S]\nb = 2\n", "",
         "File contains no section headers: [line 1]"},
        {"a repeated key: the last counts, at its place", "[S]\na = 1\nb = 2\nA = 3\n", "[S] b=2 a=3",
         "Source contains parsing errors: [line 4]: repeated key 'a' in section 'S'"},
        {"a repeated section adds to the first", "[S]\na = 1\n[T]\nx = 0\n[S]\nb = 2\na = 3\n",
         "[S] b=2 a=3 [T] x=0",
         "Source contains parsing errors: [line 5]: repeated section 'S'; [line 7]: repeated key 'a' in "
         "section 'S'"},
        {"nothing at all", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const device::SettingsFile file = device::SettingsFile::read(c.text);
        EXPECT_EQ(shown(file), c.sections);
        EXPECT_EQ(file.error().value_or(""), c.error);
    }
}

// The text read may hold the VNC password; a fault's description names lines and keys only.
TEST(SettingsFileTest, FaultDescriptionsHoldNoValues) {
    const device::SettingsFile file =
        device::SettingsFile::read("[S]\nvnc_password = s3cret\nvnc_password = s3cret2\ns3cret3\n");
    ASSERT_TRUE(file.error());
    EXPECT_EQ(file.error()->find("s3cret"), std::string::npos) << *file.error();
}

}  // namespace
}  // namespace telvane

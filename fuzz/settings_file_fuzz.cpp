// A settings file as a phone may hold it (written by any earlier version, edited by hand, cut
// off, corrupted) through the reader and into a device's settings, and the file those settings
// then write back. The input is the file's text.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "device/consumer_logger.hpp"
#include "device/device_settings.hpp"
#include "device/settings_file.hpp"
#include "fuzz_support.hpp"

using namespace telvane;

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

// Nothing is ever scheduled on it: the settings below have no save operation.
boost::asio::io_context& unused_loop() {
    static boost::asio::io_context loop;
    return loop;
}

// The reader's promises about what it hands out, whatever the text.
void check_read(const device::SettingsFile& file) {
    const auto& sections = file.sections();
    for (auto section = sections.begin(); section != sections.end(); ++section) {
        FUZZ_CHECK(std::none_of(sections.begin(), section,
                                [&](const auto& earlier) { return earlier.name == section->name; }));
        const auto& entries = section->entries;
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            const std::string& key = entry->first;
            FUZZ_CHECK(!key.empty() && key.find_first_of("=:") == std::string::npos);
            FUZZ_CHECK(WHITE_SPACE.find(key.front()) == std::string_view::npos &&
                       WHITE_SPACE.find(key.back()) == std::string_view::npos);
            FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
            FUZZ_CHECK(std::none_of(entries.begin(), entry,
                                    [&](const auto& earlier) { return earlier.first == key; }));
            const std::string& value = entry->second;
            FUZZ_CHECK(value.empty() || WHITE_SPACE.find(value.back()) == std::string_view::npos);
        }
    }
    if (file.error() && file.error()->starts_with("File contains no section headers"))
        FUZZ_CHECK(sections.empty());
}

// What a device whose phone holds `text` writes back to the phone: its facts are read first, then
// the file is applied.
std::string saved_after_load(std::string_view text) {
    device::DeviceSettings settings("FUZZ0001", std::make_shared<device::ConsumerLogger>(),
                                    fuzz::silent_logger(), unused_loop().get_executor(),
                                    std::filesystem::temp_directory_path());
    settings.set_device_facts({.android_version = "14",
                               .model = "Model 7",
                               .sdk = "34",
                               .architecture = "arm64-v8a",
                               .manufacturer = "Maker"});
    settings.load_settings_file(device::SettingsFile::read(text));
    return device::SettingsFile::write(settings.get_file_sections());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_read(device::SettingsFile::read(text));

    // Whatever the phone held, the file written back reads without a fault, whole, and a device
    // that loads it again saves it unchanged from the second save on: saves never drift. The
    // first save may still change once: a file whose nickname_default is refused, missing or
    // before device_nickname keeps a custom nickname beside the default True, and the next load
    // replaces it with the derived one.
    const std::string first = saved_after_load(text);
    const device::SettingsFile reread = device::SettingsFile::read(first);
    FUZZ_CHECK(!reread.error());
    FUZZ_CHECK(reread.sections().size() == 2);
    const auto* settings = reread.find_section("DeviceSettings");
    const auto* metadata = reread.find_section("Metadata");
    FUZZ_CHECK(settings && settings->entries.size() == device::DeviceSettings::EDITABLE_KEYS.size());
    FUZZ_CHECK(metadata && metadata->entries.size() == device::DeviceSettings::METADATA_KEYS.size());
    const std::string second = saved_after_load(first);
    FUZZ_CHECK(saved_after_load(second) == second);
    return 0;
}

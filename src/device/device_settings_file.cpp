// DeviceSettings and the settings file on the phone: the device facts, the load at initialisation
// and the save. The rest of the class is in device_settings.cpp.
#include "device/device_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "device/settings_file.hpp"
#include "device/strings.hpp"
#include "util/file_names.hpp"
#include "util/file_turns.hpp"
#include "util/log_details.hpp"

namespace telvane::device {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* SETTINGS_SECTION = "DeviceSettings";

// The phone's folder as the messages name it: without its trailing '/'.
std::string phone_folder() {
    std::string folder = PHONE_STORAGE_PATH;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

double adb_timeout(const DeviceSettings& settings) {
    return static_cast<double>(settings.shell_timeout());
}

std::string description_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Creates or replaces the host copy with `text`, readable by the user alone (it holds the VNC
// password), also when a file of that name was there with a wider mode. A symbolic link in its
// place is refused rather than followed, so the write stays in the storage folder. Throws
// std::system_error or std::filesystem::filesystem_error.
void write_host_copy(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category());
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

// Removes the host copy when a save leaves early, so the password it holds never stays behind.
class HostCopyCleanup {
  public:
    explicit HostCopyCleanup(const fs::path& file) : _file(file) {}
    ~HostCopyCleanup() {
        std::error_code ignored;
        fs::remove(_file, ignored);
    }
    HostCopyCleanup(const HostCopyCleanup&) = delete;
    HostCopyCleanup& operator=(const HostCopyCleanup&) = delete;

  private:
    const fs::path& _file;
};

// Every host copy's name starts with this: the settings file's name and '_', then the serial.
std::string host_copy_prefix() {
    return std::string(PHONE_CONFIG_NAME) + "_";
}

}  // namespace

fs::path DeviceSettings::host_copy_path() const {
    return _storage_folder / (host_copy_prefix() + util::safe_file_name_part(_serial));
}

void DeviceSettings::remove_stale_host_copies(const fs::path& storage_folder) {
    const std::string prefix = host_copy_prefix();
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator entry(storage_folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (!entry->path().filename().string().starts_with(prefix)) continue;
        // A folder of that name is not a host copy; a link in a host copy's place goes too.
        std::error_code status_ec;
        if (!fs::is_directory(entry->symlink_status(status_ec))) stale.push_back(entry->path());
    }
    for (const fs::path& file : stale) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

asio::awaitable<void> DeviceSettings::init(adb::AdbInterface& adb) {
    co_await _get_device_info(adb);
    co_await _check_config_file(adb);
}

// A property that cannot be read is simply empty; nothing is reported.
asio::awaitable<void> DeviceSettings::_get_device_info(adb::AdbInterface& adb) {
    DeviceFacts facts;
    facts.android_version = co_await adb.get_prop("ro.build.version.release", adb_timeout(*this));
    facts.model = co_await adb.get_prop("ro.product.model", adb_timeout(*this));
    facts.sdk = co_await adb.get_prop("ro.build.version.sdk", adb_timeout(*this));
    facts.architecture = co_await adb.get_prop("ro.product.cpu.abi", adb_timeout(*this));
    facts.manufacturer = co_await adb.get_prop("ro.product.vendor.manufacturer", adb_timeout(*this));
    set_device_facts(facts);
}

asio::awaitable<void> DeviceSettings::_check_config_file(adb::AdbInterface& adb) {
    const std::string folder = phone_folder();
    // Awaited results are held in named values: GCC 12 miscompiles a co_await inside an if
    // condition whose branches co_return.
    const bool exists = co_await adb.file_exists(folder + "/" + PHONE_CONFIG_NAME, adb_timeout(*this));
    if (exists) {
        // The text holds the VNC password: it goes to the reader and nowhere else.
        const std::string text = co_await adb.read_file(folder, PHONE_CONFIG_NAME, adb_timeout(*this));
        if (text.empty()) {
            // Nothing to go on (no answer, or an empty file): the file on the phone stays as it is.
            _report_error(fmt::format(LOG_SETTINGS_FILE_READ_ERROR, _serial));
            co_return;
        }
        load_settings_file(SettingsFile::read(text));
    }
    const bool saved = co_await save_settings(adb);
    if (!saved) {
        const std::string message =
            fmt::format(LOG_SETTINGS_FILE_SAVE_ERROR, host_copy_path().string(), _serial);
        _consumer_logger->log(message);
        _logger->error(message);
    }
}

void DeviceSettings::load_settings_file(const SettingsFile& file) {
    if (file.error())
        _report_error(fmt::format(LOG_SETTINGS_FILE_READ_ERROR, _serial),
                      std::make_exception_ptr(SettingsFileError(*file.error())));
    const SettingsFile::Section* section = file.find_section(SETTINGS_SECTION);
    if (!section) {
        _report_error(fmt::format(LOG_SETTINGS_FILE_NO_HEADER, _serial, phone_folder()));
        return;
    }
    // In file order: the writer puts nickname_default after device_nickname, so a default
    // nickname is derived again from the facts just read.
    {
        const Batch batch;
        for (const auto& [key, value] : section->entries) {
            if (set_setting(key, value)) continue;
            // A value the settings have but may not take from the file carries no description.
            const std::string description =
                is_known(key) ? std::string()
                              : fmt::format("'{}' has no setting '{}'", SETTINGS_SECTION, key);
            _report_error(fmt::format(LOG_SETTINGS_FILE_INVALID_SETTING, _serial, key),
                          std::make_exception_ptr(std::invalid_argument(description)));
        }
    }
    _publish_settings();
}

asio::awaitable<bool> DeviceSettings::save_settings(adb::AdbInterface& adb, std::string* cause) {
    try {
        const fs::path host_copy = host_copy_path();
        // Every save through this host copy, of this object or of another for the same serial.
        const util::FileTurns::Turn turn = co_await util::FileTurns::host_files().take(host_copy.string());
        co_return co_await _write_and_push(adb, host_copy, cause);
    } catch (...) {
        util::log_with_details(*_logger, fmt::format(LOG_SETTINGS_SAVE_TASK_ERROR, _serial));
    }
    co_return false;
}

// The name a settings file is pushed under before it is renamed into place.
constexpr const char* PART_SUFFIX = ".part";

asio::awaitable<bool> DeviceSettings::_write_and_push(adb::AdbInterface& adb, const fs::path& host_copy,
                                                      std::string* cause) {
    const std::string text = SettingsFile::write(get_file_sections());
    const HostCopyCleanup cleanup(host_copy);
    try {
        write_host_copy(host_copy, text);
    } catch (...) {
        _report_error(fmt::format(LOG_SETTINGS_FILE_OPEN_ERROR, host_copy.string(), _serial),
                      std::current_exception());
        // A copy that failed to write may be partial: it is never pushed over a good file.
        _report_error(fmt::format(LOG_SETTINGS_FILE_PUSH_ERROR, PHONE_CONFIG_NAME, _serial));
        co_return false;
    }
    // The file arrives under a name of its own and is then renamed over the settings file, so the
    // VNC app (or a save cut off half-way) never finds a partly written settings file.
    const std::string part_name = std::string(PHONE_CONFIG_NAME) + PART_SUFFIX;
    const bool sent = co_await adb.push(host_copy.parent_path().string(), host_copy.filename().string(),
                                        PHONE_STORAGE_PATH, part_name, adb_timeout(*this), cause);
    bool pushed = sent;
    if (sent) {
        const std::string folder = PHONE_STORAGE_PATH;
        pushed =
            co_await adb.move_file(folder + part_name, folder + PHONE_CONFIG_NAME, adb_timeout(*this), cause);
    }
    if (!pushed) _report_error(fmt::format(LOG_SETTINGS_FILE_PUSH_ERROR, PHONE_CONFIG_NAME, _serial));
    fs::remove(host_copy);
    // A save whose push failed did not reach the phone, so the VNC app would run on stale
    // settings: it is a failed save, also for the automation start that relies on it.
    co_return pushed;
}

void DeviceSettings::_report_error(const std::string& message, const std::exception_ptr& error) const {
    if (!error) {
        _logger->error(message);
        _consumer_logger->log(message);
        return;
    }
    util::log_with_details(*_logger, message, error);
    _consumer_logger->log(fmt::format(MESSAGE_WITH_DESCRIPTION, message, description_of(error)));
}

}  // namespace telvane::device

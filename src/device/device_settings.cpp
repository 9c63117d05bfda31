#include "device/device_settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <utility>

#include "device/constants.hpp"
#include "device/strings.hpp"
#include "http/event_hub.hpp"
#include "net/constants.hpp"
#include "util/log_details.hpp"

namespace telvane::device {

namespace {

// Above zero while a DeviceSettings::Batch lives on this thread.
thread_local int settings_batch_depth = 0;

// The order of the values in both sections of the settings file.
constexpr std::array<std::string_view, 27> FILE_ORDER = {
    "serial",
    "vnc_port",
    "remote_adb_port",
    "remote_ip_addr",
    "vnc_password",
    "auto_assign_vnc_port",
    "auto_assign_webdriver_port",
    "auto_start",
    "launch_webdriver",
    "webdriver_port",
    "keep_connected",
    "sharing",
    "enable_reverse_connection",
    "reverse_connection_ip_address",
    "reverse_connection_port",
    "shell_timeout",
    "android_version",
    "sdk",
    "manufacturer",
    "architecture",
    "device_nickname",
    "nickname_default",
    "name",
    "model",
    "automation_status",
    "webdriver_pid",
    "encodings",
};

// The VNC encoding numbers whose big-endian bytes spell ZVSI and ZVSK.
constexpr std::array<std::int64_t, 2> ENCODINGS = {0x5A565349, 0x5A56534B};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The IPv4 address that `localhost` resolves to; 127.0.0.1 when it does not resolve.
std::string localhost_ipv4() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string address = "127.0.0.1";
    if (getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) address = text;
    }
    if (found) freeaddrinfo(found);
    return address;
}

// Runs the save on the loop. The operation is a parameter, so its function object (and any
// captures of a coroutine lambda) lives in this frame until the save ends; a failure to create
// the save's coroutine reaches the completion handler like any other.
boost::asio::awaitable<bool> run_save(DeviceSettings::SaveOperation save) {
    co_return co_await save();
}

SettingValue hidden_password(const SettingValue& password) {
    return json_text_form(password).empty() ? "" : HIDDEN_PASSWORD_TEXT;
}

// The number of characters of UTF-8 text: the bytes that are no continuation byte (10xxxxxx).
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

bool DeviceSettings::is_editable(std::string_view key) {
    return contains(EDITABLE_KEYS, key);
}

bool DeviceSettings::is_known(std::string_view key) {
    return contains(VISIBLE_KEYS, key);
}

DeviceSettings::DeviceSettings(std::string serial, std::shared_ptr<ConsumerLogger> consumer_logger,
                               std::shared_ptr<spdlog::logger> logger, boost::asio::any_io_executor loop,
                               std::filesystem::path storage_folder, http::EventHub* events)
    : _serial(std::move(serial)),
      _consumer_logger(std::move(consumer_logger)),
      _logger(std::move(logger)),
      _loop(std::move(loop)),
      _storage_folder(std::move(storage_folder)),
      _events(events),
      _reverse_connection_ip_address(localhost_ipv4()) {}

void DeviceSettings::set_save_operation(SaveOperation save) {
    std::lock_guard lock(_lock);
    _save = std::move(save);
}

// Read accessors

int DeviceSettings::vnc_port() const {
    std::lock_guard lock(_lock);
    return _vnc_port;
}
int DeviceSettings::remote_adb_port() const {
    std::lock_guard lock(_lock);
    return _remote_adb_port;
}
int DeviceSettings::webdriver_port() const {
    std::lock_guard lock(_lock);
    return _webdriver_port;
}
int DeviceSettings::reverse_connection_port() const {
    std::lock_guard lock(_lock);
    return _reverse_connection_port;
}
std::int64_t DeviceSettings::shell_timeout() const {
    std::lock_guard lock(_lock);
    return _shell_timeout;
}
bool DeviceSettings::auto_start() const {
    std::lock_guard lock(_lock);
    return _auto_start;
}
bool DeviceSettings::auto_assign_vnc_port() const {
    std::lock_guard lock(_lock);
    return _auto_assign_vnc_port;
}
bool DeviceSettings::auto_assign_webdriver_port() const {
    std::lock_guard lock(_lock);
    return _auto_assign_webdriver_port;
}
bool DeviceSettings::keep_connected() const {
    std::lock_guard lock(_lock);
    return _keep_connected;
}
bool DeviceSettings::enable_reverse_connection() const {
    std::lock_guard lock(_lock);
    return _enable_reverse_connection;
}
bool DeviceSettings::nickname_default() const {
    std::lock_guard lock(_lock);
    return _nickname_default;
}
bool DeviceSettings::launch_webdriver() const {
    std::lock_guard lock(_lock);
    return _launch_webdriver;
}
std::string DeviceSettings::sharing() const {
    std::lock_guard lock(_lock);
    return _sharing;
}
SettingValue DeviceSettings::vnc_password() const {
    std::lock_guard lock(_lock);
    return _vnc_password;
}
SettingValue DeviceSettings::device_nickname() const {
    std::lock_guard lock(_lock);
    return _device_nickname;
}
SettingValue DeviceSettings::reverse_connection_ip_address() const {
    std::lock_guard lock(_lock);
    return _reverse_connection_ip_address;
}
std::string DeviceSettings::sdk() const {
    std::lock_guard lock(_lock);
    return _sdk;
}
AutomationStatus DeviceSettings::automation_status() const {
    std::lock_guard lock(_lock);
    return _automation_status;
}

// Setters

void DeviceSettings::set_vnc_port(const SettingValue& value) {
    set_setting("vnc_port", value);
}
void DeviceSettings::set_remote_adb_port(const SettingValue& value) {
    set_setting("remote_adb_port", value);
}
void DeviceSettings::set_webdriver_port(const SettingValue& value) {
    set_setting("webdriver_port", value);
}
void DeviceSettings::set_reverse_connection_port(const SettingValue& value) {
    set_setting("reverse_connection_port", value);
}
void DeviceSettings::set_shell_timeout(const SettingValue& value) {
    set_setting("shell_timeout", value);
}
void DeviceSettings::set_auto_start(const SettingValue& value) {
    set_setting("auto_start", value);
}
void DeviceSettings::set_auto_assign_vnc_port(const SettingValue& value) {
    set_setting("auto_assign_vnc_port", value);
}
void DeviceSettings::set_auto_assign_webdriver_port(const SettingValue& value) {
    set_setting("auto_assign_webdriver_port", value);
}
void DeviceSettings::set_keep_connected(const SettingValue& value) {
    set_setting("keep_connected", value);
}
void DeviceSettings::set_enable_reverse_connection(const SettingValue& value) {
    set_setting("enable_reverse_connection", value);
}
void DeviceSettings::set_nickname_default(const SettingValue& value) {
    set_setting("nickname_default", value);
}
void DeviceSettings::set_sharing(const SettingValue& value) {
    set_setting("sharing", value);
}
void DeviceSettings::set_vnc_password(const SettingValue& value) {
    set_setting("vnc_password", value);
}
void DeviceSettings::set_device_nickname(const SettingValue& value) {
    set_setting("device_nickname", value);
}
void DeviceSettings::set_reverse_connection_ip_address(const SettingValue& value) {
    set_setting("reverse_connection_ip_address", value);
}

bool DeviceSettings::set_setting(std::string_view key, const SettingValue& value) {
    if (!is_editable(key)) return false;
    std::optional<Refusal> refusal;
    {
        std::lock_guard lock(_lock);
        refusal = _apply_locked(key, value);
    }
    _report(refusal);
    if (settings_batch_depth == 0) _publish_settings();
    return true;
}

void DeviceSettings::set_automation_status(AutomationStatus status, const std::string& message,
                                           const std::string& step, const std::string& cause) {
    if (!is_automation_status(status)) {
        _logger->error(LOG_INVALID_AUTOMATION_STATUS, text_form(status), _serial);
        return;
    }
    nlohmann::ordered_json event = {{"serial", _serial}, {"status", text_form(status)}};
    if (status == AutomationStatus::error) {
        event["message"] = message;
        event["step"] = step;
    }
    event["cause"] = status == AutomationStatus::error && !cause.empty() ? nlohmann::ordered_json(cause)
                                                                         : nlohmann::ordered_json(nullptr);
    std::lock_guard lock(_lock);
    _automation_status = status;
    // Under the lock, so that the events of two changes come in the order of the changes.
    if (_events) _events->publish(http::EVENT_AUTOMATION_STATUS, std::move(event));
}

DeviceSettings::Batch::Batch() {
    ++settings_batch_depth;
}

DeviceSettings::Batch::~Batch() {
    --settings_batch_depth;
}

void DeviceSettings::_publish_settings() {
    if (!_events) return;
    SettingValue visible = get_visible_list();
    // The status has events of its own, in order; a map read before a status change must not
    // undo that change in a client.
    visible.erase("automation_status");
    std::lock_guard lock(_published_lock);
    std::string text = visible.dump();
    if (text == _published) return;
    _published = std::move(text);
    _events->publish(http::EVENT_SETTINGS_CHANGED, {{"serial", _serial}, {"settings", std::move(visible)}});
}

void DeviceSettings::set_device_facts(const DeviceFacts& facts) {
    {
        std::lock_guard lock(_lock);
        _android_version = facts.android_version;
        _model = facts.model;
        _sdk = facts.sdk;
        _architecture = facts.architecture;
        _manufacturer = facts.manufacturer;
        const bool no_nickname = _device_nickname.is_null() || _device_nickname == "";
        if (no_nickname || _nickname_default) _device_nickname = _derived_nickname_locked();
    }
    if (settings_batch_depth == 0) _publish_settings();
}

std::optional<DeviceSettings::Refusal> DeviceSettings::_apply_locked(std::string_view key,
                                                                     const SettingValue& value) {
    if (key == "vnc_port") return _set_port_locked(_vnc_port, LABEL_VNC_PORT, value);
    if (key == "remote_adb_port") return _set_port_locked(_remote_adb_port, LABEL_REMOTE_ADB_PORT, value);
    if (key == "webdriver_port") return _set_port_locked(_webdriver_port, LABEL_WEBDRIVER_PORT, value);
    if (key == "reverse_connection_port")
        return _set_port_locked(_reverse_connection_port, LABEL_REVERSE_CONNECTION_PORT, value);
    if (key == "shell_timeout") {
        // Refused outside SHELL_TIMEOUT_MIN..SHELL_TIMEOUT_MAX like an out-of-range port: a time-out of
        // zero or less would make every later save of the settings file fail.
        const auto number = read_whole_number(value);
        if (!number.value && !number.beyond_range)
            return Refusal{spdlog::level::warn, fmt::format(LOG_SETTING_WRONG_TYPE, LABEL_SHELL_TIMEOUT,
                                                            _serial, json_text_form(value))};
        if (number.beyond_range || *number.value < SHELL_TIMEOUT_MIN || *number.value > SHELL_TIMEOUT_MAX)
            return Refusal{spdlog::level::warn,
                           fmt::format(LOG_SETTING_OUT_OF_RANGE, LABEL_SHELL_TIMEOUT, _serial,
                                       json_text_form(value), SHELL_TIMEOUT_MIN, SHELL_TIMEOUT_MAX)};
        _shell_timeout = *number.value;
        return std::nullopt;
    }
    if (key == "auto_start") return _set_boolean_locked(_auto_start, LABEL_AUTO_START, value);
    if (key == "auto_assign_vnc_port")
        return _set_boolean_locked(_auto_assign_vnc_port, LABEL_AUTO_ASSIGN_VNC_PORT, value);
    if (key == "auto_assign_webdriver_port")
        return _set_boolean_locked(_auto_assign_webdriver_port, LABEL_AUTO_ASSIGN_WEBDRIVER_PORT, value);
    if (key == "keep_connected") return _set_boolean_locked(_keep_connected, LABEL_KEEP_CONNECTED, value);
    if (key == "enable_reverse_connection")
        return _set_boolean_locked(_enable_reverse_connection, LABEL_ENABLE_REVERSE_CONNECTION, value);
    if (key == "nickname_default") {
        auto refusal = _set_boolean_locked(_nickname_default, LABEL_NICKNAME_DEFAULT, value);
        if (!refusal && _nickname_default) _device_nickname = _derived_nickname_locked();
        return refusal;
    }
    if (key == "sharing") {
        if (value == "always_share" || value == "never_share") _sharing = value.get<std::string>();
        return std::nullopt;
    }
    if (key == "vnc_password") return _set_text_locked(_vnc_password, key, value);
    if (key == "device_nickname") return _set_text_locked(_device_nickname, key, value);
    if (key == "reverse_connection_ip_address")
        return _set_text_locked(_reverse_connection_ip_address, key, value);
    return std::nullopt;
}

std::optional<DeviceSettings::Refusal> DeviceSettings::_set_text_locked(SettingValue& field,
                                                                        std::string_view key,
                                                                        const SettingValue& value) {
    // The message names the length only: the value may be the password, and a long one would be
    // the bulk of the record.
    const std::size_t length = code_points(json_text_form(value));
    if (length > MAX_TEXT_SETTING_LENGTH)
        return Refusal{spdlog::level::warn,
                       fmt::format(LOG_SETTING_TOO_LONG, key, _serial, length, MAX_TEXT_SETTING_LENGTH)};
    field = value;
    return std::nullopt;
}

std::optional<DeviceSettings::Refusal> DeviceSettings::_set_port_locked(int& field, const char* label,
                                                                        const SettingValue& value) {
    const auto number = read_whole_number(value);
    if (!number.value && !number.beyond_range)
        return Refusal{spdlog::level::warn,
                       fmt::format(LOG_SETTING_WRONG_TYPE, label, _serial, json_text_form(value))};
    if (number.beyond_range || *number.value < 0 || *number.value > net::PORT_MAX)
        return Refusal{spdlog::level::warn, fmt::format(LOG_SETTING_OUT_OF_RANGE, label, _serial,
                                                        json_text_form(value), 0, net::PORT_MAX)};
    field = static_cast<int>(*number.value);
    return std::nullopt;
}

std::optional<DeviceSettings::Refusal> DeviceSettings::_set_boolean_locked(bool& field, const char* label,
                                                                           const SettingValue& value) {
    const auto flag = read_boolean(value);
    if (!flag)
        return Refusal{spdlog::level::warn,
                       fmt::format(LOG_SETTING_NOT_BOOLEAN, label, _serial, json_text_form(value))};
    field = *flag;
    return std::nullopt;
}

std::string DeviceSettings::_derived_nickname_locked() const {
    return _manufacturer + "-" + _model;
}

void DeviceSettings::_report(const std::optional<Refusal>& refusal) const {
    if (refusal) _logger->log(refusal->level, refusal->text);
}

// Maps

SettingValue DeviceSettings::_values_locked() const {
    SettingValue values = SettingValue::object();
    values["serial"] = _serial;
    values["vnc_port"] = _vnc_port;
    values["remote_adb_port"] = _remote_adb_port;
    values["remote_ip_addr"] = _remote_ip_addr;
    values["vnc_password"] = _vnc_password;
    values["auto_assign_vnc_port"] = _auto_assign_vnc_port;
    values["auto_assign_webdriver_port"] = _auto_assign_webdriver_port;
    values["auto_start"] = _auto_start;
    values["launch_webdriver"] = _launch_webdriver;
    values["webdriver_port"] = _webdriver_port;
    values["keep_connected"] = _keep_connected;
    values["sharing"] = _sharing;
    values["enable_reverse_connection"] = _enable_reverse_connection;
    values["reverse_connection_ip_address"] = _reverse_connection_ip_address;
    values["reverse_connection_port"] = _reverse_connection_port;
    values["shell_timeout"] = _shell_timeout;
    values["android_version"] = _android_version;
    values["sdk"] = _sdk;
    values["manufacturer"] = _manufacturer;
    values["architecture"] = _architecture;
    values["device_nickname"] = _device_nickname;
    values["nickname_default"] = _nickname_default;
    values["name"] = _name;
    values["model"] = _model;
    values["automation_status"] = text_form(_automation_status);
    values["webdriver_pid"] = nullptr;
    values["encodings"] = ENCODINGS;
    return values;
}

SettingValue DeviceSettings::_map(std::span<const std::string_view> keys) const {
    SettingValue values;
    {
        std::lock_guard lock(_lock);
        values = _values_locked();
    }
    SettingValue map = SettingValue::object();
    for (const auto key : keys)
        map[std::string(key)] = values[std::string(key)];
    if (map.contains("vnc_password")) map["vnc_password"] = hidden_password(map["vnc_password"]);
    return map;
}

SettingValue DeviceSettings::get_visible_list() const {
    return _map(VISIBLE_KEYS);
}
SettingValue DeviceSettings::get_editable_list() const {
    return _map(EDITABLE_KEYS);
}
SettingValue DeviceSettings::get_metadata_list() const {
    return _map(METADATA_KEYS);
}

SettingValue DeviceSettings::get_file_sections() const {
    SettingValue values;
    {
        std::lock_guard lock(_lock);
        values = _values_locked();
    }
    SettingValue sections = {{"DeviceSettings", SettingValue::object()},
                             {"Metadata", SettingValue::object()}};
    for (const auto key : FILE_ORDER) {
        const std::string name(key);
        if (is_editable(key)) sections["DeviceSettings"][name] = values[name];
        if (contains(METADATA_KEYS, key)) sections["Metadata"][name] = values[name];
    }
    return sections;
}

// Updates

std::string DeviceSettings::_update_setting(const std::string& key, const SettingValue& value) {
    const std::string given = json_text_form(value);
    if (!is_editable(key)) return fmt::format(RESPONSE_POSSIBLE_BAD_SETTING, key, given);
    // The maps show a set password as its mask; a client that posts back what it read (a settings
    // form saved unchanged) keeps the password, and reads as having set what it sent.
    const bool masked_password = key == "vnc_password" && value == HIDDEN_PASSWORD_TEXT;
    std::optional<Refusal> refusal;
    std::string stored;
    {
        std::lock_guard lock(_lock);
        if (!masked_password) refusal = _apply_locked(key, value);
        const SettingValue now = _values_locked()[key];
        stored = json_text_form(masked_password ? hidden_password(now) : now);
    }
    _report(refusal);
    // The wording follows the comparison of text forms, not whether the value was taken: "yes"
    // stores true and still reads as a failure.
    const std::string shown = key == "vnc_password" ? std::string(HIDDEN_PASSWORD_TEXT) : given;
    if (ascii_lower(stored) == ascii_lower(given)) return fmt::format(RESPONSE_SETTING_SET, key, shown);
    return fmt::format(RESPONSE_SETTING_NOT_SET, key, shown);
}

SettingValue DeviceSettings::update_settings(const SettingValue& update) {
    SettingValue results = SettingValue::object();
    if (update.is_object()) {
        Batch batch;
        for (const auto& [key, value] : update.items()) {
            std::string result = _update_setting(key, value);
            const std::string line = fmt::format(LOG_SETTING_UPDATE, key, result);
            _logger->info(line);
            _consumer_logger->log(line);
            results[key] = std::move(result);
        }
    }
    _publish_settings();
    _schedule_save();
    return results;
}

void DeviceSettings::_schedule_save() {
    SaveOperation save;
    {
        std::lock_guard lock(_lock);
        save = _save;
    }
    if (!save) return;
    boost::asio::co_spawn(
        _loop, run_save(std::move(save)),
        [logger = _logger, serial = _serial](const std::exception_ptr& error, bool /*saved*/) {
            if (error)
                util::log_with_details(*logger, fmt::format(LOG_SETTINGS_SAVE_TASK_ERROR, serial), error);
        });
}

}  // namespace telvane::device

// One device's settings, device facts and automation status: their initial values, the checks
// of every change, the short text that reports each change, and the maps the REST API returns.
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adb/constants.hpp"
#include "device/automation_status.hpp"
#include "device/constants.hpp"
#include "device/consumer_logger.hpp"
#include "device/setting_value.hpp"

namespace telvane::adb {
class AdbInterface;
}  // namespace telvane::adb

namespace telvane::http {
class EventHub;
}  // namespace telvane::http

namespace telvane::device {

class SettingsFile;

// The five facts read from the phone's system properties.
struct DeviceFacts {
    std::string android_version;
    std::string model;
    std::string sdk;
    std::string architecture;
    std::string manufacturer;
};

// Owned by its Device; the automation manager and the provisioners hold shared references.
//
// Used from REST request threads (updates, maps) and from the shared loop (initialisation,
// automation, saves). `_lock` guards every value: each setter, each map and each file snapshot
// runs under one hold of it, and it is never held while logging or scheduling. No setter throws:
// a refused value keeps the old one and is reported on the process log.
class DeviceSettings {
  public:
    // The save of the settings file on the phone, provided by the owner. update_settings
    // schedules it on the loop without waiting for it or reading its result; an exception that
    // escapes it is logged. The function object is kept until the save ends, but it must keep
    // alive whatever it uses (the owner binds a shared reference to itself).
    using SaveOperation = std::function<boost::asio::awaitable<bool>()>;

    // The keys that REST updates and the settings file may change, in the editable map's order.
    static constexpr std::array<std::string_view, 15> EDITABLE_KEYS = {
        "device_nickname",
        "nickname_default",
        "vnc_port",
        "vnc_password",
        "auto_start",
        "shell_timeout",
        "webdriver_port",
        "auto_assign_vnc_port",
        "auto_assign_webdriver_port",
        "sharing",
        "keep_connected",
        "enable_reverse_connection",
        "reverse_connection_ip_address",
        "reverse_connection_port",
        "remote_adb_port",
    };
    // Every value, in the visible map's order.
    static constexpr std::array<std::string_view, 27> VISIBLE_KEYS = {
        "device_nickname",
        "nickname_default",
        "serial",
        "vnc_port",
        "remote_adb_port",
        "vnc_password",
        "auto_start",
        "shell_timeout",
        "launch_webdriver",
        "webdriver_port",
        "auto_assign_vnc_port",
        "auto_assign_webdriver_port",
        "automation_status",
        "android_version",
        "sdk",
        "manufacturer",
        "architecture",
        "name",
        "model",
        "webdriver_pid",
        "sharing",
        "keep_connected",
        "enable_reverse_connection",
        "reverse_connection_ip_address",
        "reverse_connection_port",
        "remote_ip_addr",
        "encodings",
    };
    // The values of the settings file's Metadata section, in the metadata map's order.
    static constexpr std::array<std::string_view, 17> METADATA_KEYS = {
        "serial",
        "vnc_port",
        "vnc_password",
        "sharing",
        "keep_connected",
        "enable_reverse_connection",
        "reverse_connection_ip_address",
        "reverse_connection_port",
        "remote_adb_port",
        "webdriver_port",
        "android_version",
        "sdk",
        "manufacturer",
        "architecture",
        "model",
        "remote_ip_addr",
        "encodings",
    };

    // Exact, case-sensitive comparisons.
    static bool is_editable(std::string_view key);
    static bool is_known(std::string_view key);

    // Holds the initial values. The reverse-connection address is what `localhost` resolves to
    // (IPv4) at this moment. `loop` is where scheduled saves run; a save writes its host copy in
    // `storage_folder`. Status and settings changes are published to `events` when there is one.
    DeviceSettings(std::string serial, std::shared_ptr<ConsumerLogger> consumer_logger,
                   std::shared_ptr<spdlog::logger> logger, boost::asio::any_io_executor loop,
                   std::filesystem::path storage_folder, http::EventHub* events = nullptr);

    DeviceSettings(const DeviceSettings&) = delete;
    DeviceSettings& operator=(const DeviceSettings&) = delete;

    // Without one, updates schedule nothing.
    void set_save_operation(SaveOperation save);

    const std::string& serial() const { return _serial; }
    int vnc_port() const;
    int remote_adb_port() const;
    int webdriver_port() const;
    int reverse_connection_port() const;
    std::int64_t shell_timeout() const;  // seconds, SHELL_TIMEOUT_MIN..SHELL_TIMEOUT_MAX
    bool auto_start() const;
    bool auto_assign_vnc_port() const;
    bool auto_assign_webdriver_port() const;
    bool keep_connected() const;
    bool enable_reverse_connection() const;
    bool nickname_default() const;
    bool launch_webdriver() const;
    std::string sharing() const;
    // Texts that REST may have given any JSON value; stored and returned unchanged.
    SettingValue vnc_password() const;
    SettingValue device_nickname() const;
    SettingValue reverse_connection_ip_address() const;
    std::string sdk() const;
    AutomationStatus automation_status() const;

    // The setters of the editable values, with the checks and warnings of each. Plain C++
    // values convert: set_vnc_port(7001), set_keep_connected(true).
    void set_vnc_port(const SettingValue& value);
    void set_remote_adb_port(const SettingValue& value);
    void set_webdriver_port(const SettingValue& value);
    void set_reverse_connection_port(const SettingValue& value);
    void set_shell_timeout(const SettingValue& value);
    void set_auto_start(const SettingValue& value);
    void set_auto_assign_vnc_port(const SettingValue& value);
    void set_auto_assign_webdriver_port(const SettingValue& value);
    void set_keep_connected(const SettingValue& value);
    void set_enable_reverse_connection(const SettingValue& value);
    // True replaces the nickname at once by the one derived from manufacturer and model.
    void set_nickname_default(const SettingValue& value);
    // Ignores anything but exactly "always_share" or "never_share", without a message.
    void set_sharing(const SettingValue& value);
    // The text settings take any value whose text form has at most MAX_TEXT_SETTING_LENGTH
    // characters, stored as given; a longer one is refused with a warning that names its length.
    void set_vnc_password(const SettingValue& value);
    void set_device_nickname(const SettingValue& value);
    void set_reverse_connection_ip_address(const SettingValue& value);

    // The setter of an editable key, as a settings-file load applies a line. False, and nothing
    // changes or is logged, for a key that is not editable.
    bool set_setting(std::string_view key, const SettingValue& value);

    // For automation only. A value that is no member is logged at ERROR and changes nothing.
    // Each change is published as an event; `error` with the failure's message, the step of the
    // sequence it happened in, and what the device or adb said of it (null when nothing was
    // said, and for every other status).
    void set_automation_status(AutomationStatus status, const std::string& message = {},
                               const std::string& step = {}, const std::string& cause = {});

    // Stores the facts read from the phone; then, when the nickname is empty or nickname_default
    // is true, derives the nickname from them. One hold of the lock: no reader sees half of it.
    void set_device_facts(const DeviceFacts& facts);

    // The REST maps: keys in list order, values with their JSON types, automation_status as its
    // text. They show vnc_password as "********" when one is set and "" when none is: every
    // route is readable by any web page, so the secret never leaves through them.
    SettingValue get_visible_list() const;
    SettingValue get_editable_list() const;
    // The Metadata values in list order, the password hidden as above; no route returns it.
    SettingValue get_metadata_list() const;

    // For the settings-file writer only: {"DeviceSettings": {...}, "Metadata": {...}} with the
    // 15 editable and the 17 metadata values in file order, the password in clear. One snapshot.
    SettingValue get_file_sections() const;

    // Applies each key of the object in its order and answers a map of key to result text. A
    // vnc_password of exactly HIDDEN_PASSWORD_TEXT (what the maps show for a set password) leaves
    // the password as it is, and is answered as set when one is set. Each
    // result goes to the process log (INFO) and to the consumer log as "<key>: <text>". Every
    // call then schedules a save, also for an empty update. A value that is not an object
    // counts as an empty update.
    SettingValue update_settings(const SettingValue& update);

    // The settings file on the phone (device_settings_file.cpp). Both run on the loop of their
    // caller (the shared loop) and use `adb` with the device's shell time-out; `adb` must outlive
    // them.
    //
    // Reads the five device facts, then loads the settings file from the phone, applying each
    // editable key of its DeviceSettings section through its setter, and rewrites it (not after
    // an empty read). Reports every fault of the file on the process and consumer logs and goes
    // on. Errors of the adb runner itself (adb cannot be started) reach the caller.
    boost::asio::awaitable<void> init(adb::AdbInterface& adb);

    // The part of init that applies a settings file read from the phone: each editable key of
    // its DeviceSettings section through its setter, in file order; every fault of the file is
    // reported on the process and consumer logs, never with a value.
    void load_settings_file(const SettingsFile& file);

    // Writes the host copy (host_copy_path()), pushes it to the phone as the settings file and
    // removes it. False after an unexpected error, when the host copy cannot be written, and when
    // the push or the rename on the phone failed (reported; `cause`, when given, then gets what
    // adb or the phone said, AdbInterface). Saves that use the same host copy (every save of this
    // device, also from another settings object of the same serial) take turns and never
    // interleave. The host copy never outlives the save. Never throws.
    boost::asio::awaitable<bool> save_settings(adb::AdbInterface& adb, std::string* cause = nullptr);

    // The host copy used while saving: in the storage folder, named after the settings file and
    // the serial made safe for a file name, so it cannot point outside that folder.
    std::filesystem::path host_copy_path() const;

    // Removes the host copies in the storage folder that saves of an earlier gateway left behind
    // when it was killed in the middle of one (they hold the VNC password in clear). Called at
    // the gateway's start, before any device is taken in. Failures are ignored.
    static void remove_stale_host_copies(const std::filesystem::path& storage_folder);

  private:
    // A refused value's message, logged once the lock is released.
    struct Refusal {
        spdlog::level::level_enum level;
        std::string text;
    };

    // Callers hold `_lock`.
    std::optional<Refusal> _apply_locked(std::string_view key, const SettingValue& value);
    std::optional<Refusal> _set_port_locked(int& field, const char* label, const SettingValue& value);
    std::optional<Refusal> _set_boolean_locked(bool& field, const char* label, const SettingValue& value);
    // A text setting: any value whose text form has at most MAX_TEXT_SETTING_LENGTH characters.
    std::optional<Refusal> _set_text_locked(SettingValue& field, std::string_view key,
                                            const SettingValue& value);
    SettingValue _values_locked() const;  // all 27, in the order of the settings file
    std::string _derived_nickname_locked() const;

    SettingValue _map(std::span<const std::string_view> keys) const;
    std::string _update_setting(const std::string& key, const SettingValue& value);
    void _report(const std::optional<Refusal>& refusal) const;
    void _schedule_save();
    // Publishes the visible map as a settings event when it differs from the one published last.
    void _publish_settings();
    // While one lives, this thread applies several settings at once (an update, a file's load):
    // the setters publish nothing, and the settings event is published once, after the last.
    struct Batch {
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    };

    boost::asio::awaitable<void> _get_device_info(adb::AdbInterface& adb);
    boost::asio::awaitable<void> _check_config_file(adb::AdbInterface& adb);
    boost::asio::awaitable<bool> _write_and_push(adb::AdbInterface& adb,
                                                 const std::filesystem::path& host_copy, std::string* cause);
    // An ERROR record and a consumer-log entry of the same text; with an error, the record gets
    // its details and the entry its description behind ": ".
    void _report_error(const std::string& message, const std::exception_ptr& error = nullptr) const;

    const std::string _serial;
    const std::shared_ptr<ConsumerLogger> _consumer_logger;
    const std::shared_ptr<spdlog::logger> _logger;
    const boost::asio::any_io_executor _loop;
    const std::filesystem::path _storage_folder;
    http::EventHub* const _events;

    mutable std::mutex _lock;
    SaveOperation _save;
    int _vnc_port = 7000;
    int _remote_adb_port = 35000;
    std::string _remote_ip_addr = "localhost";
    SettingValue _vnc_password = "";
    bool _auto_assign_vnc_port = true;
    bool _auto_assign_webdriver_port = true;
    bool _auto_start = false;
    bool _launch_webdriver = true;
    int _webdriver_port = 8000;
    bool _keep_connected = false;
    std::string _sharing = "always_share";
    bool _enable_reverse_connection = false;
    SettingValue _reverse_connection_ip_address;
    int _reverse_connection_port = 0;
    std::int64_t _shell_timeout = adb::SHELL_TIMEOUT;
    std::string _android_version;
    std::string _sdk;
    std::string _manufacturer;
    std::string _architecture;
    SettingValue _device_nickname = "";
    bool _nickname_default = true;
    std::string _name;
    std::string _model;
    AutomationStatus _automation_status = AutomationStatus::off;
    std::mutex _published_lock;
    std::string _published;  // the visible map last published, as JSON text; guarded by _published_lock
};

}  // namespace telvane::device

// The adb server's socket protocol as pure functions: framing of requests and replies, the device
// lists and feature lists it answers, the shell protocol's packets and the file sync protocol's
// requests and replies. No I/O here (see connection.hpp and server_client.hpp).
//
// Every decoder takes the bytes received so far and answers one of: a complete frame with the
// number of bytes it took, "need more bytes" (nothing is consumed), or "malformed" (the stream
// cannot be read further).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvane::adb {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 5037;
// A request or a length-prefixed reply: its length in four hex digits.
inline constexpr std::size_t MAX_LENGTH_PREFIXED = 0xffff;
// The largest DATA chunk of a file sync transfer.
inline constexpr std::size_t SYNC_DATA_MAX = std::size_t{64} * 1024;
// The largest payload accepted in a shell packet or a sync reply: adb's largest transport
// payload. A larger length is taken for a broken stream rather than allocated.
inline constexpr std::size_t MAX_PACKET_PAYLOAD = std::size_t{1024} * 1024;

// The server port as the adb client reads ANDROID_ADB_SERVER_PORT: absent or empty gives 5037;
// otherwise leading white space, then decimal digits (an optional '+') or 0x/0X and hex digits,
// nothing after them, a value from 1 to 65535. Anything else: no port (the adb client refuses it).
std::optional<std::uint16_t> parse_server_port(const char* value);

enum class Parse { complete, need_more, malformed };

template <typename T>
struct Decoded {
    Parse status = Parse::need_more;
    T value{};
    std::size_t consumed = 0;  // bytes of the complete frame; 0 otherwise
    std::string error;         // what was wrong, when malformed
};

// "%04x" of the length, then the bytes: a request, or a length-prefixed reply. Throws
// std::length_error above MAX_LENGTH_PREFIXED bytes.
std::string encode_length_prefixed(std::string_view payload);
inline std::string encode_request(std::string_view service) {
    return encode_length_prefixed(service);
}
Decoded<std::string> decode_length_prefixed(std::string_view bytes);

// The answer to a request: OKAY, or FAIL with a length-prefixed message.
struct Status {
    bool okay = false;
    std::string message;  // FAIL's text; empty for OKAY
    bool operator==(const Status&) const = default;
};
std::string encode_status(const Status& status);
Decoded<Status> decode_status(std::string_view bytes);

// One line of host:devices-l / host:track-devices-l: the serial, its state ("device",
// "unauthorized", "offline", "no permissions (...)", ...) and the key:value words that follow
// (product, model, device, transport_id), in their order.
struct DeviceEntry {
    std::string serial;
    std::string state;
    std::vector<std::pair<std::string, std::string>> properties;
    bool operator==(const DeviceEntry&) const = default;

    // The value of a key:value word; empty when there is none.
    std::string property(std::string_view key) const;
};
// The lines of a device list (with or without -l); empty lines are skipped.
std::vector<DeviceEntry> parse_device_list(std::string_view text);
// A feature list ("shell_v2,cmd,..."): its names, without empty ones.
std::vector<std::string> parse_features(std::string_view text);

// The shell protocol (shell,v2): one id byte, a 32-bit little-endian length, the payload.
namespace shell_id {
inline constexpr std::uint8_t STDIN = 0;
inline constexpr std::uint8_t STDOUT = 1;
inline constexpr std::uint8_t STDERR = 2;
inline constexpr std::uint8_t EXIT = 3;
inline constexpr std::uint8_t CLOSE_STDIN = 4;
inline constexpr std::uint8_t WINDOW_SIZE_CHANGE = 5;
}  // namespace shell_id

struct ShellPacket {
    std::uint8_t id = 0;
    std::string payload;
    bool operator==(const ShellPacket&) const = default;
};
// Throws std::length_error above MAX_PACKET_PAYLOAD bytes.
std::string encode_shell_packet(std::uint8_t id, std::string_view payload);
// Any id is a packet (the caller decides what an unknown one means); a length above
// MAX_PACKET_PAYLOAD is malformed.
Decoded<ShellPacket> decode_shell_packet(std::string_view bytes);

// The file sync protocol (sync:). A request is a four-letter id, a 32-bit little-endian length
// and that many bytes.
std::string encode_sync_request(std::string_view id, std::string_view payload);
// SEND "<remote path>,<mode in decimal>".
std::string encode_sync_send(std::string_view remote_path, std::uint32_t mode);
// One DATA chunk; throws std::length_error above SYNC_DATA_MAX bytes.
std::string encode_sync_data(std::string_view chunk);
// DONE with the file's modification time (seconds since the epoch).
std::string encode_sync_done(std::uint32_t mtime);

// A reply of the sync service. OKAY and DONE carry one word; FAIL and DATA a length and bytes;
// STAT (the answer to STAT) three words: mode, size, mtime (all zero for a missing file).
struct SyncReply {
    enum class Kind { okay, fail, data, done, stat };
    Kind kind = Kind::okay;
    std::uint32_t word = 0;                       // okay, done
    std::string payload;                          // fail, data
    std::uint32_t mode = 0, size = 0, mtime = 0;  // stat
    bool operator==(const SyncReply&) const = default;
};
std::string encode_sync_reply(const SyncReply& reply);
// An unknown id, or a FAIL/DATA length above MAX_PACKET_PAYLOAD, is malformed.
Decoded<SyncReply> decode_sync_reply(std::string_view bytes);

}  // namespace telvane::adb

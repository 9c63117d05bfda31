// The frame readers of the adb server's protocol, as a server or a device might send any bytes:
// the input is read as a stream of length-prefixed replies, of status replies, of shell protocol
// packets and of sync replies, each frame after the last, and as a device list, a feature list and
// an ANDROID_ADB_SERVER_PORT value. Oracles: a decoder never claims more bytes than it was given;
// every complete frame encodes back to the bytes it was read from (to its value, where hex digits
// may be written in either case); every proper prefix of a complete frame is "need more bytes".
#include <string>
#include <string_view>

#include "adb/wire.hpp"
#include "fuzz_support.hpp"

using namespace telvane;
using namespace telvane::adb;

namespace {

template <typename T>
void check_prefixes_need_more(Decoded<T> (*decode)(std::string_view), std::string_view frame) {
    for (std::size_t length = 0; length < frame.size(); ++length) {
        const auto prefix = decode(frame.substr(0, length));
        FUZZ_CHECK(prefix.status == Parse::need_more && prefix.consumed == 0);
    }
}

// Reads `input` as frames one after another with `decode`; `check` gets each complete frame's
// value and bytes.
template <typename T, typename Check>
void read_stream(Decoded<T> (*decode)(std::string_view), std::string_view input, Check check) {
    while (true) {
        const Decoded<T> decoded = decode(input);
        if (decoded.status == Parse::malformed) {
            FUZZ_CHECK(!decoded.error.empty() && decoded.consumed == 0);
            return;
        }
        if (decoded.status == Parse::need_more) {
            FUZZ_CHECK(decoded.consumed == 0);
            return;
        }
        FUZZ_CHECK(decoded.consumed > 0 && decoded.consumed <= input.size());
        const std::string_view frame = input.substr(0, decoded.consumed);
        check(decoded.value, frame);
        check_prefixes_need_more(decode, frame);
        input.remove_prefix(decoded.consumed);
    }
}

void check_length_prefixed(const std::string& value, std::string_view frame) {
    const std::string encoded = encode_length_prefixed(value);
    FUZZ_CHECK(encoded.size() == frame.size() && frame.substr(4) == value);
    const auto again = decode_length_prefixed(encoded);
    FUZZ_CHECK(again.status == Parse::complete && again.value == value && again.consumed == encoded.size());
}

void check_status(const Status& value, std::string_view frame) {
    const std::string encoded = encode_status(value);
    FUZZ_CHECK(encoded.size() == frame.size() && encoded.substr(0, 4) == frame.substr(0, 4));
    FUZZ_CHECK(value.okay ? value.message.empty() : frame.substr(8) == value.message);
    const auto again = decode_status(encoded);
    FUZZ_CHECK(again.status == Parse::complete && again.value == value && again.consumed == encoded.size());
}

void check_shell_packet(const ShellPacket& value, std::string_view frame) {
    FUZZ_CHECK(encode_shell_packet(value.id, value.payload) == frame);
}

void check_sync_reply(const SyncReply& value, std::string_view frame) {
    FUZZ_CHECK(encode_sync_reply(value) == frame);
}

bool has_any(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

void check_lists(std::string_view text) {
    std::size_t lines = 1;
    for (const char c : text)
        lines += c == '\n' ? 1 : 0;
    const auto devices = parse_device_list(text);
    FUZZ_CHECK(devices.size() <= lines);
    for (const auto& device : devices) {
        FUZZ_CHECK(!device.serial.empty() && !has_any(device.serial, " \t\r\n\v\f"));
        FUZZ_CHECK(text.find(device.serial) != std::string_view::npos);
        FUZZ_CHECK(!has_any(device.state, "\n") && !device.state.starts_with(' ') &&
                   !device.state.ends_with(' '));
        for (const auto& [key, value] : device.properties) {
            FUZZ_CHECK(!key.empty() && !has_any(key, ": \t\r\n"));
            FUZZ_CHECK(!has_any(value, " \t\r\n"));
        }
    }
    for (const auto& feature : parse_features(text)) {
        FUZZ_CHECK(!feature.empty() && !has_any(feature, ",") &&
                   text.find(feature) != std::string_view::npos);
        FUZZ_CHECK(!has_any(feature.substr(0, 1), " \t\r\n\v\f") &&
                   !has_any(feature.substr(feature.size() - 1), " \t\r\n\v\f"));
    }
}

void check_server_port(std::string_view text) {
    const std::string value(text.substr(0, text.find('\0')));
    const auto port = parse_server_port(value.c_str());
    if (!port) return;
    FUZZ_CHECK(*port != 0);
    FUZZ_CHECK(parse_server_port(std::to_string(*port).c_str()) == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    read_stream(&decode_length_prefixed, input, check_length_prefixed);
    read_stream(&decode_status, input, check_status);
    read_stream(&decode_shell_packet, input, check_shell_packet);
    read_stream(&decode_sync_reply, input, check_sync_reply);
    check_lists(input);
    check_server_port(input);
    return 0;
}

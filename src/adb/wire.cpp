#include "adb/wire.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace telvane::adb {

namespace {

// The four hex digits of a length; none when any is not a hex digit.
std::optional<std::size_t> parse_hex4(std::string_view digits) {
    // Each digit shifts the earlier ones up by four bits: "001f" gives 1 * 16 + 15 = 31. Four
    // digits give at most 65535, so the value cannot overflow.
    std::size_t value = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::size_t>(digit);
    }
    return value;
}

// Pads to at least four digits, so 31 becomes "001f". A value above 0xffff would come out longer
// and break the framing, which is why encode_length_prefixed checks the size first.
std::string hex4(std::size_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", value);
    return text;
}

// Writes the lowest byte first whatever the host's byte order: 300 (0x12c) becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads the first four bytes and ignores the rest, so callers may pass a longer view but must have
// checked that four bytes are there.
std::uint32_t get_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    // Goes from the last byte to the first, as the highest byte comes last on the wire. The cast
    // to unsigned char keeps a byte such as 0xff from being sign-extended over the other bits.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// Relies on the defaults of Decoded: status need_more, nothing consumed.
template <typename T>
Decoded<T> need_more() {
    return {};
}

template <typename T>
Decoded<T> malformed(std::string error) {  // NOLINT(performance-unnecessary-value-param): moved below
    Decoded<T> result;
    result.status = Parse::malformed;
    result.error = std::move(error);
    return result;
}

template <typename T>
Decoded<T> complete(T value, std::size_t consumed) {
    // The braces fill Decoded in the order its members are declared, so reordering that struct
    // changes what is set here.
    return {Parse::complete, std::move(value), consumed, {}};
}

// Leaves out '\n', which separates the lines of a device list; parse_features tests for it
// separately.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A word of the form key:value whose key is lower-case letters, digits and underscores.
bool is_property_word(std::string_view word) {
    const auto colon = word.find(':');
    // A word with an empty key, such as ":x", is no property. The part after the colon is not
    // checked and may be empty or hold more colons.
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : word.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

// Written out by hand since the standard conversions accept more: here a minus sign, trailing
// white space or a sign before 0x gives no port. " 0x13AD" gives 5037, while "5037 " is refused at
// its last character.
std::optional<std::uint16_t> parse_server_port(const char* value) {
    if (value == nullptr || *value == '\0') return DEFAULT_SERVER_PORT;
    std::string_view text(value);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned long port = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        port = port * base + digit;
        // Checked after every digit, so the product stays small and a very long run of digits
        // cannot overflow.
        if (port > 0xffff) return std::nullopt;
    }
    // Catches every spelling of zero, such as "0", "000" and "0x0".
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::string encode_length_prefixed(std::string_view payload) {
    if (payload.size() > MAX_LENGTH_PREFIXED)
        throw std::length_error("adb request or reply longer than 65535 bytes");
    std::string out = hex4(payload.size());
    out.append(payload);
    return out;
}

// "0005hello" is complete with 9 bytes consumed; "0005hel" needs more. The digits are judged only
// once all four have arrived. No upper limit is tested, because four hex digits cannot exceed
// MAX_LENGTH_PREFIXED.
Decoded<std::string> decode_length_prefixed(std::string_view bytes) {
    if (bytes.size() < 4) return need_more<std::string>();
    const auto length = parse_hex4(bytes.substr(0, 4));
    if (!length) return malformed<std::string>("length is not four hex digits");
    if (bytes.size() < 4 + *length) return need_more<std::string>();
    return complete(std::string(bytes.substr(4, *length)), 4 + *length);
}

// The message is dropped when `okay` is set, so only a failure's text survives encoding and
// decoding.
std::string encode_status(const Status& status) {
    if (status.okay) return "OKAY";
    return "FAIL" + encode_length_prefixed(status.message);
}

// With no bytes at all the answer is need_more, as an empty view is a prefix of both words.
// "FAIL0003abc" consumes 4 + 7 = 11 bytes.
Decoded<Status> decode_status(std::string_view bytes) {
    if (bytes.size() < 4) {
        // A prefix of neither word can already be refused.
        if (std::string_view("OKAY").starts_with(bytes) || std::string_view("FAIL").starts_with(bytes))
            return need_more<Status>();
        return malformed<Status>("neither OKAY nor FAIL");
    }
    const std::string_view word = bytes.substr(0, 4);
    if (word == "OKAY") return complete(Status{true, {}}, 4);
    if (word != "FAIL") return malformed<Status>("neither OKAY nor FAIL");
    auto message = decode_length_prefixed(bytes.substr(4));
    // Hands on the inner result but with nothing consumed, so the word FAIL stays in the caller's
    // buffer and is read again together with the rest of the message.
    if (message.status != Parse::complete) return {message.status, {}, 0, std::move(message.error)};
    return complete(Status{false, std::move(message.value)}, 4 + message.consumed);
}

// When a key occurs twice, the first one wins. A missing key and a key with an empty value look
// the same to the caller.
std::string DeviceEntry::property(std::string_view key) const {
    for (const auto& [name, value] : properties)
        if (name == key) return value;
    return {};
}

std::vector<DeviceEntry> parse_device_list(std::string_view text) {
    std::vector<DeviceEntry> devices;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, so that case takes the whole remainder.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        std::vector<std::string_view> words;
        while (true) {
            while (!line.empty() && is_blank(line.front()))
                line.remove_prefix(1);
            if (line.empty()) break;
            std::size_t length = 0;
            while (length < line.size() && !is_blank(line[length]))
                ++length;
            words.push_back(line.substr(0, length));
            line.remove_prefix(length);
        }
        // Also skips lines that hold only white space, which keeps words.front() below valid.
        if (words.empty()) continue;

        DeviceEntry entry;
        entry.serial = std::string(words.front());
        // The key:value words are the trailing run; the words between the serial and them are the
        // state ("no permissions (...)" has several).
        std::size_t first_property = words.size();
        // Stops at 1 so that a serial such as "host:5555" is never taken for a property. For "S1
        // no permissions usb:1 model:M" it goes from 5 down to 3: the state is "no permissions",
        // followed by two properties.
        while (first_property > 1 && is_property_word(words[first_property - 1]))
            --first_property;
        for (std::size_t i = 1; i < first_property; ++i) {
            if (!entry.state.empty()) entry.state += ' ';
            entry.state.append(words[i]);
        }
        for (std::size_t i = first_property; i < words.size(); ++i) {
            // Splits at the first colon, so later colons stay in the value. is_property_word has
            // made sure that there is one.
            const auto colon = words[i].find(':');
            entry.properties.emplace_back(words[i].substr(0, colon), words[i].substr(colon + 1));
        }
        devices.push_back(std::move(entry));
    }
    return devices;
}

// Names keep their order and duplicates are kept. White space and newlines around a name are
// trimmed, so "a, b,\n" gives "a" and "b".
std::vector<std::string> parse_features(std::string_view text) {
    std::vector<std::string> features;
    while (!text.empty()) {
        const auto end = text.find(',');
        std::string_view name = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!name.empty() && (is_blank(name.back()) || name.back() == '\n'))
            name.remove_suffix(1);
        while (!name.empty() && (is_blank(name.front()) || name.front() == '\n'))
            name.remove_prefix(1);
        if (!name.empty()) features.emplace_back(name);
    }
    return features;
}

std::string encode_shell_packet(std::uint8_t id, std::string_view payload) {
    if (payload.size() > MAX_PACKET_PAYLOAD) throw std::length_error("shell packet larger than 1 MiB");
    std::string out(1, static_cast<char>(id));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// The header is 5 bytes: the id and the length. An id of 1 with length 2 and "hi" consumes 7
// bytes.
Decoded<ShellPacket> decode_shell_packet(std::string_view bytes) {
    if (bytes.size() < 5) return need_more<ShellPacket>();
    const std::uint32_t length = get_u32(bytes.substr(1, 4));
    if (length > MAX_PACKET_PAYLOAD) return malformed<ShellPacket>("shell packet larger than 1 MiB");
    // The subtraction cannot wrap, because at least 5 bytes were checked for above.
    if (bytes.size() - 5 < length) return need_more<ShellPacket>();
    return complete(ShellPacket{static_cast<std::uint8_t>(bytes[0]), std::string(bytes.substr(5, length))},
                    5 + std::size_t{length});
}

// Here the length is binary, unlike encode_length_prefixed. The id must be exactly four bytes, as
// a reader finds the length at offset 4.
std::string encode_sync_request(std::string_view id, std::string_view payload) {
    if (id.size() != 4) throw std::invalid_argument("a sync request id has four letters");
    if (payload.size() > MAX_PACKET_PAYLOAD) throw std::length_error("sync request larger than 1 MiB");
    std::string out(id);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// The mode is written in decimal, not octal: 0644 goes out as "420". The size limit of
// encode_sync_request covers the path, the comma and the mode together.
std::string encode_sync_send(std::string_view remote_path, std::uint32_t mode) {
    std::string payload(remote_path);
    payload += ',';
    payload += std::to_string(mode);
    return encode_sync_request("SEND", payload);
}

std::string encode_sync_data(std::string_view chunk) {
    if (chunk.size() > SYNC_DATA_MAX) throw std::length_error("sync DATA chunk larger than 64 KiB");
    return encode_sync_request("DATA", chunk);
}

// The word after DONE is the time itself and no payload follows, so this does not go through
// encode_sync_request, which would write a length there.
std::string encode_sync_done(std::uint32_t mtime) {
    std::string out("DONE");
    put_u32(out, mtime);
    return out;
}

std::string encode_sync_reply(const SyncReply& reply) {
    std::string out;
    switch (reply.kind) {
        case SyncReply::Kind::okay:
            out = "OKAY";
            put_u32(out, reply.word);
            break;
        case SyncReply::Kind::done:
            out = "DONE";
            put_u32(out, reply.word);
            break;
        case SyncReply::Kind::fail:
            // FAIL carries a binary length here, not the hex one of encode_status, so the two are
            // not interchangeable.
            out = encode_sync_request("FAIL", reply.payload);
            break;
        case SyncReply::Kind::data:
            out = encode_sync_request("DATA", reply.payload);
            break;
        case SyncReply::Kind::stat:
            out = "STAT";
            put_u32(out, reply.mode);
            put_u32(out, reply.size);
            put_u32(out, reply.mtime);
            break;
    }
    return out;
}

// Waits for the four-letter id, then for the fixed part that this id requires: 16 bytes in all for
// STAT, 8 for the others. Only FAIL and DATA then wait for a payload of variable size.
Decoded<SyncReply> decode_sync_reply(std::string_view bytes) {
    if (bytes.size() < 4) return need_more<SyncReply>();
    const std::string_view id = bytes.substr(0, 4);
    SyncReply reply;
    if (id == "STAT") {
        if (bytes.size() < 16) return need_more<SyncReply>();
        reply.kind = SyncReply::Kind::stat;
        reply.mode = get_u32(bytes.substr(4));
        reply.size = get_u32(bytes.substr(8));
        reply.mtime = get_u32(bytes.substr(12));
        return complete(std::move(reply), 16);
    }
    if (id == "OKAY" || id == "DONE") {
        if (bytes.size() < 8) return need_more<SyncReply>();
        reply.kind = id == "OKAY" ? SyncReply::Kind::okay : SyncReply::Kind::done;
        reply.word = get_u32(bytes.substr(4));
        return complete(std::move(reply), 8);
    }
    if (id == "FAIL" || id == "DATA") {
        if (bytes.size() < 8) return need_more<SyncReply>();
        const std::uint32_t length = get_u32(bytes.substr(4));
        // Tested before the wait for the payload, so a broken length is reported at once instead
        // of making the caller buffer up to 4 GiB.
        if (length > MAX_PACKET_PAYLOAD) return malformed<SyncReply>("sync reply larger than 1 MiB");
        if (bytes.size() - 8 < length) return need_more<SyncReply>();
        reply.kind = id == "FAIL" ? SyncReply::Kind::fail : SyncReply::Kind::data;
        reply.payload = std::string(bytes.substr(8, length));
        return complete(std::move(reply), 8 + std::size_t{length});
    }
    return malformed<SyncReply>("unknown sync reply");
}

}  // namespace telvane::adb

// The pure framing and parsing of the adb server's protocol: every decoder against complete frames,
// frames still arriving and bytes that are not the protocol, and every encoder against the bytes
// the real server and device exchange.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "adb/wire.hpp"

namespace telvane::adb {
namespace {

using namespace std::string_literals;

// Each row gives the variable's text and the port it stands for. A null pointer is an unset
// variable, and nullopt means that the text is refused, which differs from falling back to the
// default.
TEST(AdbServerPort, ReadAsTheAdbClientReadsIt) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> port;
    };
    // Unset and empty both give 5037. Leading blanks are skipped and a plus sign may precede
    // decimal digits, but not 0x. A leading zero does not mean octal, so "010" is 10. Anything
    // after the number, even a blank, refuses the whole text. The range is 1 to 65535, and the row
    // of twenty nines is larger than 64 bits can hold, so overflow must not wrap into a valid
    // port.
    const Case cases[] = {
        {nullptr, 5037},
        {"", 5037},
        {"5038", 5038},
        {" \t5038", 5038},
        {"+5038", 5038},
        {"010", 10},
        {"0x10", 16},
        {"0X1f", 31},
        {"  0x10", 16},
        {"0xFFFF", 65535},
        {"65535", 65535},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"0x10000", std::nullopt},
        {"-1", std::nullopt},
        {" -1", std::nullopt},
        {"5038 ", std::nullopt},
        {"5038x", std::nullopt},
        {"abc", std::nullopt},
        {"0x", std::nullopt},
        {"+0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"+", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_server_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(AdbLengthPrefixed, DecodesCompleteFramesAndWaitsForTheRest) {
    struct Case {
        std::string bytes;
        Parse status;
        std::string value;
        // The number of bytes the caller may drop from its buffer. It is 0 unless a whole frame
        // was decoded, so that bytes still arriving are kept.
        std::size_t consumed;
    };
    // Four hex digits give the payload's length, in either case: "000A" announces 10 bytes, so 14
    // are consumed. "0004002" has three of its four payload bytes and waits. A character that is
    // no hex digit makes the frame malformed, and so does a leading blank, which the port parser
    // accepts. The s suffix on the last row keeps the bytes after the NUL.
    const Case cases[] = {
        {"", Parse::need_more, "", 0},
        {"00", Parse::need_more, "", 0},
        {"0000", Parse::complete, "", 4},
        {"0004002", Parse::need_more, "", 0},
        {"00040029", Parse::complete, "0029", 8},
        {"00040029rest", Parse::complete, "0029", 8},  // the next frame stays unread
        {"000Ahello worl", Parse::complete, "hello worl", 14},
        {"000ahello", Parse::need_more, "", 0},
        {"00x4abcd", Parse::malformed, "", 0},
        {" 004abcd", Parse::malformed, "", 0},
        {"OKAY", Parse::malformed, "", 0},
        {"0003a\0b"s, Parse::complete, "a\0b"s, 7},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_length_prefixed(c.bytes);
        EXPECT_EQ(decoded.status, c.status) << c.bytes;
        EXPECT_EQ(decoded.value, c.value) << c.bytes;
        EXPECT_EQ(decoded.consumed, c.consumed) << c.bytes;
    }
}

TEST(AdbLengthPrefixed, EncodesRequestsInLowerCaseHexUpToTheLimit) {
    // "host:version" has 12 characters, hence "000c".
    EXPECT_EQ(encode_request("host:version"), "000chost:version");
    EXPECT_EQ(encode_request(""), "0000");
    // 0xffff is the largest length that four hex digits can hold. One byte more throws, where
    // cutting the number to four digits would send a false length.
    EXPECT_EQ(encode_length_prefixed(std::string(0xffff, 'x')).substr(0, 4), "ffff");
    EXPECT_THROW(encode_request(std::string(0x10000, 'x')), std::length_error);
}

TEST(AdbStatus, DecodesOkayAndFailWithItsMessage) {
    struct Case {
        std::string bytes;
        Parse status;
        Status value;
        std::size_t consumed;
    };
    // OKAY stands alone, so the bytes after it belong to what follows. FAIL carries a
    // length-prefixed message: 4 + 4 + 20 makes the 28 consumed. "OK" may still become OKAY and
    // waits, but "XY" can become neither word and is malformed after two bytes. An empty message,
    // "FAIL0000", is a complete answer.
    const Case cases[] = {
        {"", Parse::need_more, {}, 0},
        {"OK", Parse::need_more, {}, 0},
        {"FAI", Parse::need_more, {}, 0},
        {"OKAY", Parse::complete, {true, ""}, 4},
        {"OKAYOKAY000545991", Parse::complete, {true, ""}, 4},
        {"FAIL0014unknown host service", Parse::complete, {false, "unknown host service"}, 28},
        {"FAIL0014unknown host", Parse::need_more, {}, 0},
        {"FAIL00", Parse::need_more, {}, 0},
        {"FAIL0000", Parse::complete, {false, ""}, 8},
        {"FAILzzzz", Parse::malformed, {}, 0},
        {"OKAX", Parse::malformed, {}, 0},
        {"XY", Parse::malformed, {}, 0},
        {"okay", Parse::malformed, {}, 0},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_status(c.bytes);
        EXPECT_EQ(decoded.status, c.status) << c.bytes;
        EXPECT_EQ(decoded.value, c.value) << c.bytes;
        EXPECT_EQ(decoded.consumed, c.consumed) << c.bytes;
    }
    EXPECT_EQ(encode_status({true, ""}), "OKAY");
    // The message has 20 characters, which is 0014 in hex.
    EXPECT_EQ(encode_status({false, "device 'x' not found"}), "FAIL0014device 'x' not found");
}

TEST(AdbDeviceList, ReadsSerialStateAndProperties) {
    // As the real server answers host:devices-l (serial padded to 22 columns) and host:devices.
    const auto devices = parse_device_list(
        "127.0.0.1:42469        device product:simphone model:SimPhone device:simphone transport_id:1\n"
        "\n"
        "emulator-5554\tunauthorized\n"
        "0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules wrong?); see "
        "[http://developer.android.com/tools/device.html] usb:1-2 transport_id:7\n"
        "R58M\toffline\r\n"
        "lonely");
    // Six lines, one of them blank: the blank one gives no entry.
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0].serial, "127.0.0.1:42469");
    EXPECT_EQ(devices[0].state, "device");
    EXPECT_EQ(
        devices[0].properties,
        (std::vector<std::pair<std::string, std::string>>{
            {"product", "simphone"}, {"model", "SimPhone"}, {"device", "simphone"}, {"transport_id", "1"}}));
    EXPECT_EQ(devices[0].property("model"), "SimPhone");
    // A property that is not listed reads as an empty string, so a caller cannot tell it from one
    // with an empty value.
    EXPECT_EQ(devices[0].property("usb"), "");
    EXPECT_EQ(devices[1], (DeviceEntry{"emulator-5554", "unauthorized", {}}));
    // The state may hold blanks and even a colon, as in the link, so neither can mark its end.
    // Here it runs up to "usb:1-2", where the properties begin.
    EXPECT_EQ(devices[2].state,
              "no permissions (user in plugdev group; are your udev rules wrong?); see "
              "[http://developer.android.com/tools/device.html]");
    EXPECT_EQ(devices[2].property("usb"), "1-2");
    // The carriage return before the line break must not become part of the state.
    EXPECT_EQ(devices[3], (DeviceEntry{"R58M", "offline", {}}));
    // A serial with no state still gives an entry, and the last line needs no line break.
    EXPECT_EQ(devices[4], (DeviceEntry{"lonely", "", {}}));
    EXPECT_TRUE(parse_device_list("").empty());
    EXPECT_TRUE(parse_device_list("\n\n").empty());
}

TEST(AdbFeatures, SplitsAtCommas) {
    EXPECT_EQ(parse_features("shell_v2,cmd,stat_v2"),
              (std::vector<std::string>{"shell_v2", "cmd", "stat_v2"}));
    // Empty pieces between commas and the closing line break are dropped, so no feature has an
    // empty name.
    EXPECT_EQ(parse_features(",cmd,,ls_v2,\n"), (std::vector<std::string>{"cmd", "ls_v2"}));
    // An empty answer means no features, not one feature with an empty name.
    EXPECT_TRUE(parse_features("").empty());
}

TEST(AdbShellPacket, DecodesPacketsOfAnyIdAndWaitsForTheRest) {
    struct Case {
        std::string bytes;
        Parse status;
        ShellPacket value;
        std::size_t consumed;
    };
    // A packet is one id byte, a four-byte length with the lowest byte first, and the payload: 5 +
    // 3 = 8 bytes for "hi\n". The row with id 2 holds two packets, and just the first 9 bytes are
    // taken. Id 200 passes through undisturbed. A length above 1 MiB is malformed as soon as the
    // header is there, so the caller does not go on collecting bytes for it.
    const Case cases[] = {
        {"", Parse::need_more, {}, 0},
        {"\x01\x03\x00\x00"s, Parse::need_more, {}, 0},
        {"\x01\x03\x00\x00\x00hi"s, Parse::need_more, {}, 0},
        {"\x01\x03\x00\x00\x00hi\n"s, Parse::complete, {1, "hi\n"}, 8},
        {"\x02\x04\x00\x00\x00"
         "err\n\x03\x01\x00\x00\x00\x03"s,
         Parse::complete,
         {2, "err\n"},
         9},
        {"\x03\x01\x00\x00\x00\x03"s, Parse::complete, {3, "\x03"}, 6},
        {"\x04\x00\x00\x00\x00"s, Parse::complete, {4, ""}, 5},
        {"\xc8\x02\x00\x00\x00zz"s, Parse::complete, {200, "zz"}, 7},
        {"\x01\x00\x00\x10\x00"s, Parse::need_more, {}, 0},  // exactly 1 MiB: allowed
        {"\x01\x01\x00\x10\x00"s, Parse::malformed, {}, 0},  // one byte more
        {"\x01\xff\xff\xff\xff"s, Parse::malformed, {}, 0},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_shell_packet(c.bytes);
        // PrintToString escapes the NUL and control bytes, which would garble the message if they
        // were written as they are.
        EXPECT_EQ(decoded.status, c.status) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.consumed, c.consumed) << testing::PrintToString(c.bytes);
    }
    // The literal is split before "abc" because a, b and c are hex digits: unsplit, they would be
    // read as part of the \x00 escape.
    EXPECT_EQ(encode_shell_packet(shell_id::STDIN, "abc"),
              "\x00\x03\x00\x00\x00"
              "abc"s);
    EXPECT_EQ(encode_shell_packet(shell_id::CLOSE_STDIN, ""), "\x04\x00\x00\x00\x00"s);
    const std::string big(70000, 'b');
    // 70000 is 0x11170, sent as 70 11 01 00. A size above 65535 shows that the length is not cut
    // to two bytes.
    EXPECT_EQ(encode_shell_packet(1, big).substr(0, 5), "\x01\x70\x11\x01\x00"s);
    // The encoder keeps to a limit of its own and refuses a payload one byte past it.
    EXPECT_THROW(encode_shell_packet(1, std::string(MAX_PACKET_PAYLOAD + 1, 'x')), std::length_error);
}

TEST(AdbSync, EncodesRequestsAsTheDeviceReadsThem) {
    // The mode follows the path after a comma, in decimal: octal 0100644 is 33188. Path and mode
    // together have 21 + 6 = 27 characters, which is the 0x1b in the length.
    EXPECT_EQ(encode_sync_send("/data/local/tmp/x.txt", 0100644),
              "SEND\x1b\x00\x00\x00/data/local/tmp/x.txt,33188"s);
    EXPECT_EQ(encode_sync_data("hello"), "DATA\x05\x00\x00\x00hello"s);
    // DONE has no payload. The field that is a length in the other requests holds the modification
    // time here: 1700000000 is 0x6553f100, lowest byte first.
    EXPECT_EQ(encode_sync_done(1700000000), "DONE\x00\xf1\x53\x65"s);
    EXPECT_EQ(encode_sync_request("QUIT", ""), "QUIT\x00\x00\x00\x00"s);
    // A full chunk is 65536 bytes, 0x10000. Longer content has to be split by the caller, as the
    // next check shows.
    EXPECT_EQ(encode_sync_data(std::string(SYNC_DATA_MAX, 'd')).substr(0, 8), "DATA\x00\x00\x01\x00"s);
    EXPECT_THROW(encode_sync_data(std::string(SYNC_DATA_MAX + 1, 'd')), std::length_error);
    // The id must fill exactly four bytes. With three, the device would take the first length byte
    // as part of the id.
    EXPECT_THROW(encode_sync_request("SEN", "x"), std::invalid_argument);
}

// The replies differ in what follows the four-letter id. STAT has three numbers and no length, so
// it takes 4 + 12 = 16 bytes. DATA and FAIL have a length and that many bytes: the message of 0x26
// = 38 characters makes 46. OKAY and DONE end after their number, at 8.
TEST(AdbSync, DecodesEveryReplyKind) {
    using K = SyncReply::Kind;
    struct Case {
        std::string bytes;
        Parse status;
        SyncReply value;
        std::size_t consumed;
    };
    // As the device answers: SEND/DONE, STAT of a file of 5 bytes, RECV, a refused SEND.
    const Case cases[] = {
        {"OKAY\x00\x00\x00\x00"s, Parse::complete, {K::okay, 0, "", 0, 0, 0}, 8},
        {"OKAY\x00\x00"s, Parse::need_more, {}, 0},
        {"STAT\xa4\x81\x00\x00\x05\x00\x00\x00\x00\xf1\x53\x65"s,
         Parse::complete,
         {K::stat, 0, "", 0100644, 5, 1700000000},
         16},
        {"STAT\xa4\x81\x00\x00\x05\x00\x00\x00\x00\xf1\x53"s, Parse::need_more, {}, 0},
        {"DATA\x05\x00\x00\x00helloDONE\x00\x00\x00\x00"s,
         Parse::complete,
         {K::data, 0, "hello", 0, 0, 0},
         13},
        {"DATA\x05\x00\x00\x00hell"s, Parse::need_more, {}, 0},
        {"DONE\x00\x00\x00\x00"s, Parse::complete, {K::done, 0, "", 0, 0, 0}, 8},
        {"FAIL\x26\x00\x00\x00open failed: No such file or directory"s,
         Parse::complete,
         {K::fail, 0, "open failed: No such file or directory", 0, 0, 0},
         46},
        {"FAIL\x01\x00\x10\x00"s, Parse::malformed, {}, 0},
        {"DENT\x00\x00\x00\x00"s, Parse::malformed, {}, 0},
        {"OK"s, Parse::need_more, {}, 0},
    };
    // The refused FAIL announces 0x100001 bytes, one more than 1 MiB, and is malformed before its
    // text arrives. DENT is a well-formed id but none of the kinds decoded here.
    for (const auto& c : cases) {
        const auto decoded = decode_sync_reply(c.bytes);
        EXPECT_EQ(decoded.status, c.status) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.consumed, c.consumed) << testing::PrintToString(c.bytes);
        // Encoding is checked by the way back: the decoded reply must give the same bytes again.
        // Incomplete and malformed rows have no reply to encode, and the cut at consumed leaves
        // out the frame that follows, such as the DONE after the DATA.
        if (decoded.status == Parse::complete) {
            EXPECT_EQ(encode_sync_reply(decoded.value), c.bytes.substr(0, c.consumed));
        }
    }
}

}  // namespace
}  // namespace telvane::adb

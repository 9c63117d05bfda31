// The adb server client against a scripted fake server, for what a real server rarely does:
// FAIL with a message, a reply cut off in a frame, a stream that stops, no answer at all (the time
// limit closes the socket), packets a device would not send, a device without the shell protocol,
// no server at all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "adb/wire.hpp"
#include "support/fake_adb_server.hpp"
#include "support/test_support.hpp"

namespace telvane::adb {
namespace {

using namespace std::chrono_literals;
using test::FakeAdbConnection;
using test::FakeAdbServer;
using test::run_on_private_loop;

// Runs `op`; the AdbError it throws (a test failure when it throws none).
template <typename T>
AdbError adb_error_of(boost::asio::awaitable<T> op) {
    try {
        // An awaitable can be moved but not copied, and it is run to its end here, so a client it
        // refers to needs to live only until this call returns. An exception of another type is
        // not caught and fails the test.
        run_on_private_loop(std::move(op));
    } catch (const AdbError& error) {
        return error;
    }
    // The failure is recorded here because the error returned below is just a filler. Its
    // protocol_error could otherwise agree with the code a case expects.
    ADD_FAILURE() << "no AdbError";
    return AdbError(Errc::protocol_error, "none");
}

// Answers the switch to the device with OKAY and the service named next with OKAY.
void open_service(FakeAdbConnection& connection) {
    // The client waits for the first OKAY before it names the service, so the reads and answers
    // have to alternate. The request texts are dropped here; tests that care about them read
    // `server.requests()`.
    connection.read_request();
    connection.okay();
    connection.read_request();
    connection.okay();
}

using Op = std::function<boost::asio::awaitable<void>(const ServerClient&)>;

// The wrappers drop the result of the client's call so that operations with different return types
// fit the one type Op. Each keeps a reference to the client, which must outlive the coroutine.
boost::asio::awaitable<void> ask_version(const ServerClient& client) {
    co_await client.version();
}
boost::asio::awaitable<void> ask_devices(const ServerClient& client) {
    co_await client.devices();
}
boost::asio::awaitable<void> run_shell_v2(const ServerClient& client) {
    co_await client.shell_v2("S1", "echo hi");
}
boost::asio::awaitable<void> run_exec(const ServerClient& client) {
    co_await client.exec("S1", "echo hi");
}
// A forward is answered with two statuses, one for the request and one for the forward itself, so
// it can still fail after a first OKAY.
boost::asio::awaitable<void> run_forward(const ServerClient& client) {
    co_await client.forward("S1", "tcp:7000", "tcp:7000");
}
// The content and the path fix the byte count that the "sync refuses the file" script reads, so
// changing either means changing that sum.
boost::asio::awaitable<void> run_push(const ServerClient& client) {
    co_await client.push("S1", "hello", "/data/local/tmp/x");
}
// The callback returns true to keep tracking, which leaves the end of the stream or an error as
// the way out.
boost::asio::awaitable<void> run_track(const ServerClient& client) {
    co_await client.track_devices([](const std::vector<DeviceEntry>&) { return true; });
}

// Sorts faults into three codes: `failed` when the server sent a complete FAIL,
// `connection_closed` when the stream ended too early, and `protocol_error` when the bytes arrived
// but make no sense. Only the first carries a server message.
TEST(AdbServerClientFault, FailsAndBrokenFramesBecomeTheirErrors) {
    struct Case {
        const char* name;
        FakeAdbServer::Script script;
        Op op;
        Errc code;
        std::string server_message;
    };
    const Case cases[] = {
        {"host service FAIL",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.fail("unknown host service");
         },
         ask_version, Errc::failed, "unknown host service"},
        {"no such device",
         [](FakeAdbConnection& c) {
             // Refused at the switch to the device, so the shell service is not requested. The
             // next case lets the switch succeed and refuses the service instead.
             c.read_request();
             c.fail("device 'S1' not found");
         },
         run_shell_v2, Errc::failed, "device 'S1' not found"},
        {"device refuses the service",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.okay();
             c.read_request();
             c.fail("closed");
         },
         run_exec, Errc::failed, "closed"},
        {"forward refused after the request's OKAY",
         [](FakeAdbConnection& c) {
             c.read_request();
             // The length 001d is 29 in decimal, the size of the message that follows. The first
             // OKAY must not be taken for success.
             c.write("OKAYFAIL001dcannot rebind existing socket");
         },
         run_forward, Errc::failed, "cannot rebind existing socket"},
        {"sync refuses the file",
         [](FakeAdbConnection& c) {
             open_service(c);
             // The sum is 52 bytes: three headers of 8, the 17-byte path with its 6-byte ",33188",
             // and the 5 bytes of content. Reading them all before answering leaves no unread data
             // that could turn the close into a reset and lose the reply.
             c.read_exact(8 + 23 + 8 + 5 + 8);  // SEND "/data/local/tmp/x,33188", DATA "hello", DONE
             // Sync replies carry a binary little-endian length instead of hex digits: 0x2b is 43,
             // the size of the message. The explicit 8 is needed because the header contains NULs.
             c.write(std::string("FAIL\x2b\0\0\0", 8) + "couldn't create file: Read-only file system");
         },
         run_push, Errc::failed, "couldn't create file: Read-only file system"},
        {"status cut off",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.write("OK");
         },
         ask_version, Errc::connection_closed, ""},
        {"FAIL message cut off",
         [](FakeAdbConnection& c) {
             c.read_request();
             // Announces 0x14, which is 20 bytes, and sends 7. The partial text is not reported as
             // the server's message; the cut itself is the error.
             c.write("FAIL0014unknown");
         },
         ask_version, Errc::connection_closed, ""},
        {"reply cut off in its frame",
         [](FakeAdbConnection& c) {
             c.read_request();
             // 005d announces 93 bytes, of which 9 arrive.
             c.write("OKAY005d127.0.0.1");
         },
         ask_devices, Errc::connection_closed, ""},
        {"no reply after OKAY",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.okay();
         },
         ask_devices, Errc::connection_closed, ""},
        {"shell packet cut off",
         [](FakeAdbConnection& c) {
             open_service(c);
             // A packet header is an id byte and a little-endian length of four bytes. This one
             // promises 16 bytes of output and brings 2, so the stream stops inside a packet.
             c.write(std::string("\x01\x10\x00\x00\x00hi", 7));
         },
         run_shell_v2, Errc::connection_closed, ""},
        {"closed before answering", [](FakeAdbConnection& c) { c.read_request(); }, ask_version,
         Errc::connection_closed, ""},
        {"track stream ends",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.okay();
             // 0000 is a complete, empty device list. Even though the stream then ends between two
             // frames, that is an error, because tracking expects further lists.
             c.write("0000");
         },
         run_track, Errc::connection_closed, ""},
        {"neither OKAY nor FAIL",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.write("OKEY");
         },
         ask_version, Errc::protocol_error, ""},
        {"length not hex",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.write("OKAY00g4abcd");
         },
         ask_version, Errc::protocol_error, ""},
        {"version not four hex digits",
         [](FakeAdbConnection& c) {
             c.read_request();
             // The frame itself is sound, with length 2 and payload "41". What fails is the
             // content, since a version has to be four hex digits.
             c.write("OKAY000241");
         },
         ask_version, Errc::protocol_error, ""},
        {"shell packet over 1 MiB",
         [](FakeAdbConnection& c) {
             open_service(c);
             // The length bytes 00 00 20 00 give 0x200000, which is 2 MiB. No payload follows, so
             // the client has to reject the length on sight; waiting for the data would end in
             // connection_closed instead.
             c.write(std::string("\x01\x00\x00\x20\x00", 5));
         },
         run_shell_v2, Errc::protocol_error, ""},
        {"exit packet without status",
         [](FakeAdbConnection& c) {
             open_service(c);
             // The status is the single payload byte of an exit packet, so an empty one has
             // nothing to report.
             c.shell_packet(shell_id::EXIT, "");
         },
         run_shell_v2, Errc::protocol_error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdbServer server(c.script);
        // The limit of 60 s is generous so that the scripted fault, not a timeout, decides the
        // error.
        const ServerClient client(server.port(), 60s);
        const AdbError error = adb_error_of(c.op(client));
        EXPECT_EQ(error.code(), make_error_code(c.code)) << error.what();
        EXPECT_EQ(error.server_message(), c.server_message);
    }
}

// Each script stops at a different stage of an exchange and keeps its socket open, so the client's
// time limit is what ends the wait.
TEST(AdbServerClientFault, ATimeLimitClosesTheSocketOfAServerThatNeverAnswers) {
    struct Case {
        const char* name;
        FakeAdbServer::Script script;
        Op op;
    };
    const Case cases[] = {
        {"no status",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.wait_for_client_close();
         },
         ask_version},
        {"no reply after OKAY",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.okay();
             c.wait_for_client_close();
         },
         ask_devices},
        {"shell never exits",
         [](FakeAdbConnection& c) {
             open_service(c);
             // Output that came before the silence does not soften the outcome: the call still
             // ends in timed_out, not in a partial result.
             c.shell_packet(shell_id::STDOUT, "started\n");
             c.wait_for_client_close();
         },
         run_shell_v2},
        {"no sync reply",
         [](FakeAdbConnection& c) {
             open_service(c);
             c.wait_for_client_close();
         },
         run_push},
        {"no track OKAY",
         [](FakeAdbConnection& c) {
             c.read_request();
             c.wait_for_client_close();
         },
         run_track},
    };
    constexpr auto LIMIT = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdbServer server(c.script);
        const ServerClient client(server.port(), LIMIT);
        const auto start = std::chrono::steady_clock::now();
        const AdbError error = adb_error_of(c.op(client));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(error.code(), make_error_code(Errc::timed_out)) << error.what();
        // Guards against an error that comes too early, for instance one raised for another
        // reason.
        EXPECT_GE(elapsed, LIMIT);
        EXPECT_LT(elapsed, 20s);  // generous on a busy machine; without the limit it never ends
        // The socket is closed, not left open behind the error.
        EXPECT_TRUE(server.wait_for_client_closes(1, 20s));
    }
}

TEST(AdbServerClientFault, ShellV2SkipsPacketsNotMeantForAClient) {
    FakeAdbServer server([](FakeAdbConnection& c) {
        open_service(c);
        c.shell_packet(shell_id::STDOUT, "a");
        // Ids the client has no use for must still be consumed by their length. If the payload
        // "junk" were left in the stream, the next header would be read from the middle of it.
        c.shell_packet(9, "junk");
        c.shell_packet(shell_id::WINDOW_SIZE_CHANGE, "24x80,0x0");
        c.shell_packet(shell_id::STDERR, "b");
        c.shell_packet(200, "");
        c.shell_packet(shell_id::STDOUT, "c");
        c.shell_packet(shell_id::EXIT, "\x07");
        c.wait_for_client_close();  // the client stops at the exit status, without waiting for the end
    });
    const ServerClient client(server.port(), 60s);
    const ShellResult result = run_on_private_loop(client.shell_v2("S1", "x"));
    // The two output packets are joined in order, although other packets lie between them.
    EXPECT_EQ(result.out, "ac");
    EXPECT_EQ(result.err, "b");
    EXPECT_EQ(result.exit_status, 7);
}

TEST(AdbServerClientFault, ShellV2SendsItsInputThenClosesIt) {
    std::string received;
    FakeAdbServer server([&received](FakeAdbConnection& c) {
        open_service(c);
        // Thirteen bytes: a packet header of 5, the 3 bytes of input, and the bare header that
        // closes the input. The script sends the exit status only after this read, so `received`
        // is filled by the time shell_v2 returns.
        received = c.read_exact(5 + 3 + 5).value_or("");
        // A string literal holding just a NUL would convert to an empty string, and the packet
        // would then lack its status byte.
        c.shell_packet(shell_id::EXIT, std::string(1, '\0'));
    });
    const ServerClient client(server.port(), 60s);
    const ShellResult result = run_on_private_loop(client.shell_v2("S1", "cat", "abc"));
    EXPECT_EQ(result.exit_status, 0);
    // The literal is split before "abc" because these letters are hex digits and would be
    // swallowed by the preceding \x00 escape. Id 0 carries input with length 3, and id 4 with
    // length 0 closes it.
    EXPECT_EQ(received, std::string("\x00\x03\x00\x00\x00"
                                    "abc"
                                    "\x04\x00\x00\x00\x00",
                                    13));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"host:transport:S1", "shell,v2,raw:cat"}));
}

// An end between two packets is treated differently from a cut inside one: the call returns the
// output collected so far, and the missing exit status is the sign that the command's end was not
// seen.
TEST(AdbServerClientFault, AStreamThatStopsBetweenPacketsKeepsWhatCame) {
    FakeAdbServer server([](FakeAdbConnection& c) {
        open_service(c);
        c.shell_packet(shell_id::STDOUT, "partial\n");
        c.shell_packet(shell_id::STDERR, "warn\n");
    });
    const ServerClient client(server.port(), 60s);
    const ShellResult result = run_on_private_loop(client.shell_v2("S1", "long"));
    EXPECT_EQ(result.out, "partial\n");
    EXPECT_EQ(result.err, "warn\n");
    EXPECT_FALSE(result.exit_status.has_value());
}

TEST(AdbServerClientFault, TrackDevicesDeliversEveryListBeforeTheStreamEnds) {
    FakeAdbServer server([](FakeAdbConnection& c) {
        c.read_request();
        // The request's OKAY and an empty list arrive in one write, so the client has to separate
        // them by length and not by what a single read returns.
        c.write("OKAY0000");
        c.write(encode_length_prefixed("A1        device product:p model:m device:d transport_id:1\n"));
        // The rows separate serial and state with spaces in one case and a tab in the other, and
        // both must be parsed.
        c.write(encode_length_prefixed("A1        device transport_id:1\nB2\tunauthorized transport_id:2\n"));
    });
    const ServerClient client(server.port(), 60s);
    std::vector<std::vector<std::string>> seen;
    const AdbError error =
        adb_error_of(client.track_devices([&seen](const std::vector<DeviceEntry>& devices) {
            std::vector<std::string> serials;
            for (const auto& device : devices)
                serials.push_back(device.serial + "/" + device.state);
            seen.push_back(serials);
            return true;
        }));
    EXPECT_EQ(error.code(), make_error_code(Errc::connection_closed));
    // The first entry is the empty list: it is delivered like the others, so a caller also learns
    // that no device is attached.
    EXPECT_EQ(seen,
              (std::vector<std::vector<std::string>>{{}, {"A1/device"}, {"A1/device", "B2/unauthorized"}}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"host:track-devices-l"});
}

TEST(AdbServerClientFault, ADeviceWithoutShellV2RunsPlainShell) {
    // The script runs once for each connection, and it tells the two apart by the first request:
    // the feature query takes a single exchange, while the shell needs the switch to the device
    // first.
    FakeAdbServer server([](FakeAdbConnection& c) {
        const auto request = c.read_request().value_or("");
        if (request.ends_with(":features")) {
            c.write("OKAY" + encode_length_prefixed("cmd,stat_v2"));
            return;
        }
        c.okay();
        c.read_request();
        c.okay();
        // The close that follows the script is what marks the end of a plain shell's output.
        c.write("hi\nerr\n");  // stdout and stderr mixed, no packets, no exit status
    });
    const ServerClient client(server.port(), 60s);
    const auto features = run_on_private_loop(client.features("S1"));
    EXPECT_EQ(std::count(features.begin(), features.end(), "shell_v2"), 0);
    EXPECT_EQ(run_on_private_loop(client.shell("S1", "echo hi; echo err >&2")), "hi\nerr\n");
    // Just one feature query appears, the one made by the test itself. `shell` does not ask again,
    // so choosing between it and shell_v2 is left to the caller.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"host-serial:S1:features", "host:transport:S1",
                                                           "shell:echo hi; echo err >&2"}));
}

TEST(AdbServerClientFault, AnEmptySerialAddressesTheOnlyDevice) {
    // Answers each kind of request in its own format. Forwarding and its removal get two statuses,
    // the forward adds the chosen port as a length-prefixed text, and the last branch is the
    // switch to the device followed by the service.
    FakeAdbServer server([](FakeAdbConnection& c) {
        const auto request = c.read_request().value_or("");
        if (request == "host:features") {
            c.write("OKAY0008shell_v2");
        } else if (request.starts_with("host:forward:")) {
            c.write("OKAYOKAY000545991");
        } else if (request.starts_with("host:killforward:")) {
            c.write("OKAYOKAY");
        } else {
            c.okay();
            c.read_request();
            c.write("OKAYok");
        }
    });
    const ServerClient client(server.port(), 60s);
    EXPECT_EQ(run_on_private_loop(client.features("")), std::vector<std::string>{"shell_v2"});
    // tcp:0 asks for a free port, so the returned text is the way to learn which one was taken.
    EXPECT_EQ(run_on_private_loop(client.forward("", "tcp:0", "tcp:7000")), "45991");
    run_on_private_loop(client.kill_forward("", "tcp:45991"));
    EXPECT_EQ(run_on_private_loop(client.exec("", "true")), "ok");
    // Without a serial, host requests use the plain "host:" prefix in place of "host-serial:S1:",
    // and the switch becomes "host:transport-any".
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"host:features", "host:forward:tcp:0;tcp:7000",
                                        "host:killforward:tcp:45991", "host:transport-any", "exec:true"}));
}

TEST(AdbServerClientFault, PushSendsChunksOfAtMost64KiB) {
    std::vector<std::size_t> chunks;
    std::string path, data;
    std::uint32_t mtime = 0;
    FakeAdbServer server([&](FakeAdbConnection& c) {
        open_service(c);
        // Decodes the little-endian number in bytes 4 to 7, after the four-letter id. The casts to
        // unsigned char keep bytes of 0x80 and above from being sign-extended into the higher
        // ones.
        auto u32 = [](const std::string& b) {
            return static_cast<std::uint32_t>(
                static_cast<unsigned char>(b[4]) | static_cast<unsigned char>(b[5]) << 8 |
                static_cast<unsigned char>(b[6]) << 16 | static_cast<unsigned char>(b[7]) << 24);
        };
        auto header = c.read_exact(8).value_or("");
        path = c.read_exact(u32(header)).value_or("");
        // Reads chunks until a header with another id arrives. That header is kept for the checks
        // after the loop.
        while (true) {
            header = c.read_exact(8).value_or("");
            if (header.substr(0, 4) != "DATA") break;
            chunks.push_back(u32(header));
            data += c.read_exact(u32(header)).value_or("");
        }
        EXPECT_EQ(header.substr(0, 4), "DONE");
        // In DONE the length field holds the file's modification time, so no payload follows it.
        mtime = u32(header);
        c.write(std::string("OKAY\0\0\0\0", 8));
        EXPECT_EQ(c.read_exact(8), std::string("QUIT\0\0\0\0", 8));
    });
    std::string content(150000, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65536. The second chunk starts
    // with 175 where the first starts with 0, so chunks in the wrong order would show up in the
    // comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    const ServerClient client(server.port(), 60s);
    run_on_private_loop(client.push("S1", content, "/sdcard/big.bin", 0100600, 1700000000));
    // The mode travels in decimal after the path: octal 0100600 is 32768 + 384, which is 33152.
    EXPECT_EQ(path, "/sdcard/big.bin,33152");
    // Two full chunks of 65536 make 131072 bytes, and the remaining 18928 bring the total to
    // 150000.
    EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 65536, 18928}));
    EXPECT_EQ(data, content);
    EXPECT_EQ(mtime, 1700000000u);
}

TEST(AdbServerClientFault, NoServerOnThePortIsServerNotRunning) {
    const int port = test::free_loopback_port();  // nothing listens there
    const ServerClient client(static_cast<std::uint16_t>(port), 60s);
    // A refused connection has its own code, which lets a caller tell a missing server from one
    // that hung up. The error text must name the port that was tried.
    const AdbError error = adb_error_of(client.version());
    EXPECT_EQ(error.code(), make_error_code(Errc::server_not_running));
    EXPECT_NE(std::string(error.what()).find("tcp:" + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace telvane::adb

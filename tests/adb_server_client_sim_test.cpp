// The adb server client against the real adb server (Debian's) and the device simulator: what the
// server and a device answer over the socket, read as the adb program would read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

namespace telvane::adb {
namespace {

using namespace std::chrono_literals;
using test::run_on_private_loop;
using test::SimPhone;

// The sim's adb server, as the environment names it (SimPhone sets ANDROID_ADB_SERVER_PORT).
ServerClient client_of_environment() {
    // The port is read at the moment of the call, so the phone has to exist by then. In these
    // tests it does: it is a fixture member, built before the test body runs.
    return ServerClient(server_port_from_environment(), 60s);
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Turns an operation that is expected to fail into a value, so that a test can look at both code()
// and server_message(). An exception of another type is not caught here and fails the test by
// itself.
template <typename T>
AdbError adb_error_of(boost::asio::awaitable<T> op) {
    try {
        run_on_private_loop(std::move(op));
    } catch (const AdbError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on. The ASSERT macros would not compile here, as
    // they return without a value. The error returned next just lets the caller's own checks run.
    ADD_FAILURE() << "no AdbError";
    return AdbError(Errc::protocol_error, "none");
}

// GoogleTest builds a new fixture object for each test, so each test starts with a SimPhone of its
// own.
class AdbServerClientSim : public testing::Test {
  protected:
    void SetUp() override {
        // The skip is checked first, so a machine without the tools reports a skipped test and not
        // a failed start. After the skip or the failed ASSERT below, the test body is not run.
        if (!SimPhone::available()) GTEST_SKIP() << "no adb or python";
        ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";
    }
    SimPhone phone;
};

TEST_F(AdbServerClientSim, HostServicesAnswerAsTheServerDoes) {
    const ServerClient client = client_of_environment();
    EXPECT_EQ(run_on_private_loop(client.version()), 41);

    const auto devices = run_on_private_loop(client.devices());
    // ASSERT and not EXPECT, since devices[0] would be out of range on an empty list.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, phone.serial());
    EXPECT_EQ(devices[0].state, "device");
    EXPECT_EQ(devices[0].property("model"), "SimPhone");
    // The server hands out the transport id, so the test asks just that there is one.
    EXPECT_FALSE(devices[0].property("transport_id").empty());

    const auto features = run_on_private_loop(client.features(phone.serial()));
    EXPECT_TRUE(contains(features, "shell_v2"));
    EXPECT_TRUE(contains(features, "cmd"));

    // A FAIL answer surfaces as Errc::failed, with the server's own text kept apart in
    // server_message().
    const AdbError missing = adb_error_of(client.features("nosuch"));
    EXPECT_EQ(missing.code(), make_error_code(Errc::failed));
    EXPECT_EQ(missing.server_message(), "device 'nosuch' not found");
}

TEST_F(AdbServerClientSim, ShellV2ExecAndPlainShell) {
    const ServerClient client = client_of_environment();
    // The v2 protocol tags each piece of output with its stream and sends the exit status, so all
    // three results can be told apart.
    const ShellResult result =
        run_on_private_loop(client.shell_v2(phone.serial(), "echo hi; echo err >&2; exit 3"));
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_EQ(result.exit_status, 3);

    // The last argument is the command's standard input. wc prints its count once its input ends,
    // so the 6 for "abcdef" also shows that the input was closed after the data.
    const ShellResult piped = run_on_private_loop(client.shell_v2(phone.serial(), "cat | wc -c", "abcdef"));
    EXPECT_EQ(piped.out, "6\n");
    EXPECT_EQ(piped.exit_status, 0);

    EXPECT_EQ(run_on_private_loop(client.exec(phone.serial(), "echo hi")), "hi\n");
    // The plain shell has no packets: what the command writes to stderr arrives in the same text
    // as its stdout.
    EXPECT_EQ(run_on_private_loop(client.shell(phone.serial(), "echo hi; echo err >&2")), "hi\nerr\n");
    // An empty serial is the one device the server has.
    EXPECT_EQ(run_on_private_loop(client.shell_v2("", "getprop ro.product.model")).out, "SimPhone\n");

    // A long-lived stream: opened within the time limit, then read by the caller.
    const std::string streamed = run_on_private_loop(
        [](ServerClient client, std::string serial) -> boost::asio::awaitable<std::string> {
            // The client and the serial are parameters and not captures because a coroutine's
            // frame holds its own copies of by-value parameters, while captures stay in the lambda
            // object.
            Connection stream = co_await client.open_device_service(serial, "shell,v2,raw:cat");
            // The empty CLOSE_STDIN packet is what lets cat see the end of its input and exit.
            // Without it the second read below would have no exit packet to find.
            const std::string input = encode_shell_packet(shell_id::STDIN, "ping\n") +
                                      encode_shell_packet(shell_id::CLOSE_STDIN, "");
            co_await stream.send(input);
            // The first packet is the echoed "ping\n" and the second the exit, which gives
            // "ping\nexit". If the stream ends early, "none" or "no exit" appears in the result
            // instead of a crash.
            const auto echoed = co_await stream.read_shell_packet_or_end();
            const auto exit = co_await stream.read_shell_packet_or_end();
            co_return (echoed ? echoed->payload : "none") +
                (exit && exit->id == shell_id::EXIT ? "exit" : "no exit");
        }(client, phone.serial()));
    EXPECT_EQ(streamed, "ping\nexit");

    const AdbError missing = adb_error_of(client.shell_v2("nosuch", "true"));
    EXPECT_EQ(missing.server_message(), "device 'nosuch' not found");
}

TEST_F(AdbServerClientSim, SyncPushArrivesWhole) {
    const ServerClient client = client_of_environment();
    // More than two DATA chunks, every byte value.
    std::string content(150001, '\0');
    // 131 is odd, so i * 131 % 256 takes each of the 256 values once in every 256 steps: 0, 131,
    // 6, 137 and so on. With chunks of 65536 bytes, 150001 bytes make two full chunks and a last
    // one of 18929.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 256);
    const std::string path = "/data/local/tmp/dir/big.bin";
    // 0100600 is a regular file that its owner may read and write. The type bits go along with the
    // permissions, which is why the check below masks with 0777.
    run_on_private_loop(client.push(phone.serial(), content, path, 0100600, 1700000000));

    const SyncStat stat = run_on_private_loop(client.stat(phone.serial(), path));
    EXPECT_EQ(stat.size, content.size());
    EXPECT_EQ(stat.mode & 0777, 0600u);
    // The content is read back in two ways. The exec check does not depend on the client's sync
    // decoder, so a fault shared by push and pull would still show.
    EXPECT_EQ(run_on_private_loop(client.exec(phone.serial(), "cat " + path)), content);
    EXPECT_EQ(run_on_private_loop(client.pull(phone.serial(), path)), content);

    // A missing path is no error for stat: it answers with mode 0. For pull it is an error, as the
    // last check shows.
    EXPECT_EQ(run_on_private_loop(client.stat(phone.serial(), "/data/local/tmp/none")).mode, 0u);
    const AdbError refused = adb_error_of(client.push(phone.serial(), "x", "/system/x"));
    EXPECT_EQ(refused.code(), make_error_code(Errc::failed));
    EXPECT_NE(refused.server_message().find("Read-only file system"), std::string::npos) << refused.what();
    const AdbError missing = adb_error_of(client.pull(phone.serial(), "/data/local/tmp/none"));
    EXPECT_NE(missing.server_message().find("No such file or directory"), std::string::npos)
        << missing.what();
}

TEST_F(AdbServerClientSim, TrackDevicesSeesThePhone) {
    const ServerClient client = client_of_environment();
    std::string state;
    // The callback returns true to go on watching and false to stop, so this ends with the first
    // list that shows the phone as "device". A list without the phone leaves the last state seen
    // in place.
    run_on_private_loop(client.track_devices([&](const std::vector<DeviceEntry>& devices) {
        for (const auto& device : devices)
            if (device.serial == phone.serial()) state = device.state;
        return state != "device";
    }));
    EXPECT_EQ(state, "device");
}

TEST_F(AdbServerClientSim, ForwardAndReverse) {
    const ServerClient client = client_of_environment();
    // Port 0 lets the server choose a free port, and the answer is the port it chose. The later
    // steps need it to name this listener.
    const std::string port = run_on_private_loop(client.forward(phone.serial(), "tcp:0", "tcp:7000"));
    ASSERT_FALSE(port.empty());
    const std::string local = "tcp:" + port;
    EXPECT_NE(run_on_private_loop(client.host_query("host:list-forward")).find(local + " tcp:7000"),
              std::string::npos);
    // The final true forbids rebinding, so the server refuses a local port that is in use, even
    // though the target differs (7001 and not 7000).
    const AdbError taken = adb_error_of(client.forward(phone.serial(), local, "tcp:7001", true));
    EXPECT_EQ(taken.server_message(), "cannot rebind existing socket");
    run_on_private_loop(client.kill_forward(phone.serial(), local));
    EXPECT_EQ(run_on_private_loop(client.host_query("host:list-forward")).find(local), std::string::npos);
    // Removing the same listener twice is an error the second time, which also confirms that the
    // first removal took effect.
    const AdbError gone = adb_error_of(client.kill_forward(phone.serial(), local));
    EXPECT_EQ(gone.server_message(), "listener '" + local + "' not found");

    // In the reverse direction the device listens and the host is the target, so the answer is the
    // device's port, 6100.
    const int host_port = test::free_loopback_port();
    EXPECT_EQ(run_on_private_loop(
                  client.reverse_forward(phone.serial(), "tcp:6100", "tcp:" + std::to_string(host_port))),
              "6100");
    run_on_private_loop(client.reverse_kill_forward(phone.serial(), "tcp:6100"));
    const AdbError reverse_gone = adb_error_of(client.reverse_kill_forward(phone.serial(), "tcp:6100"));
    EXPECT_EQ(reverse_gone.server_message(), "listener 'tcp:6100' not found");
}

TEST_F(AdbServerClientSim, RebootEndsOnceTheDeviceLeaves) {
    const ServerClient client = client_of_environment();
    // That this call returns is part of the test: it has to finish when the phone goes away,
    // without an error.
    run_on_private_loop(client.reboot(phone.serial()));
    bool asked = false;
    // Entries without a "service" key count as an empty string, so they are passed over. Nothing
    // follows the colon in "reboot:", which means no special target was asked for.
    for (const auto& command : phone.commands())
        asked = asked || command.value("service", "") == "reboot:";
    EXPECT_TRUE(asked) << phone.commands().dump();
}

class AdbServerClientSimWithoutShellV2 : public testing::Test {
  protected:
    void SetUp() override {
        if (!SimPhone::available()) GTEST_SKIP() << "no adb or python";
        ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";
    }
    // The feature list replaces the simulator's usual one and leaves out shell_v2, so the server
    // reports a device that has just the plain shell.
    SimPhone phone{{"--features", "cmd,stat_v2"}};
};

TEST_F(AdbServerClientSimWithoutShellV2, PlainShellIsTheWay) {
    const ServerClient client = client_of_environment();
    const auto features = run_on_private_loop(client.features(phone.serial()));
    EXPECT_FALSE(contains(features, "shell_v2"));
    EXPECT_TRUE(contains(features, "cmd"));
    // The same command and answer as on a phone with shell_v2: the plain shell does not depend on
    // that feature.
    EXPECT_EQ(run_on_private_loop(client.shell(phone.serial(), "echo hi; echo err >&2")), "hi\nerr\n");
}

}  // namespace
}  // namespace telvane::adb

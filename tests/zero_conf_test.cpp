#include "automation/zero_conf.hpp"

#include <avahi-common/error.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/constants.hpp"
#include "support/eventually.hpp"
#include "support/mdns_lab.hpp"
#include "support/net_namespace.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string AVAHI_DAEMON = "/usr/sbin/avahi-daemon";
const std::string DBUS_DAEMON = "/usr/bin/dbus-daemon";

// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so every test here uses one bus
// address, a socket path in a folder of this process; each test starts a bus there or not. Path
// sockets, unlike abstract ones, are reached from every network namespace.
const fs::path& bus_socket() {
    static test::TempDir folder;
    static const fs::path socket = [] {
        const fs::path path = folder / "system_bus_socket";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
        return path;
    }();
    return socket;
}

// Runs operations side by side on `loop`, as the shared loop would; throws the first failure, or
// when one has not ended within `bound`.
void run_together(boost::asio::io_context& loop, std::vector<boost::asio::awaitable<void>> ops,
                  std::chrono::seconds bound = 15s) {
    loop.restart();
    std::vector<std::future<void>> done;
    for (auto& op : ops)
        done.push_back(boost::asio::co_spawn(loop, std::move(op), boost::asio::use_future));
    loop.run_for(bound);
    for (auto& one : done) {
        if (one.wait_for(0s) != std::future_status::ready)
            throw std::runtime_error("an operation did not end");
        one.get();
    }
}

void run(boost::asio::io_context& loop, boost::asio::awaitable<void> op, std::chrono::seconds bound = 15s) {
    std::vector<boost::asio::awaitable<void>> ops;
    ops.push_back(std::move(op));
    run_together(loop, std::move(ops), bound);
}

// Two network namespaces joined by a veth pair: the publisher's, with a private system bus and an
// avahi-daemon limited to its end of the link, and the browser's. The code under test talks to
// that daemon from the host's namespace through the bus's path socket; the browser sees only
// what crosses the link.
class ZeroConfNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = test::net_namespace_unavailable()) GTEST_SKIP() << *reason;
        for (const auto& program : {AVAHI_DAEMON, DBUS_DAEMON, test::PYTHON})
            if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << program;
        if (test::run_program({test::PYTHON, "-c", "import zeroconf"}).status != 0)
            GTEST_SKIP() << "needs python3-zeroconf";
        bus_socket();
        publisher.emplace("zcpub");
        browser_side.emplace("zcbrw");
        const auto pair = test::free_ipv4_pair();
        const auto veth = publisher->add_veth({pair.outer}, {pair.inner}, &*browser_side);
        host_address = test::without_prefix(pair.inner);
        browser_address = test::without_prefix(pair.outer);
        test::write_text_file(folder / "bus.conf", test::bus_config(bus_socket()));
        test::write_text_file(folder / "avahi.conf", test::avahi_config(veth.inner, "tv-zeroconf"));
        test::write_text_file(folder / "browser.py", test::MDNS_BROWSER_SCRIPT);
    }

    void TearDown() override {
        // Programs end with their namespaces; the bus's socket file may outlive a killed bus.
        browser_side.reset();
        publisher.reset();
        fs::remove(bus_socket());
    }

    void start_bus() {
        fs::remove(bus_socket());
        publisher->spawn(
            {DBUS_DAEMON, "--config-file=" + (folder / "bus.conf").string(), "--nofork", "--nopidfile"},
            (folder / "bus.log").string());
        ASSERT_TRUE(test::eventually([] { return test::connectable(bus_socket()); }))
            << "the test bus did not start";
    }

    // The daemon gets a /run of its own (`ip netns exec` gives it a private mount namespace), so
    // its pid file and socket meet no other daemon's.
    void start_avahi() {
        const fs::path log = folder / ("avahi" + std::to_string(avahi_starts++) + ".log");
        avahi_pid = publisher->spawn(
            {"sh", "-c",
             "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec " + AVAHI_DAEMON +
                 " --no-drop-root --no-chroot --no-rlimits -f " + (folder / "avahi.conf").string()},
            log.string());
        ASSERT_TRUE(test::eventually(
            [&] { return test::read_text_file(log).find("Server startup complete") != std::string::npos; },
            test::WAIT_LIMIT))
            << "avahi-daemon did not start:\n"
            << test::read_text_file(log);
    }

    void stop_avahi() { publisher->stop(avahi_pid); }

    void start_browser(const std::vector<std::string>& rival = {}) {
        std::vector<std::string> argv{test::PYTHON, (folder / "browser.py").string(), browser_address,
                                      automation::ZERO_CONF_SERVICE_TYPE};
        argv.insert(argv.end(), rival.begin(), rival.end());
        browser_side->spawn(argv, (folder / "browser.log").string());
        ASSERT_TRUE(wait_for_event([](const json& e) { return e["event"] == "ready"; }))
            << test::read_text_file(folder / "browser.log");
    }

    std::vector<json> events() const {
        std::vector<json> result;
        for (const std::string& line : test::browser_event_lines(folder / "browser.log"))
            result.push_back(json::parse(line));
        return result;
    }

    std::optional<json> find_event(const std::function<bool(const json&)>& match) const {
        for (const auto& event : events())
            if (match(event)) return event;
        return std::nullopt;
    }

    std::optional<json> wait_for_event(const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds bound = test::WAIT_LIMIT) const {
        std::optional<json> found;
        test::eventually([&] { return (found = find_event(match)).has_value(); }, bound);
        return found;
    }

    static std::function<bool(const json&)> is(const std::string& kind, const std::string& name) {
        return [=](const json& e) { return e["event"] == kind && e["name"] == name; };
    }

    // The nth event of a kind for a name, waited for.
    std::optional<json> wait_for_nth(const std::string& kind, const std::string& name,
                                     std::size_t nth) const {
        std::optional<json> found;
        test::eventually([&] {
            std::size_t seen = 0;
            for (const auto& event : events())
                if (is(kind, name)(event) && ++seen == nth) found = event;
            return found.has_value();
        });
        return found;
    }

    static std::string instance(const std::string& serial) {
        return automation::ZERO_CONF_INSTANCE_PREFIX + serial + "." + automation::ZERO_CONF_SERVICE_TYPE;
    }

    test::TempDir folder;
    std::optional<test::NetNamespace> publisher;
    std::optional<test::NetNamespace> browser_side;
    std::string host_address;
    std::string browser_address;
    pid_t avahi_pid = -1;
    int avahi_starts = 0;
    boost::asio::io_context loop;
};

TEST_F(ZeroConfNetworkTest, AnnouncesTheRecordAndSaysGoodbyeOnStop) {
    start_bus();
    start_avahi();
    start_browser();
    automation::ZeroConf zero_conf("ABC123", host_address, 7000);
    run(loop, zero_conf.start());

    const auto added = wait_for_event(is("Added", instance("ABC123")));
    ASSERT_TRUE(added) << test::read_text_file(folder / "browser.log");
    EXPECT_EQ((*added)["type"], "_rfb._tcp.local.");
    EXPECT_EQ((*added)["server"], "ABC123.local.");
    EXPECT_EQ((*added)["addresses"], json::array({host_address}));
    EXPECT_EQ((*added)["port"], 7000);
    EXPECT_EQ((*added)["properties"], json::object());

    // Without a goodbye the browser would keep the instance for the record's lifetime (minutes).
    run(loop, zero_conf.stop());
    EXPECT_TRUE(wait_for_event(is("Removed", instance("ABC123"))));
}

TEST_F(ZeroConfNetworkTest, EachDeviceAnnouncesItsOwnInstance) {
    start_bus();
    start_avahi();
    start_browser();
    // The second host has no outward address and announces the loopback one; adb serials of
    // devices reached over TCP hold dots and a colon, and a backslash stays a backslash.
    struct Device {
        std::string serial;
        std::string address;
        int port;
    };
    const std::vector<Device> devices{{"emulator-5554", host_address, 7000},
                                      {"R58M12ABCDE", "127.0.0.1", 7001},
                                      {"192.168.7.20:5555", host_address, 7002},
                                      {"odd\\serial", host_address, 7003}};
    std::vector<std::unique_ptr<automation::ZeroConf>> services;
    std::vector<boost::asio::awaitable<void>> starts;
    for (const auto& device : devices) {
        services.push_back(
            std::make_unique<automation::ZeroConf>(device.serial, device.address, device.port));
        starts.push_back(services.back()->start());
    }
    run_together(loop, std::move(starts));
    for (const auto& device : devices) {
        SCOPED_TRACE(device.serial);
        const auto added = wait_for_event(is("Added", instance(device.serial)));
        ASSERT_TRUE(added) << test::read_text_file(folder / "browser.log");
        EXPECT_EQ((*added)["server"], device.serial + ".local.");
        EXPECT_EQ((*added)["addresses"], json::array({device.address}));
        EXPECT_EQ((*added)["port"], device.port);
    }

    run(loop, services.front()->stop());
    EXPECT_TRUE(wait_for_event(is("Removed", instance(devices.front().serial))));
    for (std::size_t i = 1; i < devices.size(); ++i) {
        EXPECT_FALSE(find_event(is("Removed", instance(devices[i].serial)))) << devices[i].serial;
        run(loop, services[i]->stop());
    }
}

TEST_F(ZeroConfNetworkTest, InvalidNamesAreNeitherAnnouncedNorFatal) {
    start_bus();
    start_avahi();
    start_browser();
    const std::vector<std::string> serials{
        "",                          // host ".local."
        "a..b",                      // empty host label
        ".lead",                     // empty first host label
        "trail.",                    // empty label before "local"
        std::string(64, 'x'),        // host label over 63 bytes
        std::string(56, 'y'),        // instance label "Telvane:yyy..." over 63 bytes
        "bad\xff",                   // not UTF-8
        std::string("nul\0in", 6)};  // would be cut short at the NUL
    for (const auto& serial : serials) {
        SCOPED_TRACE(serial);
        automation::ZeroConf zero_conf(serial, host_address, 7000);
        EXPECT_NO_THROW(run(loop, zero_conf.start()));
        EXPECT_NO_THROW(run(loop, zero_conf.stop()));

        // Underneath, the responder refuses the record at once rather than letting it time out.
        net::MdnsResponder responder;
        const net::ServiceInfo info{automation::ZERO_CONF_SERVICE_TYPE, instance(serial),
                                    serial + automation::ZERO_CONF_HOST_DOMAIN,
                                    boost::asio::ip::make_address_v4(host_address), 7000};
        try {
            run(loop, responder.register_service(info, 10s));
            ADD_FAILURE() << "registered";
        } catch (const net::MdnsError& error) {
            EXPECT_NE(error.code, AVAHI_ERR_TIMEOUT) << error.what();
        }
    }
    // Stopping a service that never started closes it quietly too.
    {
        automation::ZeroConf never_started("NEVER", host_address, 7000);
        EXPECT_NO_THROW(run(loop, never_started.stop()));
    }

    // The daemon is still serving: a valid device announced afterwards is seen, and nothing else.
    automation::ZeroConf valid("VALID1", host_address, 7001);
    run(loop, valid.start());
    ASSERT_TRUE(wait_for_event(is("Added", instance("VALID1"))));
    for (const auto& event : events())
        if (event["event"] != "ready") {
            EXPECT_EQ(event["name"], instance("VALID1")) << event.dump();
        }
    run(loop, valid.stop());
}

TEST_F(ZeroConfNetworkTest, NameConflictLeavesTheOtherOwnerAlone) {
    start_bus();
    start_avahi();
    const std::string name = instance("DUP1");
    start_browser({name, "rival.local.", "1234"});
    const auto rival = wait_for_event(is("Added", name));
    ASSERT_TRUE(rival);
    ASSERT_EQ((*rival)["port"], 1234);

    // The responder reports the conflict; the service keeps it to itself.
    {
        net::MdnsResponder responder;
        const net::ServiceInfo info{automation::ZERO_CONF_SERVICE_TYPE, name, "DUP1.local.",
                                    boost::asio::ip::make_address_v4(host_address), 7000};
        try {
            run(loop, responder.register_service(info, 10s));
            ADD_FAILURE() << "registered over the rival";
        } catch (const net::MdnsError& error) {
            EXPECT_EQ(error.code, AVAHI_ERR_COLLISION) << error.what();
        }
    }
    automation::ZeroConf zero_conf("DUP1", host_address, 7000);
    EXPECT_NO_THROW(run(loop, zero_conf.start()));
    EXPECT_NO_THROW(run(loop, zero_conf.stop()));
    // A goodbye for a name we never held would make browsers drop the rival's instance.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(find_event(is("Removed", name)));
    for (const auto& event : events())
        if (event.contains("port")) {
            EXPECT_EQ(event["port"], 1234) << event.dump();
        }
}

TEST_F(ZeroConfNetworkTest, DaemonThatComesLaterAnnouncesTheDevice) {
    start_bus();
    start_browser();
    automation::ZeroConf zero_conf("LATE1", host_address, 7000);
    // No daemon yet: start ends at once without announcing anything.
    run(loop, zero_conf.start(), 5s);
    EXPECT_FALSE(find_event(is("Added", instance("LATE1"))));

    start_avahi();
    EXPECT_TRUE(wait_for_nth("Added", instance("LATE1"), 1));

    // A restarted daemon withdraws everything as it goes and gets the record back.
    stop_avahi();
    EXPECT_TRUE(wait_for_nth("Removed", instance("LATE1"), 1));
    start_avahi();
    EXPECT_TRUE(wait_for_nth("Added", instance("LATE1"), 2));

    run(loop, zero_conf.stop());
    EXPECT_TRUE(wait_for_nth("Removed", instance("LATE1"), 2));
}

// Without a system bus at all (a host with neither dbus nor avahi-daemon): nothing fails.
TEST(ZeroConfTest, WithoutBusStartAndStopEndQuietly) {
    ASSERT_FALSE(fs::exists(bus_socket()));
    boost::asio::io_context loop;
    automation::ZeroConf zero_conf("ABC123", "127.0.0.1", 7000);
    EXPECT_NO_THROW(run(loop, zero_conf.start(), 5s));
    EXPECT_NO_THROW(run(loop, zero_conf.stop(), 5s));
    automation::ZeroConf never_started("ABC124", "127.0.0.1", 7001);
    EXPECT_NO_THROW(run(loop, never_started.stop(), 5s));
    // The host address is always a dotted IPv4 address; anything else is refused at once.
    EXPECT_ANY_THROW(automation::ZeroConf("ABC125", "not an address", 7000));
}

}  // namespace
}  // namespace telvane

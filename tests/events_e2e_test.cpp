// The event stream end to end: a plain HTTP client reads GET /events of the real gateway program
// while simulated phones are plugged in, started, changed and unplugged through the real adb.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "automation/constants.hpp"
#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Event {
    std::string id;
    std::string name;
    Json data;
};

struct ClientOptions {
    std::optional<std::string> last_event_id;
    std::string origin;      // none when empty
    std::string host;        // 127.0.0.1:<port> when empty
    int receive_buffer = 0;  // SO_RCVBUF when not 0 (a client that never reads fills it)
};

ClientOptions with_last_event_id(std::string id) {
    ClientOptions options;
    options.last_event_id = std::move(id);
    return options;
}
ClientOptions with_origin(std::string origin) {
    ClientOptions options;
    options.origin = std::move(origin);
    return options;
}
ClientOptions with_host(std::string host) {
    ClientOptions options;
    options.host = std::move(host);
    return options;
}
ClientOptions not_reading() {
    ClientOptions options;
    options.receive_buffer = 4096;
    return options;
}

// One subscriber over a plain socket: the request, the answer's status and header, then events
// parsed as the text/event-stream format says, comments kept apart.
class EventClient {
  public:
    // The status of the answer; -1 when none came within the time.
    int open(int port) { return open(port, ClientOptions()); }
    int open(int port, const ClientOptions& options) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (options.receive_buffer)
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(int));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        std::string request = "GET /events HTTP/1.1\r\nHost: " +
                              (options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host) +
                              "\r\nAccept: text/event-stream\r\n";
        if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
        if (options.last_event_id) request += "Last-Event-ID: " + *options.last_event_id + "\r\n";
        request += "\r\n";
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return -1;
        if (options.receive_buffer) return 0;  // the caller does not read
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (_buffer.find("\r\n\r\n") == std::string::npos) {
            if (!fill(deadline)) return -1;
        }
        const auto end = _buffer.find("\r\n\r\n");
        _header = _buffer.substr(0, end);
        _buffer.erase(0, end + 4);
        if (_header.size() < 12) return -1;
        return std::stoi(_header.substr(9, 3));
    }

    ~EventClient() {
        if (_fd >= 0) ::close(_fd);
    }

    const std::string& header() const { return _header; }
    const std::vector<std::string>& comments() const { return _comments; }

    // The next event; none when the stream ends or `timeout` passes first.
    std::optional<Event> next(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto end = _buffer.find("\n\n");
            if (end != std::string::npos) {
                const std::string block = _buffer.substr(0, end + 1);
                _buffer.erase(0, end + 2);
                Event event;
                std::string data;
                std::size_t at = 0;
                while (at < block.size()) {
                    const auto line_end = block.find('\n', at);
                    const std::string line = block.substr(at, line_end - at);
                    at = line_end + 1;
                    if (line.starts_with(":")) _comments.push_back(line);
                    if (line.starts_with("id: ")) event.id = line.substr(4);
                    if (line.starts_with("event: ")) event.name = line.substr(7);
                    if (line.starts_with("data: ")) data += line.substr(6);
                }
                if (event.name.empty()) continue;  // a comment or the retry field
                event.data = Json::parse(data);
                return event;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Events until one satisfies `last` (included); all of them, in order. Fails the test when the
    // stream ends or the time passes first.
    std::vector<Event> until(const std::function<bool(const Event&)>& last,
                             std::chrono::milliseconds timeout = 60s) {
        std::vector<Event> events;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto event = next(std::max(left, 1ms));
            if (!event) {
                ADD_FAILURE() << "the awaited event did not come; " << events.size() << " came";
                return events;
            }
            events.push_back(*event);
            if (last(events.back())) return events;
        }
    }

    // True when the gateway ends the stream (end of file or reset) within `timeout`; what came is read.
    bool ends_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return _ended;
    }

  private:
    // Reads what there is; false at the end of the stream or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wanted{_fd, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
            if (ready <= 0) continue;
            char bytes[16384];
            const ssize_t got = ::recv(_fd, bytes, sizeof bytes, 0);
            if (got <= 0) {
                _ended = true;
                return false;
            }
            _buffer.append(bytes, static_cast<std::size_t>(got));
            return true;
        }
    }

    int _fd = -1;
    std::string _buffer;
    std::string _header;
    std::vector<std::string> _comments;
    bool _ended = false;
};

bool is(const Event& event, const std::string& name, const std::string& serial) {
    return event.name == name && event.data.value("serial", "") == serial;
}

class EventsTest : public test::GatewayLabTest {
  protected:
    // A figure of the gateway's /metrics page (the first sample of the name with these labels).
    double metric(const std::string& sample) const {
        const std::string page = gateway("GET", "/metrics").body;
        const auto at = page.find("\n" + sample + " ");
        if (at == std::string::npos) return -1;
        return std::stod(page.substr(at + sample.size() + 2));
    }

    long gateway_rss_kib() {
        std::ifstream status("/proc/" + std::to_string(gateway_program().pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }
};

// Plug, start, a failing start, a settings change and an unplug, as one subscriber sees them.
TEST_F(EventsTest, ChangesArriveInOrderWithTheirData) {
    EventClient client;
    ASSERT_EQ(client.open(port()), 200);
    EXPECT_NE(client.header().find("Content-Type: text/event-stream"), std::string::npos) << client.header();

    const std::string good = add_phones(1).front();
    const std::string bad =
        add_phones(1, {{"install_failure", "INSTALL_FAILED_INSUFFICIENT_STORAGE"}}).front();
    ASSERT_TRUE(initialised(good)) << gateway_log();
    ASSERT_TRUE(initialised(bad)) << gateway_log();
    give_own_ports(good);
    give_own_ports(bad);
    post_action(good, "start");
    post_action(bad, "start");
    ASSERT_TRUE(reaches(good, "on")) << consumer_log(good);
    EXPECT_FALSE(reaches(bad, "on"));
    ASSERT_EQ(status(bad), "error");

    const http::HttpResponse updated =
        gateway("POST", "/devices/" + good,
                Json{{"vnc_password", "s3cret-pw"}, {"device_nickname", "bench-7"}}.dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
    const Json log_before_unplug = Json::parse(gateway("GET", "/devices/" + good + "/log").body);
    simulator("POST", "/devices/" + good + "/unplug");

    const auto events = client.until([&](const Event& e) { return is(e, "device_removed", good); }, 120s);

    // The ids rise one by one: nothing was lost on the way.
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
        EXPECT_EQ(number(events[i].id), number(events[i - 1].id) + 1) << events[i].id;
    }

    // The good phone: added, starting, on, its settings (after the two updates), removed, in order.
    std::vector<std::string> good_steps;
    for (const Event& event : events) {
        if (event.data.value("serial", "") != good) continue;
        if (event.name == "automation_status") {
            good_steps.push_back("status " + event.data["status"].get<std::string>());
        } else if (event.name == "settings_changed" &&
                   event.data["settings"]["device_nickname"] == "bench-7") {
            if (good_steps.empty() || good_steps.back() != "settings") good_steps.push_back("settings");
            EXPECT_EQ(event.data["settings"]["vnc_password"], "********");
            EXPECT_FALSE(event.data["settings"].contains("automation_status"));
        } else if (event.name == "device_added" || event.name == "device_removed") {
            good_steps.push_back(event.name);
        }
    }
    EXPECT_EQ(good_steps, (std::vector<std::string>{"device_added", "status starting", "status on",
                                                    "settings", "device_removed"}));

    // The failing phone: starting, then error with the failure's message and step.
    std::vector<Json> bad_statuses;
    for (const Event& event : events) {
        if (is(event, "automation_status", bad)) bad_statuses.push_back(event.data);
    }
    // The error carries what the phone's package manager said; other statuses carry no cause.
    ASSERT_EQ(bad_statuses.size(), 2u);
    EXPECT_EQ(bad_statuses[0]["status"], "starting");
    EXPECT_TRUE(bad_statuses[0]["cause"].is_null()) << bad_statuses[0];
    EXPECT_EQ(bad_statuses[1]["status"], "error");
    EXPECT_NE(bad_statuses[1]["message"].get<std::string>().find(bad), std::string::npos) << bad_statuses[1];
    EXPECT_EQ(bad_statuses[1]["step"], "check android vnc server") << bad_statuses[1];
    EXPECT_EQ(bad_statuses[1]["cause"], "INSTALL_FAILED_INSUFFICIENT_STORAGE") << bad_statuses[1];
    for (const Event& event : events) {
        if (is(event, "automation_status", good)) {
            EXPECT_TRUE(event.data["cause"].is_null()) << event.data;
        }
    }
    // The consumer log says it too, on the line after the failure's own text.
    const Json bad_log = Json::parse(gateway("GET", "/devices/" + bad + "/log").body);
    const auto failed =
        std::find(bad_log.begin(), bad_log.end(), "Failed to start automation on device " + bad);
    ASSERT_NE(failed, bad_log.end()) << bad_log;
    ASSERT_NE(failed + 1, bad_log.end()) << bad_log;
    EXPECT_EQ(*(failed + 1), "Cause: INSTALL_FAILED_INSUFFICIENT_STORAGE") << bad_log;
    EXPECT_NE(gateway_log().find("(ERROR) - Cause: INSTALL_FAILED_INSUFFICIENT_STORAGE"), std::string::npos);

    // The consumer log lines come as they are appended: those of the good phone are its log.
    std::vector<std::string> lines;
    for (const Event& event : events) {
        if (is(event, "consumer_log", good)) lines.push_back(event.data["line"]);
    }
    ASSERT_GE(lines.size(), log_before_unplug.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + log_before_unplug.size()),
              log_before_unplug.get<std::vector<std::string>>());

    // The password never went out in clear, in any event.
    for (const Event& event : events)
        EXPECT_EQ(event.data.dump().find("s3cret-pw"), std::string::npos) << event.name << " " << event.data;
}

// A gateway whose VNC server app is missing from its folder.
class MissingAppEventsTest : public EventsTest {
  protected:
    void before_gateway_start() override {
        std::filesystem::remove(root() / "Resources/ZentrieVncServer/app/build/outputs/apk/debug" /
                                automation::ZENTRIE_VNC_SERVER_APK_NAME);
    }
};

TEST_F(MissingAppEventsTest, AStartWithoutTheAppSaysWhichFileIsMissing) {
    EventClient client;
    ASSERT_EQ(client.open(port()), 200);
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    give_own_ports(serial);
    post_action(serial, "start");
    const auto events = client.until(
        [&](const Event& e) { return is(e, "automation_status", serial) && e.data["status"] == "error"; },
        60s);
    ASSERT_FALSE(events.empty());
    const Json& error = events.back().data;
    ASSERT_EQ(error["status"], "error") << error;
    // The path as the gateway names it, ending in the app's folder and file.
    const std::string cause = error["cause"].is_string() ? error["cause"].get<std::string>() : "";
    EXPECT_TRUE(cause.starts_with("cannot stat '/")) << error;
    EXPECT_TRUE(cause.ends_with("/apk/debug/app-debug.apk': No such file or directory")) << error;
    EXPECT_NE(consumer_log(serial).find("\"Cause: " + cause + "\""), std::string::npos)
        << consumer_log(serial);
}

TEST_F(EventsTest, AReconnectionWithLastEventIdGetsExactlyTheMissedEvents) {
    EventClient witness;  // reads everything
    ASSERT_EQ(witness.open(port()), 200);
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();

    std::optional<EventClient> leaver(std::in_place);
    ASSERT_EQ(leaver->open(port()), 200);
    ASSERT_EQ(gateway("POST", "/devices/" + serial, Json{{"device_nickname", "before"}}.dump()).status, 200);
    const auto seen = leaver->until([&](const Event& e) {
        return is(e, "settings_changed", serial) && e.data["settings"]["device_nickname"] == "before";
    });
    leaver.reset();  // gone while more happens

    ASSERT_EQ(gateway("POST", "/devices/" + serial,
                      Json{{"device_nickname", "during"}, {"sharing", "never_share"}}.dump())
                  .status,
              200);
    post_action(serial, "clear");
    const auto all = witness.until([&](const Event& e) { return is(e, "consumer_log_cleared", serial); });
    const auto at =
        std::find_if(all.begin(), all.end(), [&](const Event& e) { return e.id == seen.back().id; });
    ASSERT_NE(at, all.end());
    const std::vector<Event> missed(at + 1, all.end());
    ASSERT_FALSE(missed.empty());

    EventClient back;
    ASSERT_EQ(back.open(port(), with_last_event_id(seen.back().id)), 200);
    const auto replayed = back.until([&](const Event& e) { return e.id == missed.back().id; });
    ASSERT_EQ(replayed.size(), missed.size());
    for (std::size_t i = 0; i < missed.size(); ++i) {
        EXPECT_EQ(replayed[i].id, missed[i].id);
        EXPECT_EQ(replayed[i].name, missed[i].name);
        EXPECT_EQ(replayed[i].data, missed[i].data);
    }

    // An id the gateway does not hold (another run's): a reset to reload, carrying the latest id.
    EventClient stranger;
    ASSERT_EQ(stranger.open(port(), with_last_event_id("0-5")), 200);
    const auto reset = stranger.next();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->name, "reset");
    EXPECT_EQ(reset->id, missed.back().id);
}

TEST_F(EventsTest, AClientThatNeverReadsIsDroppedAndTheGatewayStaysSmall) {
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    EventClient reader;
    ASSERT_EQ(reader.open(port()), 200);
    EventClient stalled;
    ASSERT_EQ(stalled.open(port(), not_reading()), 0);
    ASSERT_TRUE(test::eventually([&] { return metric("telvane_event_subscribers") == 2; }));
    const long rss_before = gateway_rss_kib();

    // The reader reads all along, on a thread of its own.
    auto read_all = std::async(std::launch::async, [&] {
        return reader.until(
            [&](const Event& e) {
                return is(e, "settings_changed", serial) &&
                       e.data["settings"]["device_nickname"].get<std::string>().starts_with("59n");
            },
            120s);
    });
    // Each update sends a new nickname in a settings event, and 32 unknown keys with values of
    // 4,000 bytes, each answered in a consumer-log line of its own: 128 KiB of events per update,
    // far more than the socket buffers and the stalled subscriber's queue hold.
    for (int i = 0; i < 60; ++i) {
        Json update{{"device_nickname", std::to_string(i) + std::string(200, 'n')}};
        for (int k = 0; k < 32; ++k)
            update["note" + std::to_string(k)] = std::string(4000, 'v');
        ASSERT_EQ(gateway("POST", "/devices/" + serial, update.dump()).status, 200);
    }
    // The reader kept up and got every update; the stalled client alone was dropped.
    EXPECT_FALSE(read_all.get().empty());
    EXPECT_TRUE(test::eventually([&] { return metric("telvane_event_subscribers") == 1; }, 30s));
    EXPECT_EQ(metric("telvane_event_subscribers_dropped_total"), 1);
    // The stalled client finds its stream ended once it reads.
    EXPECT_TRUE(stalled.ends_within(30s));
    const long rss_after = gateway_rss_kib();
    // 60 updates made some 8 MiB of events; the stalled queue held at most 512 KiB of them and the
    // ring 4 MiB. Growth beyond 32 MiB would mean the events piled up somewhere. AddressSanitizer
    // keeps freed memory resident (its quarantine holds up to 256 MiB) and ThreadSanitizer adds
    // shadow memory for all that was touched, so there the figure says nothing about what is
    // still held, and only the drop above is checked.
    const bool own_allocator = test::SANITIZERS.find("address") == std::string_view::npos &&
                               test::SANITIZERS.find("thread") == std::string_view::npos;
    if (own_allocator) {
        EXPECT_LT(rss_after - rss_before, 32 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
    }
}

TEST_F(EventsTest, TheSixtyFifthSubscriberIsRefusedAndTheGuardApplies) {
    std::vector<std::unique_ptr<EventClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<EventClient>());
        ASSERT_EQ(clients.back()->open(port()), 200) << i;
    }
    EventClient extra;
    EXPECT_EQ(extra.open(port()), 503);
    EXPECT_NE(extra.header().find("Retry-After:"), std::string::npos) << extra.header();

    clients.pop_back();  // one leaves: its place is free again once the gateway has seen it go
    ASSERT_TRUE(test::eventually([&] { return metric("telvane_event_subscribers") == 63; }));
    EventClient next;
    EXPECT_EQ(next.open(port()), 200);
    clients.clear();
    // The places of the 63 that left are free once the gateway has seen them go.
    ASSERT_TRUE(test::eventually([&] { return metric("telvane_event_subscribers") <= 1; }));

    // The Host and Origin checks of every route.
    struct Case {
        const char* what;
        ClientOptions options;
        int status;
        const char* header;  // expected in the answer when not empty
    };
    const std::string own = "http://127.0.0.1:" + std::to_string(port());
    const Case cases[] = {
        {"a foreign Host", with_host("rebound.example:" + std::to_string(port())), 421, ""},
        {"a foreign Origin", with_origin("http://evil.example"), 403, ""},
        {"the gateway's own Origin", with_origin(own), 200, "Access-Control-Allow-Origin: "},
        // Two Origin headers: the own one first, then a foreign one.
        {"two Origin headers", with_origin(own + "\r\nOrigin: http://evil.example"), 403, ""},
    };
    for (const Case& each : cases) {
        EventClient client;
        EXPECT_EQ(client.open(port(), each.options), each.status) << each.what;
        if (*each.header) {
            EXPECT_NE(client.header().find(std::string(each.header) + own), std::string::npos) << each.what;
        }
    }
}

TEST_F(EventsTest, TheGatewaysStopEndsEveryStream) {
    std::vector<std::unique_ptr<EventClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<EventClient>());
        ASSERT_EQ(clients.back()->open(port()), 200);
    }
    // Nothing happens: a comment line keeps the stream alive every 15 s.
    EXPECT_FALSE(clients.front()->next(20s));
    EXPECT_NE(
        std::find(clients.front()->comments().begin(), clients.front()->comments().end(), ": keep-alive"),
        clients.front()->comments().end());

    gateway_program().signal(SIGTERM);
    for (auto& client : clients) {
        client->until([](const Event& e) { return e.name == "gateway_stopping"; });
        EXPECT_TRUE(client->ends_within(30s));
    }
    EXPECT_TRUE(gateway_program().wait_for_exit(30s));
}

}  // namespace
}  // namespace telvane

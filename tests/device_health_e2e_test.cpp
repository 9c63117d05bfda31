// A phone's health end to end: the real gateway program reads simulated phones through the real
// adb, answers GET /devices/<serial>/health, publishes changes on /events and exports the battery
// gauges on /metrics; a hostile page, a foreign Host and a slow phone change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// One request with the given headers and time limit.
http::HttpResponse request(const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::chrono::milliseconds timeout = 10s) {
    http::HttpRequestSpec spec;
    spec.url = url;
    spec.headers = std::move(headers);
    spec.timeout = timeout;
    spec.follow_redirects = false;
    return http::http_request(spec);
}

std::optional<std::string> header(const http::HttpResponse& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

// GET /events over a plain socket: the data of each event of one name, as it arrives.
class EventReader {
  public:
    explicit EventReader(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string text = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nAccept: text/event-stream\r\n\r\n";
        ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    ~EventReader() {
        if (_fd >= 0) ::close(_fd);
    }

    // The data of the next event named `name` that `wanted` accepts; none when the time passes.
    std::optional<Json> next(const std::string& name, const std::function<bool(const Json&)>& wanted,
                             std::chrono::milliseconds timeout = test::WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string mark = "\nevent: " + name + "\ndata: ";
        for (;;) {
            for (auto at = _buffer.find(mark); at != std::string::npos; at = _buffer.find(mark)) {
                const auto start = at + mark.size();
                const auto end = _buffer.find('\n', start);
                if (end == std::string::npos) break;
                const Json data = Json::parse(_buffer.substr(start, end - start));
                _buffer.erase(0, end);
                if (wanted(data)) return data;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd poll_fd{_fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[8192];
            const ssize_t got = ::recv(_fd, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int _fd = -1;
    std::string _buffer;
};

class DeviceHealthTest : public test::GatewayLabTest {
  protected:
    Json health(const std::string& serial) {
        const http::HttpResponse answer = gateway("GET", "/devices/" + serial + "/health");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return Json::parse(answer.body);
    }

    // The health commands the phone received, oldest first: their times (seconds).
    std::vector<double> health_commands(const std::string& serial) const {
        std::vector<double> times;
        const Json answer = simulator("GET", "/devices/" + serial + "/commands");
        for (const Json& command : answer["commands"]) {
            if (command.value("service", "").find("@@health:") != std::string::npos)
                times.push_back(command["time"].get<double>());
        }
        return times;
    }
};

TEST_F(DeviceHealthTest, AnswersThePhonesReadingAndPublishesAChange) {
    const auto serials = add_phones(1);
    const std::string serial = serials.front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    EventReader events(port());
    simulator("POST", "/devices/" + serial + "/battery",
              {{"level", 64}, {"usb", false}, {"temperature", -35}});
    simulator("POST", "/devices/" + serial + "/storage", {{"data_free_kb", 2048}});
    simulator("POST", "/devices/" + serial + "/wifi", {{"on", true}});
    simulator("POST", "/devices/" + serial + "/screen", {{"on", false}});

    const Json reading = health(serial);
    EXPECT_EQ(reading["battery"], (Json{{"level", 64}, {"charging", false}, {"temperature_c", -3.5}}))
        << reading;
    EXPECT_EQ(reading["wifi"]["enabled"], true) << reading;
    EXPECT_TRUE(reading["wifi"]["address"].is_string()) << reading;
    EXPECT_EQ(reading["storage"]["data_free_bytes"], 2048 * 1024) << reading;
    EXPECT_GE(reading["uptime_s"].get<double>(), 0) << reading;
    EXPECT_EQ(reading["screen_on"], false) << reading;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(reading["read_at"].get<double>(), now, 60) << reading;

    // The change reaches the event stream with the serial and the same object.
    simulator("POST", "/devices/" + serial + "/battery", {{"level", 42}, {"ac", true}});
    simulator("POST", "/devices/" + serial + "/wifi", {{"on", false}});
    const Json changed = health(serial);
    EXPECT_EQ(changed["battery"]["level"], 42);
    EXPECT_EQ(changed["battery"]["charging"], true);
    EXPECT_EQ(changed["wifi"], (Json{{"enabled", false}, {"address", nullptr}})) << changed;
    const auto event = events.next("device_health", [&](const Json& data) {
        return data["serial"] == serial && data["battery"]["level"] == 42;
    });
    ASSERT_TRUE(event) << gateway_log();
    EXPECT_EQ((*event)["wifi"], changed["wifi"]);
    EXPECT_TRUE((*event)["read_at"].is_number());
}

TEST_F(DeviceHealthTest, GaugesFollowTheRegistry) {
    const auto serials = add_phones(2);
    for (const auto& serial : serials)
        ASSERT_TRUE(initialised(serial)) << gateway_log();
    simulator("POST", "/devices/" + serials[0] + "/battery", {{"level", 77}, {"temperature", 312}});
    health(serials[0]);
    health(serials[1]);
    const std::string page = gateway("GET", "/metrics").body;
    EXPECT_NE(page.find("telvane_device_battery_level{serial=\"" + serials[0] + "\"} 77\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("telvane_device_battery_temperature_celsius{serial=\"" + serials[0] + "\"} 31.2\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("telvane_device_battery_level{serial=\"" + serials[1] + "\"} 100\n"),
              std::string::npos)
        << page;

    // Removed: its series go at once, the other phone's stay.
    post_action(serials[0], "remove");
    const std::string after = gateway("GET", "/metrics").body;
    EXPECT_EQ(after.find(serials[0]), std::string::npos) << after;
    EXPECT_NE(after.find("telvane_device_battery_level{serial=\"" + serials[1] + "\"}"), std::string::npos);
    EXPECT_EQ(gateway("GET", "/devices/" + serials[0] + "/health").status, 404);
}

TEST_F(DeviceHealthTest, RefusesWhatTheOtherRoutesRefuse) {
    const auto serials = add_phones(1);
    ASSERT_TRUE(initialised(serials.front())) << gateway_log();
    const std::string url = gateway_url("/devices/" + serials.front() + "/health");
    const std::string own = "http://127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(gateway("GET", "/devices/no-such-phone/health").status, 404);
    EXPECT_EQ(request(url, {{"Host", "rebound.example:" + std::to_string(port())}}).status, 421);
    // A hostile page: answered, but without the headers that would let its browser read it.
    const auto hostile = request(url, {{"Origin", "http://evil.example"}});
    EXPECT_FALSE(header(hostile, "Access-Control-Allow-Origin")) << hostile.body;
    const auto own_page = request(url, {{"Origin", own}});
    EXPECT_EQ(own_page.status, 200);
    EXPECT_EQ(header(own_page, "Access-Control-Allow-Origin"), own);
}

// A phone that never answers: requests that come while a reading is in flight wait for that
// reading instead of starting more, every one is answered within the reading's bound, and the
// phone is never sent a second reading before the first has timed out.
TEST_F(DeviceHealthTest, ASlowPhoneIsReadOnceAtATime) {
    const auto serials = add_phones(1);
    const std::string serial = serials.front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    // A fast reading first, so that every reading after the knob is a slow one.
    health(serial);
    const std::size_t before = health_commands(serial).size();
    simulator("POST", "/devices/" + serial + "/knobs", {{"delay_on", {{"@@health:", 60}}}});
    const std::string url = gateway_url("/devices/" + serial + "/health");
    std::vector<std::future<http::HttpResponse>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [url] { return request(url, {}, 60s); }));
    for (auto& answer : answers) {
        const http::HttpResponse got = answer.get();
        EXPECT_EQ(got.status, 200) << got.body;
        if (got.status == 200) {
            EXPECT_TRUE(Json::parse(got.body)["battery"]["level"].is_null()) << got.body;
        }
    }
    auto times = health_commands(serial);
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(times.empty());
    // Each reading lasts its 10 s bound on this phone; two opened closer than that overlapped.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 5.0) << "readings " << i - 1 << " and " << i << " overlapped";
    // One reading in flight at a time, whatever the number of requests: not one per request.
    EXPECT_LT(times.size(), answers.size());
}

}  // namespace
}  // namespace telvane

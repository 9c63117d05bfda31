// The phone's log, live, end to end: plain HTTP clients read GET /devices/<serial>/logcat of the
// real gateway program while a simulated phone writes its log, through the real adb server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Event {
    std::string name;
    Json data;
};

struct ClientOptions {
    std::string origin;      // none when empty
    std::string host;        // 127.0.0.1:<port> when empty
    int receive_buffer = 0;  // SO_RCVBUF when not 0, and the answer is not awaited
};

// One viewer over a plain socket: the request, the answer's status and header, then the
// text/event-stream format's events.
class LogClient {
  public:
    // The status of the answer; -1 when none came in time; 0 when the caller reads later.
    int open(int port, const std::string& target, const ClientOptions& options = {}) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (options.receive_buffer)
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(int));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: " +
                              (options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host) +
                              "\r\nAccept: text/event-stream\r\n";
        if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
        request += "\r\n";
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return -1;
        if (options.receive_buffer) return 0;
        return read_status();
    }

    int read_status() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (_buffer.find("\r\n\r\n") == std::string::npos) {
            if (!fill(deadline)) return -1;
        }
        const auto end = _buffer.find("\r\n\r\n");
        _header = _buffer.substr(0, end);
        _buffer.erase(0, end + 4);
        if (_header.size() < 12) return -1;
        return std::stoi(_header.substr(9, 3));
    }

    ~LogClient() { close(); }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

    const std::string& header() const { return _header; }
    const std::string& rest() const { return _buffer; }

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

    // The messages of the line events up to the one whose message is `last` (left out); fails
    // the test when the stream ends or the time passes first. `missed` events are counted.
    std::vector<std::string> messages_until(const std::string& last,
                                            std::chrono::milliseconds timeout = 60s) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto event = next(std::max(left, 1ms));
            if (!event) {
                ADD_FAILURE() << "'" << last << "' did not come; " << out.size() << " lines came";
                return out;
            }
            if (event->name == "missed") {
                missed += event->data["count"].get<std::size_t>();
                continue;
            }
            last_line = event->data;
            const std::string message = event->data["message"];
            if (message == last) return out;
            out.push_back(message);
        }
    }

    bool ends_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
            if (_buffer.size() > (1 << 20)) _buffer.clear();
        }
        return _ended;
    }

    std::size_t missed = 0;
    Json last_line;

  private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wanted{_fd, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
            if (ready <= 0) continue;
            char bytes[65536];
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
    bool _ended = false;
};

class LogcatTest : public test::GatewayLabTest {
  protected:
    std::string phone(const Json& knobs = Json::object()) {
        const std::string serial = add_phones(1, knobs).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        return serial;
    }
    std::string target(const std::string& serial, const std::string& query = {}) const {
        return "/devices/" + serial + "/logcat" + (query.empty() ? "" : "?" + query);
    }
    // What the simulated phone says of its log: live readers, sessions started.
    Json phone_log(const std::string& serial) const {
        return simulator("GET", "/devices/" + serial)["logcat"];
    }
    void write(const std::string& serial, const std::string& level, const std::string& tag,
               const std::string& message, int pid = 1000) const {
        simulator("POST", "/devices/" + serial + "/logcat",
                  {{"level", level}, {"tag", tag}, {"message", message}, {"pid", pid}});
    }
    // Opens a viewer and waits until the phone's stream is open (a line written now reaches it).
    void open_and_wait(LogClient& client, const std::string& serial, const std::string& query = {}) {
        ASSERT_EQ(client.open(port(), target(serial, query)), 200) << client.header() << client.rest();
        ASSERT_TRUE(test::eventually([&] { return phone_log(serial)["readers"] == 1; }));
    }
    long gateway_rss_kib() {
        std::ifstream status("/proc/" + std::to_string(gateway_program().pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }
};

// Lines of every level, read through one filter each; all the viewers share one stream.
TEST_F(LogcatTest, LinesArriveParsedAndEachFilterTakesItsOwn) {
    const std::string serial = phone();
    struct Case {
        std::string query;
        std::vector<std::string> expected;
        std::string fence_tag = "Fence";
        std::string fence_grep;
    };
    const std::vector<Case> cases = {
        {"", {"skipped frames", "dns query", "Start proc 42", "low memory", "FATAL EXCEPTION", "abort"}},
        {"level=W", {"low memory", "FATAL EXCEPTION", "abort"}},
        {"level=e", {"FATAL EXCEPTION", "abort"}},
        {"tag=Zygote", {"low memory"}, "Zygote"},
        {"tag=Zygote&level=E", {}, "Zygote"},
        {"grep=proc", {"Start proc 42"}, "Fence", "proc"},
        {"grep=Runtime", {"FATAL EXCEPTION"}, "Runtime"},
        {"grep=a%20b", {}, "Fence", "a b"},
    };
    std::vector<std::unique_ptr<LogClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<LogClient>());
        ASSERT_EQ(clients.back()->open(port(), target(serial, c.query)), 200) << c.query;
        EXPECT_NE(clients.back()->header().find("text/event-stream"), std::string::npos);
    }
    ASSERT_TRUE(test::eventually([&] { return phone_log(serial)["readers"] == 1; }));
    const int sessions = phone_log(serial)["sessions"];
    write(serial, "V", "Choreographer", "skipped frames");
    write(serial, "D", "Net", "dns query");
    write(serial, "I", "ActivityManager", "Start proc 42", 4242);
    write(serial, "W", "Zygote", "low memory");
    write(serial, "E", "AndroidRuntime", "FATAL EXCEPTION");
    write(serial, "F", "libc", "abort");
    for (std::size_t i = 0; i < cases.size(); ++i)
        write(serial, "F", cases[i].fence_tag, "fence " + std::to_string(i) + " " + cases[i].fence_grep);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].query);
        std::vector<std::string> got =
            clients[i]->messages_until("fence " + std::to_string(i) + " " + cases[i].fence_grep);
        // The stream starts with what the phone's buffer held (its boot lines); only the lines
        // written here count.
        const std::vector<std::string> written = {"skipped frames", "dns query",       "Start proc 42",
                                                  "low memory",     "FATAL EXCEPTION", "abort"};
        std::erase_if(got, [&](const std::string& m) {
            return std::find(written.begin(), written.end(), m) == written.end();
        });
        EXPECT_EQ(got, cases[i].expected);
    }
    // The first viewer saw every field of the line the phone wrote with its pid.
    {
        LogClient again;
        ASSERT_EQ(again.open(port(), target(serial, "grep=Start%20proc&backlog=1")), 200);
        const auto line = again.next();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->name, "line");
        EXPECT_EQ(line->data["pid"], 4242);
        EXPECT_EQ(line->data["tid"], 4242);
        EXPECT_EQ(line->data["level"], "I");
        EXPECT_EQ(line->data["tag"], "ActivityManager");
        EXPECT_EQ(line->data["message"], "Start proc 42");
        EXPECT_EQ(line->data["time"].get<std::string>().size(), 18U) << line->data.dump();
    }
    EXPECT_EQ(phone_log(serial)["sessions"], sessions) << "ten viewers, one stream";
    EXPECT_EQ(phone_log(serial)["readers"], 1);
}

// The phone's own lines at a rate, odd ones among them, and the backlog of a later viewer.
TEST_F(LogcatTest, OddLinesComeAsTheMessageAndTheBacklogIsTheLastLinesTheFilterTakes) {
    const std::string serial = phone();
    LogClient first;
    open_and_wait(first, serial);
    simulator("POST", "/devices/" + serial + "/knobs", {{"logcat_rate", 200}});
    // The 50th generated line is the odd one; read up to the 60th.
    std::optional<Json> odd;
    for (int n = 0; n < 400 && !odd; ++n) {
        const auto event = first.next();
        ASSERT_TRUE(event);
        if (event->data["level"].is_null()) odd = event->data;
    }
    simulator("POST", "/devices/" + serial + "/knobs", {{"logcat_rate", 0}});
    ASSERT_TRUE(odd);
    EXPECT_EQ((*odd)["message"], "--------- beginning of main");
    EXPECT_TRUE((*odd)["tag"].is_null() && (*odd)["pid"].is_null() && (*odd)["time"].is_null());

    write(serial, "I", "Mark", "b1");
    write(serial, "E", "Mark", "b2");
    write(serial, "I", "Mark", "b3");
    write(serial, "E", "Mark", "b4");
    write(serial, "I", "Mark", "end");
    first.messages_until("end");
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"backlog=3&tag=Mark", {"b3", "b4"}},  // "end" is the third
        {"backlog=2&tag=Mark&level=E", {"b2", "b4"}},
        {"backlog=0&tag=Mark", {}},
        {"tag=Mark", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        LogClient later;
        ASSERT_EQ(later.open(port(), target(serial, c.query)), 200);
        if (c.query.starts_with("backlog=3")) {
            EXPECT_EQ(later.messages_until("end"), c.expected);
            continue;
        }
        write(serial, "F", "Mark", "fence");
        EXPECT_EQ(later.messages_until("fence"), c.expected);
    }
}

// Two viewers share the phone's one stream; it stays open 30 s after the last leaves, so that a
// viewer coming back meanwhile finds it, and then closes.
TEST_F(LogcatTest, OneStreamPerPhoneThatEndsSomeThirtySecondsAfterTheLastViewer) {
    const std::string serial = phone();
    const int sessions_before = phone_log(serial)["sessions"];
    {
        LogClient one;
        LogClient two;
        open_and_wait(one, serial, "tag=T");
        ASSERT_EQ(two.open(port(), target(serial, "tag=T")), 200);
        write(serial, "I", "T", "both");
        EXPECT_TRUE(one.messages_until("both").empty());
        EXPECT_TRUE(two.messages_until("both").empty());
        EXPECT_EQ(phone_log(serial)["readers"], 1);
        EXPECT_EQ(phone_log(serial)["sessions"], sessions_before + 1);
    }
    // Back within the idle time: the same stream.
    {
        LogClient back;
        ASSERT_EQ(back.open(port(), target(serial, "tag=T&backlog=1")), 200);
        EXPECT_TRUE(back.messages_until("both").empty()) << "the ring outlives its viewers";
        EXPECT_EQ(phone_log(serial)["sessions"], sessions_before + 1);
    }
    const auto left = std::chrono::steady_clock::now();
    EXPECT_EQ(phone_log(serial)["readers"], 1) << "the stream waits for a viewer to come back";
    ASSERT_TRUE(test::eventually([&] { return phone_log(serial)["readers"] == 0; }, 30s + test::WAIT_LIMIT));
    const auto waited = std::chrono::steady_clock::now() - left;
    EXPECT_GE(waited, 25s) << "the stream closed long before the idle time";
}

// A viewer that does not read misses lines and is told how many; the gateway stays small.
TEST_F(LogcatTest, AViewerThatDoesNotKeepUpIsToldWhatItMissedAndNothingPilesUp) {
    const std::string serial = phone();
    LogClient reader;
    open_and_wait(reader, serial);
    LogClient stalled;
    ClientOptions small;
    small.receive_buffer = 4096;
    ASSERT_EQ(stalled.open(port(), target(serial), small), 0);
    const long rss_before = gateway_rss_kib();
    // The reader reads all along, on a thread of its own.
    auto read_all =
        std::async(std::launch::async, [&] { return reader.messages_until("last", 180s).size(); });
    simulator("POST", "/devices/" + serial + "/knobs", {{"logcat_rate", 5000}});
    // Far more than the stalled viewer's queue (2,000 lines) and its socket hold.
    ASSERT_TRUE(test::eventually([&] { return phone_log(serial)["generated"] >= 40000; }, 120s));
    simulator("POST", "/devices/" + serial + "/knobs", {{"logcat_rate", 0}});
    write(serial, "I", "T", "last");
    EXPECT_GE(read_all.get(), 40000U);
    EXPECT_EQ(reader.missed, 0U) << "a viewer that reads misses nothing";
    const long rss_after = gateway_rss_kib();
    // The stalled viewer reads now: what its socket held, then the count of what it missed
    // before its queue (and "last", which came when the queue was full); then it keeps up again.
    ASSERT_EQ(stalled.read_status(), 200);
    std::optional<Event> event;
    std::size_t before = 0;
    while ((event = stalled.next()) && event->name != "missed")
        ++before;
    ASSERT_TRUE(event) << "no missed event after " << before << " lines";
    const std::size_t missed = event->data["count"];
    // The queue's 2,000 lines and what the sockets' buffers held came; the rest was missed.
    EXPECT_GT(missed, 10000U) << before;
    EXPECT_LE(missed + before, phone_log(serial)["generated"].get<std::size_t>() + 100U);
    write(serial, "I", "T", "after");
    const auto queued = stalled.messages_until("after", 60s);
    EXPECT_GE(queued.size(), 1900U) << "the queue's lines came after the count";
    EXPECT_LE(queued.size(), 2001U);
    EXPECT_EQ(stalled.missed, 0U);
    const bool own_allocator = test::SANITIZERS.find("address") == std::string_view::npos &&
                               test::SANITIZERS.find("thread") == std::string_view::npos;
    if (own_allocator) {
        // 40,000 lines are some 6 MiB of events: the ring holds 5,000, the stalled queue 2,000.
        EXPECT_LT(rss_after - rss_before, 32 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
    }
}

TEST_F(LogcatTest, TheDownloadIsThePhonesBufferAsText) {
    const std::string serial = phone();
    write(serial, "W", "Zygote", "in the buffer");
    const auto answer = gateway("GET", "/devices/" + serial + "/logcat.txt");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(" W Zygote  : in the buffer\n"), std::string::npos) << answer.body;
    std::string headers;
    for (const auto& [name, value] : answer.headers)
        headers += name + ": " + value + "\n";
    EXPECT_NE(headers.find("text/plain"), std::string::npos) << headers;
    std::string file_name = serial;  // 127.0.0.1:<port>: its colon is written '_'
    std::replace(file_name.begin(), file_name.end(), ':', '_');
    EXPECT_NE(headers.find("attachment; filename=\"logcat-" + file_name + ".txt\""), std::string::npos)
        << headers;
    EXPECT_EQ(gateway("GET", "/devices/nobody/logcat.txt").status, 404);
}

// What a hostile page, a stranger's name and a flood of viewers get; none of it reaches the phone.
TEST_F(LogcatTest, AForeignHostOrOriginAndAFloodAreRefusedAndChangeNothing) {
    const std::string serial = phone();
    const int sessions = phone_log(serial)["sessions"];
    struct Case {
        std::string target;
        ClientOptions options;
        int status;
    };
    ClientOptions hostile;
    hostile.origin = "http://evil.example";
    ClientOptions stranger;
    stranger.host = "evil.example";
    ClientOptions rebinding;
    rebinding.host = "evil.example:" + std::to_string(port());
    // The gateway's own origin, then a foreign one: two Origin headers.
    ClientOptions twice;
    twice.origin = "http://127.0.0.1:" + std::to_string(port()) + "\r\nOrigin: http://evil.example";
    const std::vector<Case> cases = {
        {target(serial), hostile, 403},
        {target(serial) + ".txt", hostile, 403},
        {target(serial), stranger, 421},
        {target(serial), rebinding, 421},
        {target(serial) + ".txt", stranger, 421},
        {target("nobody"), {}, 404},
        {target(serial, "level=X"), {}, 400},
        {target(serial, "backlog=5001"), {}, 400},
        {target(serial), twice, 403},
        {target(serial) + ".txt", twice, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.options.origin + c.options.host);
        LogClient client;
        EXPECT_EQ(client.open(port(), c.target, c.options), c.status) << client.header();
        EXPECT_EQ(client.header().find("Access-Control-Allow-Origin"), std::string::npos);
    }
    EXPECT_EQ(phone_log(serial)["sessions"], sessions) << "no refused request opened the phone's log";

    // The gateway's own origin may; 16 viewers of one phone, not 17.
    std::vector<std::unique_ptr<LogClient>> viewers;
    ClientOptions own;
    own.origin = "http://127.0.0.1:" + std::to_string(port());
    for (int i = 0; i < 16; ++i) {
        viewers.push_back(std::make_unique<LogClient>());
        ASSERT_EQ(viewers.back()->open(port(), target(serial, "tag=T"), own), 200) << i;
    }
    EXPECT_NE(viewers.front()->header().find("Access-Control-Allow-Origin: " + own.origin),
              std::string::npos);
    LogClient seventeenth;
    EXPECT_EQ(seventeenth.open(port(), target(serial)), 503);
    EXPECT_EQ(phone_log(serial)["sessions"], sessions + 1);
    write(serial, "I", "T", "all");
    for (auto& viewer : viewers)
        EXPECT_TRUE(viewer->messages_until("all").empty());
    viewers.pop_back();
    ASSERT_TRUE(test::eventually([&] {
        LogClient another;
        return another.open(port(), target(serial)) == 200;
    }));
}

// The phone's removal (unplugged, or taken out of the registry) and the gateway's stop end every
// stream.
TEST_F(LogcatTest, StreamsEndWithThePhoneAndWithTheGateway) {
    const std::string gone = phone();
    const std::string stays = phone();
    LogClient of_gone;
    open_and_wait(of_gone, gone);
    LogClient of_stays;
    open_and_wait(of_stays, stays, "tag=T");
    simulator("POST", "/devices/" + gone + "/unplug");
    EXPECT_TRUE(of_gone.ends_within(30s));
    // A phone taken out of the registry while it stays plugged in.
    const std::string removed = phone();
    LogClient of_removed;
    open_and_wait(of_removed, removed);
    post_action(removed, "remove");
    EXPECT_TRUE(of_removed.ends_within(30s));
    write(stays, "I", "T", "still here");
    EXPECT_TRUE(of_stays.messages_until("still here").empty());

    gateway_program().signal(SIGTERM);
    EXPECT_TRUE(of_stays.ends_within(30s));
    EXPECT_TRUE(gateway_program().wait_for_exit(30s));
}

}  // namespace
}  // namespace telvane

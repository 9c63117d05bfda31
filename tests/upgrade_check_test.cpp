#include "rest/upgrade_check.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/process_values.hpp"
#include "rest/strings.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using test::ReceivedRequest;
using test::Reply;
using test::TestHttpServer;
using namespace std::chrono_literals;

constexpr const char* VERSION_PATH = "/downloads/Lumvik/Telvane.txt";

struct Record {
    spdlog::level::level_enum level;
    std::string text;
    std::thread::id thread;
};

// Keeps every record with the thread that wrote it.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return _records;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _records.push_back(
            {msg.level, std::string(msg.payload.data(), msg.payload.size()), std::this_thread::get_id()});
    }
    void flush_() override {}

  private:
    std::vector<Record> _records;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (_old) {
            setenv(_name, _old->c_str(), 1);
        } else {
            unsetenv(_name);
        }
    }

  private:
    const char* _name;
    std::optional<std::string> _old;
};

// An event loop run by its own thread until the object goes, like the gateway's shared loop.
class LoopThread {
  public:
    LoopThread() : _guard(_loop.get_executor()), _thread([this] { _loop.run(); }) {}
    ~LoopThread() { stop(); }
    void stop() {
        if (!_thread.joinable()) return;
        _guard.reset();
        _loop.stop();
        _thread.join();
    }
    boost::asio::io_context& loop() { return _loop; }

  private:
    boost::asio::io_context _loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
    std::thread _thread;
};

class UpgradeCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        _folder = new test::TempDir();
        _pki = new test::TestPki(test::make_test_pki(_folder->path()));
    }
    static void TearDownTestSuite() {
        delete _pki;
        delete _folder;
    }
    static const test::TestPki& pki() { return *_pki; }

    std::vector<Record> errors(const char* message) {
        std::vector<Record> out;
        for (const auto& r : _sink->records()) {
            if (r.level == spdlog::level::err && r.text.starts_with(message)) out.push_back(r);
        }
        return out;
    }
    std::size_t record_count() { return _sink->records().size(); }

    std::shared_ptr<RecordingSink> _sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("home-phone-test", _sink);
    ScopedEnv _bundle{"TELVANE_CA_BUNDLE", pki().ca.string()};

  private:
    static inline test::TempDir* _folder = nullptr;
    static inline test::TestPki* _pki = nullptr;
};

// --- the beacon -------------------------------------------------------------------------------

TEST_F(UpgradeCheckTest, BeaconPayloadIsFixedJsonTextWithAsciiEscapes) {
    struct Case {
        std::string os, os_version, version, expected;
    };
    const Case cases[] = {
        {"MacOS", "10.15.7", "2.1.0",
         R"({"productIdentifier": "Telvane", "operatingSystem": "MacOS", "operatingSystemVersion": "10.15.7", )"
         R"("version": "2.1.0", "serialNumber": ""})"},
        {"D\u00e9bian \"GNU\"/Linux", "12", "DEV",
         R"({"productIdentifier": "Telvane", "operatingSystem": "D\u00e9bian \"GNU\"/Linux", )"
         R"("operatingSystemVersion": "12", "version": "DEV", "serialNumber": ""})"},
        {"Tux\U0001F600\x7f", "", "1\\2",
         R"({"productIdentifier": "Telvane", "operatingSystem": "Tux\ud83d\ude00\u007f", )"
         R"("operatingSystemVersion": "", "version": "1\\2", "serialNumber": ""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        EXPECT_EQ(rest::UpgradeCheck::beacon_payload(c.os, c.os_version, c.version), c.expected);
    }
}

TEST_F(UpgradeCheckTest, OsReleaseValues) {
    const std::string text =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID='12'\r\n"
        "ID=debian\n"
        "BUILD_ID=\"a \\\"quoted\\\" word\"\n";
    EXPECT_EQ(rest::UpgradeCheck::release_value(text, "NAME"), "Debian GNU/Linux");
    EXPECT_EQ(rest::UpgradeCheck::release_value(text, "VERSION_ID"), "12");
    EXPECT_EQ(rest::UpgradeCheck::release_value(text, "ID"), "debian");
    EXPECT_EQ(rest::UpgradeCheck::release_value(text, "BUILD_ID"), "a \"quoted\" word");
    EXPECT_EQ(rest::UpgradeCheck::release_value(text, "VERSION"), "");
    EXPECT_EQ(rest::UpgradeCheck::release_value("", "NAME"), "");
}

TEST_F(UpgradeCheckTest, BeaconPostsTheExactRequestAndAnyAnswerEndsItSilently) {
    const auto [os, os_version] = rest::UpgradeCheck::operating_system("Linux");
    ASSERT_FALSE(os.empty());
    const std::string body =
        rest::UpgradeCheck::beacon_payload(os, os_version, gateway::process_values().VERSION);
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        TestHttpServer server([status](const ReceivedRequest&) { return test::answer(status, "whatever"); });
        ScopedEnv usage("TELVANE_USAGE_URL", server.url("/usage"));
        boost::asio::io_context loop;

        rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).send_beacon_data(loop);
        EXPECT_TRUE(server.requests().empty()) << "sent before the loop ran";
        loop.run();  // returns once the exchange has ended

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const ReceivedRequest& request = requests[0];
        EXPECT_EQ(request.head, "POST /usage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                                    "charset: utf-8\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(record_count(), 0u);
    }
}

TEST_F(UpgradeCheckTest, UnreachableUsageServiceLogsOneErrorFromTheLoopThread) {
    ScopedEnv usage("TELVANE_USAGE_URL",
                    "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/usage");
    boost::asio::io_context loop;
    rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).send_beacon_data(loop);
    std::thread::id loop_thread;
    std::thread runner([&] {
        loop_thread = std::this_thread::get_id();
        loop.run();
    });
    runner.join();

    const auto found = errors(rest::LOG_BEACON_SEND_ERROR);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(record_count(), 1u);
    EXPECT_EQ(found[0].thread, loop_thread);
    EXPECT_NE(found[0].text.find('\n'), std::string::npos) << "details missing: " << found[0].text;
}

TEST_F(UpgradeCheckTest, LoopStopsWhileTheBeaconIsInFlight) {
    TestHttpServer server([](const ReceivedRequest&) { return test::delayed(10s, test::hang_up()); });
    ScopedEnv usage("TELVANE_USAGE_URL", server.url("/usage"));
    {
        LoopThread loop;
        const auto started = std::chrono::steady_clock::now();
        rest::UpgradeCheck(gateway::upgrade_check_config(), _logger)
            .send_beacon_data(loop.loop());  // dropped at once, as the gateway does
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the exchange lasts 10 s";
        ASSERT_TRUE(server.wait_for_requests(1, 2s));
    }  // the loop stops and is destroyed with the exchange pending
    EXPECT_EQ(record_count(), 0u);
}

// --- the upgrade check ------------------------------------------------------------------------

TEST_F(UpgradeCheckTest, VersionFileRules) {
    enum Outcome { no_upgrade, upgrade, malformed };
    struct Case {
        const char* text;
        Outcome expected;
    };
    const Case cases[] = {
        {"Linux B1\n", no_upgrade},
        {"Linux B1", no_upgrade},
        {"Linux B2\n", upgrade},
        {"Linux B0\n", upgrade},
        {"Windows B1\nLinux B1\nDarwin B2\n", no_upgrade},
        {"\n\nLinux B1\n\n\n", no_upgrade},
        {"Linux B1 and more words\n", no_upgrade},
        {"Linux  B1\n", upgrade},  // the second piece is empty
        {"Linux B1\r\n", upgrade},
        {"Linux B2\nLinux B1\n", no_upgrade},
        {"Linux B1\nLinux B2\n", upgrade},
        {"Windows B1\nDarwin B1\n", malformed},
        {"", malformed},
        {"linux B1\n", malformed},
        {"Linux B1\nbroken\n", malformed},
        {"Linux B1\n \n", no_upgrade},  // a lone space splits into two empty pieces
        {"<html><body>Not Found</body></html>\n", malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected == malformed) {
            EXPECT_THROW(rest::UpgradeCheck::upgrade_available(c.text, "Linux", "B1"), std::runtime_error);
        } else {
            EXPECT_EQ(rest::UpgradeCheck::upgrade_available(c.text, "Linux", "B1"), c.expected == upgrade);
        }
    }
}

TEST_F(UpgradeCheckTest, UpgradeCheckDownloadsTheVersionFileOverVerifiedTls) {
    const std::string build = gateway::process_values().BUILD_VERSION;
    struct Case {
        int status;
        std::string body;
        bool expected;
        std::size_t errors;
    };
    const Case cases[] = {
        {200, "Windows X\nLinux " + build + "\nDarwin X\n", false, 0},
        {200, "Linux " + build + "-other\n", true, 0},
        {200, "Windows " + build + "\n", true, 1},
        {200, "Linux " + build + "\nno-space-here\n", true, 1},
        {200, "Linux " + build + "\r\n", true, 0},
        {404, "Linux " + build + "\n", false, 0},     // the body counts whatever the status
        {200, "Linux " + build + "\xff\n", true, 1},  // not UTF-8
    };
    LoopThread loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TestHttpServer server([&](const ReceivedRequest&) { return test::answer(c.status, c.body); },
                              pki().server);
        ScopedEnv version("TELVANE_VERSION_URL", server.url(VERSION_PATH, "localhost"));
        const std::size_t before = errors(rest::LOG_UPGRADE_CHECK_ERROR).size();

        const rest::UpgradeCheckResult result =
            rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).check(loop.loop());
        EXPECT_EQ(result.new_version, c.expected);
        // A file that was read but is no answer (malformed, no line for this system) fails the check.
        EXPECT_EQ(result.answered, c.errors == 0);

        EXPECT_EQ(errors(rest::LOG_UPGRADE_CHECK_ERROR).size() - before, c.errors);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].head,
                  "GET /downloads/Lumvik/Telvane.txt HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(server.port()) + "\r\n\r\n");
        EXPECT_EQ(server.requests()[0].server_name, "localhost");
    }
    EXPECT_EQ(record_count(), 3u);
}

TEST_F(UpgradeCheckTest, UpgradeCheckFollowsARedirect) {
    const std::string build = gateway::process_values().BUILD_VERSION;
    TestHttpServer server(
        [&](const ReceivedRequest& request) {
            if (request.target == VERSION_PATH) return test::redirect(302, "/mirror/Telvane.txt");
            return test::answer(200, "Linux " + build + "\n");
        },
        pki().server);
    ScopedEnv version("TELVANE_VERSION_URL", server.url(VERSION_PATH, "localhost"));
    LoopThread loop;
    EXPECT_FALSE(rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).check_for_upgrade(loop.loop()));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(UpgradeCheckTest, UpgradeCheckFailuresAnswerTrueWithOneError) {
    const std::string build = gateway::process_values().BUILD_VERSION;
    auto good_file = [&](const ReceivedRequest&) { return test::answer(200, "Linux " + build + "\n"); };
    TestHttpServer untrusted(good_file, pki().untrusted_server);
    TestHttpServer wrong_name(good_file, pki().wrong_name_server);
    TestHttpServer good(good_file, pki().server);
    struct Case {
        std::string url;
        std::string bundle;
        const char* why;
    };
    const Case cases[] = {
        {untrusted.url(VERSION_PATH, "localhost"), pki().ca.string(), "certificate of an unknown CA"},
        {wrong_name.url(VERSION_PATH, "localhost"), pki().ca.string(), "certificate for another name"},
        {"https://localhost:" + std::to_string(test::free_loopback_port()) + VERSION_PATH, pki().ca.string(),
         "nothing listens"},
        {good.url(VERSION_PATH, "localhost"), (pki().ca.parent_path() / "missing.pem").string(),
         "no trusted-root bundle"},
    };
    LoopThread loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedEnv version("TELVANE_VERSION_URL", c.url);
        ScopedEnv bundle("TELVANE_CA_BUNDLE", c.bundle);
        const std::size_t before = record_count();
        const rest::UpgradeCheckResult result =
            rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).check(loop.loop());
        EXPECT_TRUE(result.new_version);
        EXPECT_FALSE(result.answered);
        const auto found = errors(rest::LOG_UPGRADE_CHECK_ERROR);
        EXPECT_EQ(record_count() - before, 1u);
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found.back().text.find('\n'), std::string::npos) << "details missing";
    }
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(wrong_name.requests().empty());
    EXPECT_TRUE(good.requests().empty());
}

TEST_F(UpgradeCheckTest, SlowDownloadServerGivesTrueWithinTheLimit) {
    TestHttpServer server(
        [](const ReceivedRequest&) { return test::delayed(8s, test::answer(200, "Linux DEV\n")); },
        pki().server);
    ScopedEnv version("TELVANE_VERSION_URL", server.url(VERSION_PATH, "localhost"));
    LoopThread loop;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rest::UpgradeCheck(gateway::upgrade_check_config(), _logger).check_for_upgrade(loop.loop()));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 6500ms);
    EXPECT_EQ(errors(rest::LOG_UPGRADE_CHECK_ERROR).size(), 1u);
    EXPECT_EQ(record_count(), 1u);
}

}  // namespace
}  // namespace telvane

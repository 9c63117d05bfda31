// The metrics page end to end: Debian's Prometheus server scrapes the real gateway program on
// loopback every second while simulated phones are plugged in and acted on, and the test asks
// Prometheus what it has seen; promtool checks the page itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string PROMETHEUS = "/usr/bin/prometheus";
const std::string PROMTOOL = "/usr/bin/promtool";

std::string url_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class MetricsScrapeTest : public test::GatewayLabTest {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(PROMETHEUS) || !std::filesystem::exists(PROMTOOL))
            GTEST_SKIP() << "Debian's prometheus is not installed (scripts/install-deps.sh --test)";
        GatewayLabTest::SetUp();
        if (IsSkipped()) return;
        const auto config = _dir / "prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                 "scrape_configs:\n  - job_name: telvane\n    scrape_interval: 1s\n"
                                 "    scrape_timeout: 1s\n    static_configs:\n      - targets: ['127.0.0.1:"
                              << port() << "']\n";
        _prometheus.emplace(
            std::vector<std::string>{PROMETHEUS, "--config.file=" + config.string(),
                                     "--storage.tsdb.path=" + (_dir / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(_web_port)},
            std::vector<std::string>{"HOME=" + _dir.path().string()}, _dir / "prometheus.log");
    }

    void TearDown() override {
        _prometheus.reset();  // ended by its pid
        GatewayLabTest::TearDown();
    }

    // The value of an instant query's first sample; NaN when it has none (yet) or Prometheus
    // does not answer.
    double query(const std::string& expression) const {
        try {
            const http::HttpResponse answer =
                test::http("GET", "http://127.0.0.1:" + std::to_string(_web_port) +
                                      "/api/v1/query?query=" + url_encoded(expression));
            if (answer.status != 200) return std::numeric_limits<double>::quiet_NaN();
            const Json result = Json::parse(answer.body)["data"]["result"];
            if (result.empty()) return std::numeric_limits<double>::quiet_NaN();
            return std::stod(result[0]["value"][1].get<std::string>());
        } catch (const std::exception&) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }

    // True once the query answers `wanted`; the last answer goes to `last`.
    bool query_reaches(const std::string& expression, double wanted, double& last) const {
        return test::eventually(
            [&] {
                last = query(expression);
                return last == wanted;
            },
            60s);
    }

    std::string prometheus_log() const {
        std::ifstream in(_dir / "prometheus.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    test::TempDir _dir;
    int _web_port = test::free_loopback_port();
    std::optional<test::ChildProgram> _prometheus;
};

TEST_F(MetricsScrapeTest, PrometheusSeesTheDevicesAndTheAdbOperationsTheTestCaused) {
    double last = 0;
    ASSERT_TRUE(query_reaches("up{job=\"telvane\"}", 1, last)) << last << "\n" << prometheus_log();

    const auto serials = add_phones(2);
    for (const auto& serial : serials)
        ASSERT_TRUE(initialised(serial)) << gateway_log();
    // One reboot: one `adb shell reboot`, which nothing else in the gateway runs.
    post_action(serials.front(), "reboot");

    EXPECT_TRUE(query_reaches("sum(telvane_devices)", 2, last)) << last;
    EXPECT_TRUE(query_reaches("sum(telvane_adb_operations_total{operation=\"shell:reboot\"})", 1, last))
        << last;
    EXPECT_GT(query("process_resident_memory_bytes{job=\"telvane\"}"), 0);

    // The page as promtool reads it, once every family has series.
    const http::HttpResponse page = gateway("GET", "/metrics");
    ASSERT_EQ(page.status, 200);
    std::string content_type;
    for (const auto& [name, value] : page.headers) {
        if (name == "Content-Type" || name == "content-type") content_type = value;
    }
    EXPECT_EQ(content_type, "text/plain; version=0.0.4; charset=utf-8");
    // Requests are counted by route template: no serial makes a series of its own, but for the
    // battery gauges, one series per registered phone.
    EXPECT_NE(page.body.find("route=\"/devices/{serial}/{action}\""), std::string::npos);
    for (const auto& serial : serials) {
        std::istringstream lines(page.body);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(serial) == std::string::npos) continue;
            EXPECT_TRUE(line.starts_with("telvane_device_battery_")) << line;
        }
    }
    const auto file = _dir / "page.txt";
    std::ofstream(file) << page.body;
    FILE* pipe = popen((PROMTOOL + " check metrics < " + file.string() + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output << "\n" << page.body;
}

}  // namespace
}  // namespace telvane

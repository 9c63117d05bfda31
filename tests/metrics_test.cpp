// The metrics writer and families: the text exposition format's escaping, number forms and
// histogram lines, and promtool's own check of a page made of every kind.
#include "util/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "support/test_support.hpp"

namespace telvane::util {
namespace {

TEST(MetricsTest, ValuesAndLabelsAreWrittenInTheTextFormat) {
    struct Case {
        double value;
        const char* text;
    };
    const Case values[] = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {0.25, "0.25"},
        {1e-3, "0.001"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {12345678901.0, "12345678901"},
    };
    for (const Case& each : values)
        EXPECT_EQ(util::metric_value_text(each.value), each.text) << each.text;

    EXPECT_EQ(util::escape_label_value(R"(a"b\c)"), R"(a\"b\\c)");
    EXPECT_EQ(util::escape_label_value("two\nlines"), R"(two\nlines)");

    util::MetricsWriter out;
    out.family("x_total", "counter", "Help with a \\ and a\nline feed.");
    out.sample("x_total", {{"route", "/devices/{serial}"}, {"method", "GET"}}, 3);
    out.sample("x_total", {}, 1);
    EXPECT_EQ(out.text(),
              "# HELP x_total Help with a \\\\ and a\\nline feed.\n"
              "# TYPE x_total counter\n"
              "x_total{route=\"/devices/{serial}\",method=\"GET\"} 3\n"
              "x_total 1\n");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeWithSumAndCount) {
    util::Histogram histogram("h_seconds", "A histogram.", {"operation"}, {0.1, 1});
    for (const double value : {0.05, 0.1, 0.5, 2.0})
        histogram.observe({"shell"}, value);
    util::MetricsWriter out;
    histogram.write(out);
    EXPECT_EQ(out.text(),
              "# HELP h_seconds A histogram.\n"
              "# TYPE h_seconds histogram\n"
              "h_seconds_bucket{operation=\"shell\",le=\"0.1\"} 2\n"
              "h_seconds_bucket{operation=\"shell\",le=\"1\"} 3\n"
              "h_seconds_bucket{operation=\"shell\",le=\"+Inf\"} 4\n"
              "h_seconds_sum{operation=\"shell\"} 2.65\n"
              "h_seconds_count{operation=\"shell\"} 4\n");
}

TEST(MetricsTest, FamiliesAreSharedByNameAndTheirLabelsMustMatch) {
    util::MetricsRegistry registry;
    util::Counter& first = registry.counter("c_total", "Counts.", {"result"});
    first.add({"ok"}, 2);
    EXPECT_EQ(&registry.counter("c_total", "Counts.", {"result"}), &first);
    EXPECT_EQ(registry.counter("c_total", "Counts.", {"result"}).value({"ok"}), 2u);
    EXPECT_THROW(registry.gauge("c_total", "Not a gauge."), std::logic_error);
    EXPECT_THROW(first.add({"ok", "extra"}), std::invalid_argument);
}

// The page of a registry with every kind, and the process figures, as promtool reads it.
TEST(MetricsTest, PromtoolAcceptsAPageOfEveryKind) {
    if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
    util::MetricsRegistry registry;
    registry.counter("telvane_things_total", "Things done, by result.", {"result"}).add({"ok"});
    registry.gauge("telvane_level", "A level.", {"name"}).set({"with \"quotes\" and \\"}, 1.5);
    registry.histogram("telvane_duration_seconds", "Durations.", {"operation"}).observe({"shell"}, 0.3);
    registry.add_collector(util::write_process_metrics);
    const std::string page = registry.expose();
    EXPECT_NE(page.find("process_resident_memory_bytes "), std::string::npos) << page;
    EXPECT_NE(page.find("process_open_fds "), std::string::npos) << page;

    test::TempDir dir;
    const auto file = dir.path() / "page.txt";
    std::ofstream(file) << page;
    const std::string command = "/usr/bin/promtool check metrics < " + file.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output << "\n" << page;
}

}  // namespace
}  // namespace telvane::util

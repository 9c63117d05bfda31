// Text from outside that reaches the gateway's log: a serial in a REST path with a line break,
// a NUL and a terminal escape in it. Each record stays one line in Telvane.log and on standard
// error, with those characters escaped. The real program.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;

const std::string FORGED = "2026-01-01 00:00:00,000(ERROR) - Forged record";
const std::string FORGED_IN_PATH = "2026-01-01%2000:00:00,000(ERROR)%20-%20Forged%20record";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogInjectionFaultTest : public test::GatewayLabTest {};

TEST_F(LogInjectionFaultTest, ASerialFromTheRequestPathCannotForgeRecords) {
    // As the device listener sends it.
    EXPECT_EQ(gateway("POST", "/devices/x%0d%0a" + FORGED_IN_PATH + "/add", "{}").status, 200);
    EXPECT_EQ(gateway("POST", "/devices/y%0a" + FORGED_IN_PATH + "%00%1b%5B2J/add", "{}").status, 200);
    const std::string first = "Attempting to take device x\\r\\n" + FORGED + " action add";
    const std::string second = "Attempting to take device y\\n" + FORGED + "\\x00\\x1b[2J action add";
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string log = gateway_log();
            return log.find(first) != std::string::npos && log.find(second) != std::string::npos;
        },
        20s))
        << gateway_log();

    for (const auto& [name, text] :
         {std::pair{"Telvane.log", gateway_log()}, std::pair{"console", gateway_console()}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        for (const std::string& line : lines_of(text))
            EXPECT_FALSE(line.starts_with(FORGED)) << line;
        EXPECT_NE(text.find("(INFO) - " + first + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("(INFO) - " + second + "\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace telvane

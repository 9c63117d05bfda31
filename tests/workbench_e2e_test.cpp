// The phone's keys, text typed into it, its rotation and its screenshot, through the real
// gateway, the real adb and a simulated phone on which automation does not run: each reaches the
// phone as sent, typed text runs nothing on the phone's shell, the screenshot is the phone's own
// PNG, bad bodies and strangers are refused, and a flood leaves the gateway answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/eventually.hpp"
#include "support/gateway_lab.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class WorkbenchE2ETest : public test::GatewayLabTest {
  protected:
    // A registered phone whose initialisation has ended, automation off.
    std::string phone() {
        const std::string serial = add_phones(1).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        return serial;
    }

    // What `input keyevent` and `input text` brought to the phone, oldest first, after the first
    // `skip` (what came before, e.g. from the phone's initialisation).
    Json inputs(const std::string& serial, std::size_t skip = 0) const {
        const Json all = simulator("GET", "/devices/" + serial)["input"];
        Json after = Json::array();
        for (std::size_t i = skip; i < all.size(); ++i)
            after.push_back(all[i]);
        return after;
    }

    std::string system_setting(const std::string& serial, const std::string& key) const {
        const Json settings = simulator("GET", "/devices/" + serial)["settings"]["system"];
        return settings.contains(key) ? settings[key].get<std::string>() : std::string();
    }

    http::HttpResponse post(const std::string& serial, const std::string& action, const Json& body) const {
        return gateway("POST", "/devices/" + serial + "/" + action, body.dump());
    }

    // One request with the given headers (the Host header included when given).
    http::HttpResponse request(const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers,
                               const std::string& body = {}) const {
        http::HttpRequestSpec spec;
        spec.method = method;
        spec.url = gateway_url(path);
        spec.headers = std::move(headers);
        if (!body.empty()) spec.headers.emplace_back("Content-Type", "application/json");
        spec.body = body;
        spec.timeout = 90s;
        spec.follow_redirects = false;
        return http::http_request(spec);
    }
};

std::string header(const http::HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return value;
    }
    return {};
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24U) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16U) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8U) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// A decoded 8-bit RGBA PNG without interlace, as screencap writes it (every row's filter None,
// Sub or Up is undone; Average and Paeth fail the test).
struct Image {
    std::uint32_t width = 0, height = 0;
    std::string rgba;  // 4 bytes a pixel, row after row

    std::vector<int> pixel(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = (std::size_t{y} * width + x) * 4;
        return {static_cast<unsigned char>(rgba[at]), static_cast<unsigned char>(rgba[at + 1]),
                static_cast<unsigned char>(rgba[at + 2])};
    }
};

Image decode_png(const std::string& png) {
    Image image;
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = big_endian(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        if (type == "IHDR") {
            image.width = big_endian(data, 0);
            image.height = big_endian(data, 4);
            EXPECT_EQ(data[8], 8) << "bit depth";
            EXPECT_EQ(data[9], 6) << "colour type RGBA";
        }
        if (type == "IDAT") compressed += data;
        at += 12 + length;
    }
    const std::size_t stride = std::size_t{image.width} * 4;
    std::string raw((stride + 1) * image.height, '\0');
    // The zlib stream: a 2-byte header (deflate), the raw deflate data Beast inflates, a checksum.
    EXPECT_GE(compressed.size(), 6U);
    EXPECT_EQ(compressed.size() >= 2 ? compressed[0] & 0x0F : 0, 8) << "not deflate";
    boost::beast::zlib::inflate_stream inflate;
    boost::beast::zlib::z_params params;
    params.next_in = compressed.data() + 2;
    params.avail_in = compressed.size() >= 2 ? compressed.size() - 2 : 0;
    params.next_out = raw.data();
    params.avail_out = raw.size();
    boost::system::error_code ec;
    inflate.write(params, boost::beast::zlib::Flush::sync, ec);
    EXPECT_TRUE(!ec || ec == boost::beast::zlib::error::end_of_stream) << ec.message();
    EXPECT_EQ(params.avail_out, 0U) << "the image data is shorter than its rows";
    std::string previous(stride, '\0');
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const char filter = raw[y * (stride + 1)];
        std::string row = raw.substr(y * (stride + 1) + 1, stride);
        for (std::size_t i = 0; i < stride; ++i) {
            const auto left = i >= 4 ? static_cast<unsigned char>(row[i - 4]) : 0U;
            const auto up = static_cast<unsigned char>(previous[i]);
            if (filter == 1) row[i] = static_cast<char>(static_cast<unsigned char>(row[i]) + left);
            if (filter == 2) row[i] = static_cast<char>(static_cast<unsigned char>(row[i]) + up);
        }
        EXPECT_LE(filter, 2) << "row " << y;
        image.rgba += row;
        previous = row;
    }
    return image;
}

// Each key name reaches the phone's input as its Android key code.
TEST_F(WorkbenchE2ETest, EachKeyReachesThePhonesInput) {
    const std::string serial = phone();
    const std::size_t before = inputs(serial).size();
    const std::vector<std::pair<std::string, int>> keys{
        {"back", 4},         {"home", 3},   {"recents", 187}, {"volume_up", 24},
        {"volume_down", 25}, {"enter", 66}, {"delete", 67},   {"power", 26}};
    Json expected = Json::array();
    for (const auto& [name, code] : keys) {
        const http::HttpResponse answer = post(serial, "keys", {{"key", name}});
        EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
        expected.push_back({{"keyevent", code}});
    }
    EXPECT_EQ(inputs(serial, before), expected);
}

// Text reaches the phone's input exactly as sent, spaces included, and nothing in it runs on the
// phone's shell: a command it names would leave a file behind or end the phone's registration.
TEST_F(WorkbenchE2ETest, TextArrivesAsTypedAndRunsNothing) {
    const std::string serial = phone();
    const std::size_t before = inputs(serial).size();
    const std::string trap = "/data/local/tmp/typed";
    const std::vector<std::string> texts{
        "hello world",
        "; touch " + trap + "; echo x > " + trap,
        "$(touch " + trap + ")",
        "`touch " + trap + "`",
        "it's \"quoted\" and \\backslashed\\",
        "a && touch " + trap + " || reboot | cat > " + trap,
        "  two  spaces  ",
        "héllo wörld ✓ 日本語",
        "*?[a-z]~ #comment",
        std::string(1000, 'x'),
    };
    for (const std::string& text : texts) {
        const http::HttpResponse answer = post(serial, "text", {{"text", text}});
        EXPECT_EQ(answer.status, 200) << text << ": " << answer.body;
        const Json typed = inputs(serial);
        ASSERT_FALSE(typed.empty());
        EXPECT_EQ(typed.back(), Json({{"text", text}}));
    }
    EXPECT_EQ(inputs(serial, before).size(), texts.size());
    EXPECT_EQ(simulator("GET", "/devices/" + serial + "/file?path=" + trap)["exists"], false);
    EXPECT_TRUE(initialised(serial)) << "the phone went away";
}

TEST_F(WorkbenchE2ETest, RotationFixesThePhonesRotation) {
    const std::string serial = phone();
    for (const auto& [degrees, quarter] :
         std::vector<std::pair<int, std::string>>{{90, "1"}, {180, "2"}, {270, "3"}, {0, "0"}}) {
        const http::HttpResponse answer = post(serial, "rotation", {{"rotation", degrees}});
        EXPECT_EQ(answer.status, 200) << degrees << ": " << answer.body;
        EXPECT_EQ(system_setting(serial, "user_rotation"), quarter) << degrees;
        EXPECT_EQ(system_setting(serial, "accelerometer_rotation"), "0") << degrees;
    }
}

// A bad body is refused before the phone hears of it; an unknown serial is 404.
TEST_F(WorkbenchE2ETest, RefusesBadBodiesAndUnknownPhones) {
    const std::string serial = phone();
    const std::size_t before = inputs(serial).size();
    struct Case {
        std::string action;
        std::string body;
        int status;
    };
    const std::vector<Case> cases{
        {"keys", R"({"key": "menu"})", 400},
        {"keys", R"({"key": "BACK"})", 400},
        {"keys", R"({"key": 4})", 400},
        {"keys", R"({})", 400},
        {"keys", R"(["back"])", 400},
        {"keys", "not json", 400},
        {"keys", "", 400},
        {"text", R"({"text": 12})", 400},
        {"text", R"({"text": ""})", 400},
        {"text", R"({"text": null})", 400},
        {"text", Json{{"text", std::string(1001, 'x')}}.dump(), 400},
        {"text", Json{{"text", std::string("a\nb")}}.dump(), 400},
        {"rotation", R"({"rotation": 45})", 400},
        {"rotation", R"({"rotation": "90"})", 400},
        {"rotation", R"({"rotation": 90.5})", 400},
        {"rotation", R"({"rotation": -90})", 400},
        {"rotation", R"({"rotation": 360})", 400},
    };
    for (const Case& c : cases) {
        const http::HttpResponse answer = gateway("POST", "/devices/" + serial + "/" + c.action, c.body);
        EXPECT_EQ(answer.status, c.status) << c.action << " " << c.body << ": " << answer.body;
    }
    // 1,000 characters of two bytes each: taken.
    std::string thousand;
    for (int i = 0; i < 1000; ++i)
        thousand += "é";
    EXPECT_EQ(post(serial, "text", {{"text", thousand}}).status, 200);
    EXPECT_EQ(inputs(serial, before), Json::array({Json{{"text", thousand}}}))
        << "a refused body reached the phone";
    EXPECT_EQ(system_setting(serial, "user_rotation"), "");

    for (const std::string action : {"keys", "text", "rotation"})
        EXPECT_EQ(post("no-such-phone", action, {{"key", "back"}, {"text", "a"}, {"rotation", 0}}).status,
                  404)
            << action;
    EXPECT_EQ(gateway("GET", "/devices/no-such-phone/screenshot").status, 404);
}

// The screenshot is the phone's PNG, its size and its corners those the phone draws.
TEST_F(WorkbenchE2ETest, ScreenshotIsThePhonesPng) {
    const std::string serial = phone();
    const http::HttpResponse answer = gateway("GET", "/devices/" + serial + "/screenshot");
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(header(answer, "Content-Type"), "image/png");
    ASSERT_GT(answer.body.size(), 33U);
    EXPECT_EQ(answer.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const Image image = decode_png(answer.body);
    EXPECT_EQ(image.width, 360U);
    EXPECT_EQ(image.height, 640U);
    ASSERT_EQ(image.rgba.size(), 360U * 640U * 4U);
    // The corner squares (red, green, blue, yellow) and the background between them.
    EXPECT_EQ(image.pixel(0, 0), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(image.pixel(359, 0), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(image.pixel(0, 639), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(image.pixel(359, 639), (std::vector<int>{255, 255, 0}));
    EXPECT_EQ(image.pixel(100, 450), (std::vector<int>{24, 40, 64}));
}

// A page of another site and a host name rebound to this host reach no phone through any of the
// new routes; the screenshot carries no CORS header for a foreign page, so it cannot read it.
TEST_F(WorkbenchE2ETest, RefusesForeignHostsAndOrigins) {
    const std::string serial = phone();
    const std::size_t before = inputs(serial).size();
    const std::string foreign_host = "rebound.example:" + std::to_string(port());
    const std::vector<std::pair<std::string, Json>> posts{
        {"keys", {{"key", "home"}}}, {"text", {{"text", "hi"}}}, {"rotation", {{"rotation", 90}}}};
    for (const auto& [action, body] : posts) {
        const std::string path = "/devices/" + serial + "/" + action;
        EXPECT_EQ(request("POST", path, {{"Host", foreign_host}}, body.dump()).status, 421) << action;
        EXPECT_EQ(request("POST", path, {{"Origin", "http://evil.example"}}, body.dump()).status, 403)
            << action;
        EXPECT_EQ(request("POST", path, {{"Origin", "null"}}, body.dump()).status, 403) << action;
    }
    const std::string shot = "/devices/" + serial + "/screenshot";
    EXPECT_EQ(request("GET", shot, {{"Host", foreign_host}}).status, 421);
    const http::HttpResponse cross = request("GET", shot, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(header(cross, "Access-Control-Allow-Origin"), "");
    EXPECT_EQ(inputs(serial, before), Json::array());
    EXPECT_EQ(system_setting(serial, "user_rotation"), "");
}

// A phone that does not answer: each screenshot and key press ends at the phone's shell time-out
// with 502, and while the screenshots wait on it they hold none of the threads that serve the
// other requests.
TEST_F(WorkbenchE2ETest, AnUnansweringPhoneEndsAtItsTimeoutAndBlocksNoOtherRequest) {
    const std::string serial = phone();
    ASSERT_EQ(gateway("POST", "/devices/" + serial, Json{{"shell_timeout", 20}}.dump()).status, 200);
    simulator("POST", "/devices/" + serial + "/knobs", {{"delay_on", {{"screencap", 60}}}});

    // As many screenshots at once as the server has threads for its connections (4): handled
    // there, they would hold every one of them.
    constexpr int WAITING = 4;
    std::atomic<int> answered{0};
    std::vector<http::HttpResponse> shots(WAITING);
    std::vector<std::thread> waiting;
    for (int i = 0; i < WAITING; ++i) {
        waiting.emplace_back([&, i] {
            shots[i] = request("GET", "/devices/" + serial + "/screenshot", {});
            ++answered;
        });
    }
    const auto screencaps = [&] {
        int count = 0;
        const Json commands = simulator("GET", "/devices/" + serial + "/commands")["commands"];
        for (const Json& command : commands)
            count += command["service"].get<std::string>().find("screencap") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(test::eventually([&] { return screencaps() == WAITING; }, test::WAIT_LIMIT,
                                 [&] { return std::to_string(screencaps()) + " screenshots on the phone"; }));
    // The other routes answer while every screenshot still waits on the phone (served on the
    // threads the screenshots hold, they would wait for the time-out).
    EXPECT_EQ(request("GET", "/devices/", {}).status, 200);
    EXPECT_EQ(request("GET", "/checkhealth", {}).status, 200);
    EXPECT_EQ(answered.load(), 0) << "a screenshot ended before its time-out";
    for (std::thread& thread : waiting)
        thread.join();
    for (const http::HttpResponse& shot : shots) {
        EXPECT_EQ(shot.status, 502) << shot.body;
        EXPECT_NE(shot.body.find("timed out after 20 s"), std::string::npos) << shot.body;
    }

    // A key press that the phone does not answer is no success: the command printed nothing
    // because it was cut off.
    simulator("POST", "/devices/" + serial + "/knobs", {{"delay_on", {{"input keyevent", 60}}}});
    const http::HttpResponse key =
        request("POST", "/devices/" + serial + "/keys", {}, Json{{"key", "back"}}.dump());
    EXPECT_EQ(key.status, 502) << key.body;
    EXPECT_NE(key.body.find("timed out after 20 s"), std::string::npos) << key.body;
}

// A flood of 1,000 key presses from four clients at once: each is answered, the phone gets each,
// and the gateway answers as before.
TEST_F(WorkbenchE2ETest, AFloodOfKeysLeavesTheGatewayResponsive) {
    const std::string serial = phone();
    constexpr int CLIENTS = 4;
    constexpr int EACH = 250;
    std::vector<std::thread> clients;
    std::vector<int> failures(CLIENTS, 0);
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < EACH; ++i) {
                try {
                    if (post(serial, "keys", {{"key", "volume_up"}}).status != 200) ++failures[c];
                } catch (const std::exception&) {
                    ++failures[c];
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    for (int c = 0; c < CLIENTS; ++c)
        EXPECT_EQ(failures[c], 0) << "client " << c;
    // The phone keeps its last 1,000 inputs: all of them are the flood's.
    const Json typed = inputs(serial);
    EXPECT_EQ(typed.size(), static_cast<std::size_t>(CLIENTS * EACH));
    EXPECT_EQ(std::count(typed.begin(), typed.end(), Json({{"keyevent", 24}})), CLIENTS * EACH);
    EXPECT_EQ(gateway("GET", "/devices/").status, 200);
    EXPECT_EQ(gateway("GET", "/devices/" + serial + "/screenshot").status, 200);
}

}  // namespace
}  // namespace telvane

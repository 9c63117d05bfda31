#include "gateway/device_reports.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <utility>

#include "http/http_client.hpp"

namespace telvane::gateway {

namespace asio = boost::asio;

adb::AdbListener::Report post_device_updates(std::string base_path, std::chrono::milliseconds timeout) {
    return [base_path = std::move(base_path),
            timeout](const adb::AdbListener::Update& update) -> asio::awaitable<bool> {
        http::HttpRequestSpec request;
        request.method = "POST";
        // adb prints serials without blanks; anything else that would change the route is escaped.
        request.url = fmt::format("{}/devices/{}/{}", base_path,
                                  boost::urls::encode(update.serial, boost::urls::pchars), update.action);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = "{}";
        request.timeout = timeout;
        request.follow_redirects = false;
        co_await http::async_http_request(std::move(request));
        co_return true;
    };
}

}  // namespace telvane::gateway

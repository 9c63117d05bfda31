#include "adb/adb_listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <utility>

#include "adb/strings.hpp"
#include "http/http_client.hpp"
#include "util/log_details.hpp"

namespace telvane::adb {

namespace asio = boost::asio;

namespace {

constexpr const char* ADD = "ADD";
constexpr const char* REMOVE = "REMOVE";

bool contains(const std::vector<std::string>& serials, const std::string& serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

}  // namespace

AdbListener::AdbListener(std::string base_path, std::chrono::milliseconds poll_interval,
                         std::string adb_command, std::shared_ptr<spdlog::logger> logger,
                         std::chrono::milliseconds post_timeout)
    : _base_path(std::move(base_path)),
      _adb_interface(std::nullopt, std::move(adb_command), logger),
      _poll_interval(poll_interval),
      _post_timeout(post_timeout),
      _logger(std::move(logger)) {}

asio::awaitable<void> AdbListener::start() {
    auto pause = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(_pause_mutex);
        _pause = pause;
    }
    co_await _run(pause);
    std::lock_guard lock(_pause_mutex);
    _pause.reset();
}

void AdbListener::stop() {
    _should_stop = true;
    std::lock_guard lock(_pause_mutex);
    if (!_pause) return;
    // The timer belongs to the polling task's executor: it is cancelled there, never from here.
    asio::post(_pause->get_executor(), [pause = _pause] { pause->cancel(); });
}

asio::awaitable<void> AdbListener::_run(std::shared_ptr<asio::steady_timer> pause) {
    while (!_should_stop) {
        try {
            co_await _single_loop();
        } catch (...) {
            util::log_with_details(*_logger, LOG_ADB_LISTENER_ERROR);
        }
        pause->expires_after(_poll_interval);
        // A stop() that comes after this test posts its cancel behind the wait that starts next,
        // since nothing else runs on the executor in between.
        if (_should_stop) break;
        co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> AdbListener::_single_loop() {
    std::vector<std::string> serials;
    try {
        serials = co_await _adb_interface.get_devices();
    } catch (...) {
        // The remembered devices stay as they are: a failed run says nothing about them.
        util::log_with_details(*_logger, LOG_ADB_LISTENER_DEVICES_ERROR);
        co_return;
    }

    std::vector<std::string> failed_adds;
    std::vector<std::string> failed_removes;
    const std::vector<Update> updates = _check_changes(serials);
    for (const Update& update : updates) {
        const bool delivered = co_await _call_api(update);
        if (!delivered) (update.action == ADD ? failed_adds : failed_removes).push_back(update.serial);
    }

    // What was not delivered is remembered as it was before, so the next poll reports it again.
    std::vector<std::string> remembered;
    for (const std::string& serial : serials) {
        if (!contains(failed_adds, serial)) remembered.push_back(serial);
    }
    remembered.insert(remembered.end(), failed_removes.begin(), failed_removes.end());
    _last_serials = std::move(remembered);
}

std::vector<AdbListener::Update> AdbListener::_check_changes(const std::vector<std::string>& serials) const {
    std::vector<Update> updates;
    for (const std::string& serial : serials) {
        if (!contains(_last_serials, serial)) updates.push_back(Update{serial, ADD});
    }
    for (const std::string& serial : _last_serials) {
        if (!contains(serials, serial)) updates.push_back(Update{serial, REMOVE});
    }
    return updates;
}

asio::awaitable<bool> AdbListener::_call_api(const Update& update) {
    http::HttpRequestSpec request;
    request.method = "POST";
    // adb prints serials without blanks; anything else that would change the route is escaped.
    request.url = fmt::format("{}/devices/{}/{}", _base_path,
                              boost::urls::encode(update.serial, boost::urls::pchars), update.action);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    request.timeout = _post_timeout;
    request.follow_redirects = false;
    bool delivered = false;
    try {
        co_await http::async_http_request(std::move(request));
        delivered = true;
    } catch (...) {
        util::log_with_details(*_logger,
                               fmt::format(LOG_ADB_LISTENER_REPORT_ERROR, update.serial, update.action));
    }
    co_return delivered;
}

}  // namespace telvane::adb

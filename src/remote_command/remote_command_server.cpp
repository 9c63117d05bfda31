#include "remote_command/remote_command_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <tuple>

#include "adb/process_runner.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/strings.hpp"
#include "util/log_details.hpp"

namespace telvane::remote_command {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (say, out of file descriptors) the server waits this long before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

tcp::endpoint resolve(asio::io_context& io, const std::pair<std::string, int>& address) {
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(tcp::v4(), address.first, std::to_string(address.second));
    return results.begin()->endpoint();  // resolve throws rather than answer nothing
}

}  // namespace

// One accepted connection, on the serving thread.
struct RemoteCommandServer::Connection {
    Connection(tcp::socket accepted, const asio::ip::address& from)
        : socket(std::move(accepted)), peer(from) {}

    tcp::socket socket;
    asio::ip::address peer;
    bool request_read = false;  // its command has been handed over (or the request was refused)
};

// Hands a connection's command to the command thread and waits for its end on the serving thread.
class RemoteCommandServer::ConnectionRunner : public RemoteCommandHandler::CommandRunner {
  public:
    ConnectionRunner(RemoteCommandServer& server, Connection& connection)
        : _server(server), _connection(connection) {}

    asio::awaitable<std::optional<std::string>> run(RemoteCommandHandler::Command command,
                                                    nlohmann::json request, CommandContext context) override {
        _connection.request_read = true;
        const auto done = std::make_shared<Done>(_server._io, 1);
        // The serving loop keeps running while the command thread has the work.
        const auto work = asio::make_work_guard(_server._io);
        _server._enqueue(Job{std::move(command), std::move(request), std::move(context), done});
        auto [error, failure, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) throw boost::system::system_error(error);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(result);
    }

    RefusalLog* refusals() override { return &_server._refusals; }

  private:
    RemoteCommandServer& _server;
    Connection& _connection;
};

RemoteCommandServer::RemoteCommandServer(const std::pair<std::string, int>& server_address,
                                         HandlerFactory base_request_handler,
                                         std::shared_ptr<spdlog::logger> logger,
                                         RefusalLog::Clock::duration refusal_window)
    : _server(_io),
      _logger(std::move(logger)),
      _handler_factory(std::move(base_request_handler)),
      _refusals(_logger, refusal_window) {
    const tcp::endpoint endpoint = resolve(_io, server_address);
    _server.open(endpoint.protocol());
    _server.set_option(tcp::acceptor::reuse_address(true));
    _server.bind(endpoint);
    _server.listen();
    _port = _server.local_endpoint().port();
}

RemoteCommandServer::~RemoteCommandServer() {
    if (!_thread.joinable()) return;
    _stop_commands();
    asio::post(_io, [this] { _request_stop(); });
    _thread.join();
}

asio::awaitable<void> RemoteCommandServer::start() {
    if (_served || !_server.is_open()) co_return;  // started before, or stopped
    const auto executor = co_await asio::this_coro::executor;
    _served = std::make_unique<Served>(executor, 1);
    _thread = std::thread([this] { _serve(); });
}

asio::awaitable<void> RemoteCommandServer::stop() {
    if (!_thread.joinable()) {
        adb::run_sync_command_safe([this] { _server.close(); }, "shutdown", *_logger);
        co_return;
    }
    // The thread's end is awaited on this loop, not blocked on: the answers still to be written
    // may take a moment.
    adb::run_sync_command_safe(
        [this] {
            _stop_commands();
            asio::post(_io, [this] { _request_stop(); });
        },
        "shutdown", *_logger);
    const auto served = co_await _served->async_receive(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(served);
    if (error) {
        // The wait itself was cancelled: the destructor joins the thread instead of this loop.
        adb::run_sync_command_safe([&error] { throw boost::system::system_error(error); }, "shutdown",
                                   *_logger);
        co_return;
    }
    adb::run_sync_command_safe([this] { _thread.join(); }, "join", *_logger);
}

void RemoteCommandServer::_stop_commands() {
    {
        std::lock_guard lock(_jobs_mutex);
        _jobs_closed = true;
    }
    _jobs_changed.notify_all();
    _canceller.cancel();
}

void RemoteCommandServer::_request_stop() {
    _stopping = true;
    boost::system::error_code ignored;
    _server.close(ignored);  // ends a pending accept
    // A client that has not sent its whole request gets no answer; those whose commands were
    // handed over get theirs.
    for (const auto& connection : _connections)
        if (!connection->request_read) connection->socket.close(ignored);
}

void RemoteCommandServer::_serve() {
    _command_thread = std::thread([this] { _run_commands(); });
    asio::co_spawn(_io, _accept_loop(), [this](const std::exception_ptr& error) {
        if (error) util::log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port), error);
    });
    for (;;) {
        try {
            _io.run();
            break;
        } catch (...) {
            util::log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port));
        }
    }
    // The loop ends once nothing waits for a command any more; the command thread has been told
    // to end by the stop that ended the accept loop.
    _stop_commands();
    _command_thread.join();
    _refusals.flush();
    boost::system::error_code ignored;
    _server.close(ignored);
    _served->try_send(boost::system::error_code());
}

asio::awaitable<void> RemoteCommandServer::_accept_loop() {
    while (!_stopping) {
        auto accepted = co_await _server.async_accept(asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code error = std::get<0>(accepted);
        if (_stopping || !_server.is_open()) break;
        if (error) {
            _logger->error(LOG_REMOTE_SERVER_ACCEPT_ERROR, _port, error.message());
            asio::steady_timer pause(_io, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        tcp::socket socket = std::move(std::get<1>(accepted));
        boost::system::error_code peer_error;
        const tcp::endpoint peer = socket.remote_endpoint(peer_error);
        if (peer_error || !_admit(peer.address())) {
            socket.close(peer_error);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), peer.address());
        _connections.push_back(connection);
        ++_connections_per_peer[connection->peer];
        asio::co_spawn(
            _io, _serve_connection(std::move(connection)), [this](const std::exception_ptr& error) {
                if (error)
                    util::log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port), error);
            });
    }
}

bool RemoteCommandServer::_admit(const asio::ip::address& peer) {
    const auto counted = _connections_per_peer.find(peer);
    const std::size_t from_peer = counted == _connections_per_peer.end() ? 0 : counted->second;
    // Loopback peers are the port relay, which bounds each client of its own, and the phone's
    // clients through adb reverse: only the bound for all holds for them.
    const bool within_peer_bound = peer.is_loopback() || from_peer < REMOTE_MAX_CONNECTIONS_PER_PEER;
    if (within_peer_bound && _connections.size() < REMOTE_MAX_CONNECTIONS) {
        _refusing = false;
        return true;
    }
    if (!_refusing) {
        _logger->warn(LOG_REMOTE_SERVER_CONNECTION_REFUSED, _port, peer.to_string(), from_peer,
                      _connections.size(), REMOTE_MAX_CONNECTIONS_PER_PEER, REMOTE_MAX_CONNECTIONS);
    }
    _refusing = true;
    return false;
}

asio::awaitable<void> RemoteCommandServer::_serve_connection(std::shared_ptr<Connection> connection) {
    try {
        const std::unique_ptr<RemoteCommandHandler> handler = _handler_factory();
        ConnectionRunner runner(*this, *connection);
        co_await handler->handle(connection->socket, &runner);
    } catch (const std::exception&) {
        util::log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port));
    }
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    const auto counted = _connections_per_peer.find(connection->peer);
    if (counted != _connections_per_peer.end() && --counted->second == 0)
        _connections_per_peer.erase(counted);
    _connections.remove(connection);
}

void RemoteCommandServer::_enqueue(Job job) {
    {
        std::lock_guard lock(_jobs_mutex);
        if (!_jobs_closed) {
            _jobs.push_back(std::move(job));
            _jobs_changed.notify_one();
            return;
        }
    }
    // Stopping: the command does not run.
    job.done->try_send(boost::system::error_code(), nullptr, std::nullopt);
}

void RemoteCommandServer::_run_commands() {
    const adb::RunCanceller::Scope scope(_canceller);
    for (;;) {
        Job job;
        bool run = false;
        {
            std::unique_lock lock(_jobs_mutex);
            _jobs_changed.wait(lock, [this] { return _jobs_closed || !_jobs.empty(); });
            if (_jobs.empty()) return;  // closed, and nothing waits
            job = std::move(_jobs.front());
            _jobs.pop_front();
            run = !_jobs_closed;
        }
        std::optional<std::string> result;
        std::exception_ptr failure;
        if (run) {
            try {
                result = job.command(job.request, job.context);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        job.done->try_send(boost::system::error_code(), failure, std::move(result));
    }
}

}  // namespace telvane::remote_command

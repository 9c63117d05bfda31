// The remote command server of one device under automation: an HTTP/1.0 server of its own that
// reads its clients at once and runs their commands one at a time.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "adb/run_canceller.hpp"
#include "device/automation_service.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/refusal_log.hpp"
#include "remote_command/remote_command_handler.hpp"

namespace telvane::remote_command {

// Binds and listens from construction on (connections queue, nothing answers); `start` starts the
// server's two threads: one accepts and serves the connections, each from its accept on, all at
// once, with a fresh RemoteCommandHandler each (so a client's time to send its request runs from
// its accept, and idle clients hold no one up); the other runs the commands of the requests that
// have arrived whole, one at a time, in the order of their arrival. A peer address may hold at most
// REMOTE_MAX_CONNECTIONS_PER_PEER connections and all peers together REMOTE_MAX_CONNECTIONS; a
// connection beyond either bound is closed as it is accepted, unanswered.
//
// `stop` stops accepting, closes the connections whose requests have not arrived whole, kills the
// adb program of the command in progress (the command then fails and its client gets its answer,
// 400), answers the requests still waiting for their turn with 400 without running them, lets the
// answers be written and waits for the threads to end, without blocking the loop it runs on. One
// object serves one automation run.
//
// The serving thread runs an io_context of its own; the shared loop only starts and stops it.
class RemoteCommandServer : public device::AutomationService {
  public:
    // `server_address` is a host name or address (resolved to IPv4) and a port (0 picks a free
    // one). Throws boost::system::system_error when the address cannot be resolved or bound;
    // address reuse lets a port still in its closing state from an earlier run bind again.
    // `refusal_window` is the RefusalLog's window for the refusals of this server's requests.
    RemoteCommandServer(
        const std::pair<std::string, int>& server_address, HandlerFactory base_request_handler,
        std::shared_ptr<spdlog::logger> logger,
        RefusalLog::Clock::duration refusal_window = std::chrono::seconds(REFUSAL_LOG_WINDOW));
    // Stops as `stop` does and joins the threads if `stop` did not.
    ~RemoteCommandServer() override;
    RemoteCommandServer(const RemoteCommandServer&) = delete;
    RemoteCommandServer& operator=(const RemoteCommandServer&) = delete;

    // Starts the server's threads and returns at once; a second call, or one after `stop`, does
    // nothing.
    boost::asio::awaitable<void> start() override;
    // Never throws: failures are logged. Without a start, closes the listening socket at once.
    boost::asio::awaitable<void> stop() override;

    int port() const { return _port; }

  private:
    using Served = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // The end of one command: its failure, or its result.
    using Done = boost::asio::experimental::concurrent_channel<void(
        boost::system::error_code, std::exception_ptr, std::optional<std::string>)>;
    struct Connection;
    class ConnectionRunner;
    struct Job {
        RemoteCommandHandler::Command command;
        nlohmann::json request;
        CommandContext context;
        std::shared_ptr<Done> done;
    };

    void _serve();
    boost::asio::awaitable<void> _accept_loop();
    boost::asio::awaitable<void> _serve_connection(std::shared_ptr<Connection> connection);
    // Whether a connection from `peer` may be served now; logs the first refusal of a run of them.
    bool _admit(const boost::asio::ip::address& peer);
    // Posted to the server's own io_context: ends the accept loop and the connections that are
    // still reading their requests.
    void _request_stop();
    // From any thread: no command starts any more, the one in progress is ended.
    void _stop_commands();

    // The command thread's body, and the serving thread's hand-over to it.
    void _run_commands();
    void _enqueue(Job job);

    boost::asio::io_context _io;  // the serving thread's loop; owns everything below it
    boost::asio::ip::tcp::acceptor _server;
    std::thread _thread;
    std::shared_ptr<spdlog::logger> _logger;
    HandlerFactory _handler_factory;
    RefusalLog _refusals;
    int _port = 0;

    // Touched only on the serving thread once it runs.
    bool _stopping = false;
    bool _refusing = false;  // the last connection was refused and logged
    std::list<std::shared_ptr<Connection>> _connections;
    std::map<boost::asio::ip::address, std::size_t> _connections_per_peer;

    // The command thread, started and joined by the serving thread, and its queue.
    std::thread _command_thread;
    std::mutex _jobs_mutex;
    std::condition_variable _jobs_changed;
    std::deque<Job> _jobs;         // under _jobs_mutex
    bool _jobs_closed = false;     // under _jobs_mutex
    adb::RunCanceller _canceller;  // installed on the command thread

    // Signalled by the serving thread as its last act; created by `start` on the caller's loop.
    std::unique_ptr<Served> _served;
};

}  // namespace telvane::remote_command

#include "common/port_forwarder.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/log_details.hpp"
#include "strings.hpp"

namespace telvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long an accept loop rests after an error such as running out of descriptors.
constexpr std::chrono::seconds ACCEPT_PAUSE{1};
// Reads a relay makes in a row before other work on the loop gets its turn (16 KiB at most).
// Larger bursts gained no throughput that stood out of the noise in bench/relay.sh, but made a
// timer on the same loop wait longer under load (p99 4-6 ms at 8, 9-15 ms at 16, 10-40 ms at 32,
// with 20 busy relays).
constexpr int RELAY_BURST = 8;

// One task of the forwarder on the loop, as `_futures` records it.
struct Task {
    asio::cancellation_signal cancel;
    bool listener = false;
    bool done = false;
};

// True for the error with which a co_await of a cancelled task ends it: the task was stopped.
bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        return failure.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Closes a socket, both directions, when the relay that writes to it ends in any way.
class CloseOnExit {
  public:
    explicit CloseOnExit(tcp::socket& socket) : _socket(socket) {}
    ~CloseOnExit() {
        error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
        _socket.close(ignored);
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    tcp::socket& _socket;
};

}  // namespace

struct detail::RelayState : std::enable_shared_from_this<RelayState> {
    RelayState(std::shared_ptr<spdlog::logger> logger, PortForwarder::AddressSource addresses,
               asio::any_io_executor loop)
        : logger(std::move(logger)), addresses(std::move(addresses)), loop(std::move(loop)) {}

    // A connected pair: the accepted client and the relay's own connection to "localhost". While it
    // lives, the local port of `local` is listed in `outgoing_ports`.
    struct Connection {
        Connection(std::shared_ptr<RelayState> state, tcp::socket client, tcp::socket local,
                   unsigned short port)
            : state(std::move(state)),
              client(std::move(client)),
              local(std::move(local)),
              outgoing_port(port) {}
        ~Connection() { state->forget_outgoing(outgoing_port); }
        std::shared_ptr<RelayState> state;
        tcp::socket client;
        tcp::socket local;
        unsigned short outgoing_port;
    };

    std::shared_ptr<spdlog::logger> logger;
    PortForwarder::AddressSource addresses;
    asio::any_io_executor loop;
    // The listener task first, then the tasks of connections that have not ended yet.
    std::vector<std::shared_ptr<Task>> futures;
    // The listening sockets of the current listener, closed by stop at once.
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    // Local ports of the relay's connections to "localhost", open or being opened.
    std::multiset<unsigned short> outgoing_ports;

    void forget_outgoing(unsigned short port) {
        if (auto found = outgoing_ports.find(port); found != outgoing_ports.end())
            outgoing_ports.erase(found);
    }

    // A connection from one of our own connections to "localhost" has its peer's port listed and
    // comes from a local address.
    bool from_ourselves(const tcp::endpoint& peer, const tcp::endpoint& arrival) const {
        return outgoing_ports.count(peer.port()) > 0 &&
               (peer.address().is_loopback() || peer.address() == arrival.address());
    }

    void spawn(asio::awaitable<void> body, bool listener, int port);
    bool start(int port);
    bool stop();
};

namespace {

using State = detail::RelayState;

// Opens a listening socket at each address; logs those that cannot open.
std::vector<std::shared_ptr<tcp::acceptor>> open_listeners(State& state, const Ipv4Addresses& addresses,
                                                           int port) {
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    for (const auto& address : addresses) {
        auto acceptor = std::make_shared<tcp::acceptor>(state.loop);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            state.logger->error(LOG_RELAY_LISTEN_ERROR, port, address.to_string(), ec.message());
            continue;
        }
        acceptors.push_back(std::move(acceptor));
    }
    return acceptors;
}

// One direction of a relayed connection. Each read and write is tried at once (the sockets are
// non-blocking) and the relay waits on the loop only when its source has nothing to read or its
// destination no room; after RELAY_BURST reads without a wait it lets the loop's other work run.
// That spares a trip through the loop's queue for each read and write, which on one loop thread
// costs about a third of the relay's throughput.
asio::awaitable<void> relay(std::shared_ptr<State::Connection> connection,
                            tcp::socket State::Connection::*from, tcp::socket State::Connection::*to) {
    tcp::socket& source = (*connection).*from;
    tcp::socket& destination = (*connection).*to;
    CloseOnExit close_destination(destination);
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    error_code ec;
    source.non_blocking(true, ec);
    if (!ec) destination.non_blocking(true, ec);
    if (ec) co_return;
    std::array<char, RELAY_READ_SIZE> buffer;
    int burst = 0;
    for (;;) {
        const std::size_t length = source.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            co_await source.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || cancelled.cancelled() != asio::cancellation_type::none) co_return;
            burst = 0;
            continue;
        }
        if (ec) co_return;  // end of stream, or an error
        std::size_t written = 0;
        while (written < length) {
            written += destination.write_some(asio::buffer(buffer.data() + written, length - written), ec);
            if (ec == asio::error::would_block) {
                co_await destination.async_wait(tcp::socket::wait_write,
                                                asio::redirect_error(asio::use_awaitable, ec));
                if (ec || cancelled.cancelled() != asio::cancellation_type::none) co_return;
                burst = 0;
            } else if (ec) {
                co_return;
            }
        }
        if (++burst == RELAY_BURST) {
            burst = 0;
            co_await asio::post(asio::use_awaitable);
            if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
}

// Connects an accepted client to "localhost" at the port it arrived at and starts the two relays.
// When "localhost" cannot be reached, the client is closed.
asio::awaitable<void> connect_and_relay(std::shared_ptr<State> state, tcp::socket client, int port) {
    error_code ec;
    const tcp::endpoint arrival = client.local_endpoint(ec);
    if (ec) co_return;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec || state->from_ourselves(peer, arrival)) co_return;

    // Resolved in place: "localhost" comes from the hosts file, and the resolver's thread can be
    // held up by process launches on the loop.
    tcp::resolver resolver(state->loop);
    const auto targets = resolver.resolve("localhost", std::to_string(arrival.port()), ec);
    if (ec) co_return;

    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    tcp::socket local(state->loop);
    unsigned short outgoing_port = 0;
    bool connected = false;
    for (const auto& target : targets) {
        if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
        // Bound before connecting, so that its port is known before the connection can arrive
        // at a listener of ours.
        const tcp::endpoint endpoint = target.endpoint();
        local.open(endpoint.protocol(), ec);
        if (!ec) local.bind(tcp::endpoint(endpoint.protocol(), 0), ec);
        if (!ec) outgoing_port = local.local_endpoint(ec).port();
        if (ec) {
            local.close(ec);
            continue;
        }
        state->outgoing_ports.insert(outgoing_port);
        co_await local.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            connected = true;
            break;
        }
        state->forget_outgoing(outgoing_port);
        local.close(ec);
    }
    if (!connected) co_return;
    // A stop while the connection was made: the relays would outlive it.
    if (cancelled.cancelled() != asio::cancellation_type::none) {
        state->forget_outgoing(outgoing_port);
        co_return;
    }
    auto connection =
        std::make_shared<State::Connection>(state, std::move(client), std::move(local), outgoing_port);
    using Connection = State::Connection;
    state->spawn(relay(connection, &Connection::client, &Connection::local), false, port);
    state->spawn(relay(connection, &Connection::local, &Connection::client), false, port);
}

asio::awaitable<void> accept_connections(std::shared_ptr<State> state,
                                         std::shared_ptr<tcp::acceptor> acceptor, int port) {
    error_code ec;
    const std::string address = acceptor->local_endpoint(ec).address().to_string();
    asio::steady_timer pause(state->loop);
    for (;;) {
        tcp::socket client(state->loop);
        co_await acceptor->async_accept(client, asio::redirect_error(asio::use_awaitable, ec));
        const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != asio::cancellation_type::none || !acceptor->is_open()) co_return;
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            state->logger->error(LOG_RELAY_ACCEPT_ERROR, port, address, ec.message());
            pause.expires_after(ACCEPT_PAUSE);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        state->spawn(connect_and_relay(state, std::move(client), port), false, port);
    }
}

// The listener task: the accept loops of all listening sockets, cancelled together.
asio::awaitable<void> run_listener(std::shared_ptr<State> state,
                                   std::vector<std::shared_ptr<tcp::acceptor>> acceptors, int port) {
    if (acceptors.empty()) co_return;
    using AcceptLoop = decltype(asio::co_spawn(
        state->loop, accept_connections(state, acceptors.front(), port), asio::deferred));
    std::vector<AcceptLoop> loops;
    for (const auto& acceptor : acceptors)
        loops.push_back(
            asio::co_spawn(state->loop, accept_connections(state, acceptor, port), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(loops));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace

void State::spawn(asio::awaitable<void> body, bool listener, int port) {
    auto task = std::make_shared<Task>();
    task->listener = listener;
    futures.push_back(task);
    // The handler runs on the loop. A connection's task forgets itself when it ends; the listener's
    // stays recorded, running or not, until stop.
    auto on_end = [weak_state = weak_from_this(), task, logger = logger, port](std::exception_ptr error) {
        task->done = true;
        if (error && !is_cancellation(error))
            log_with_details(*logger, fmt::format(LOG_RELAY_TASK_ERROR, port), error);
        if (task->listener) return;
        if (auto state = weak_state.lock()) std::erase(state->futures, task);
    };
    asio::co_spawn(loop, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), std::move(on_end)));
}

bool State::start(int port) {
    if (!futures.empty()) return false;
    acceptors = open_listeners(*this, addresses(), port);
    spawn(run_listener(shared_from_this(), acceptors, port), true, port);
    return true;
}

bool State::stop() {
    if (futures.empty()) return false;
    for (const auto& acceptor : acceptors) {
        error_code ignored;
        acceptor->close(ignored);
    }
    acceptors.clear();
    // Emitting can end a task at once, whose handler then edits the list: work on a copy.
    const auto tasks = std::exchange(futures, {});
    for (const auto& task : tasks)
        if (!task->done) task->cancel.emit(asio::cancellation_type::terminal);
    return true;
}

Ipv4Addresses host_ipv4_addresses() {
    Ipv4Addresses found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const asio::ip::address_v4 address(ntohl(ipv4->sin_addr.s_addr));
        if (address.is_loopback() || std::find(found.begin(), found.end(), address) != found.end()) continue;
        found.push_back(address);
    }
    ::freeifaddrs(list);
    return found;
}

PortForwarder::PortForwarder(std::shared_ptr<spdlog::logger> logger, AddressSource addresses,
                             asio::any_io_executor loop)
    : _state(std::make_shared<State>(std::move(logger), std::move(addresses), std::move(loop))) {}

PortForwarder::~PortForwarder() {
    asio::dispatch(_state->loop, [state = _state] { state->stop(); });
}

namespace {

asio::awaitable<bool> start_on_loop(std::shared_ptr<State> state, int port) {
    co_return state->start(port);
}

asio::awaitable<bool> stop_on_loop(std::shared_ptr<State> state) {
    co_return state->stop();
}

asio::awaitable<std::size_t> count_on_loop(std::shared_ptr<State> state) {
    co_return state->futures.size();
}

}  // namespace

asio::awaitable<bool> PortForwarder::forward_port(int remote_port) {
    auto body = start_on_loop(_state, remote_port);
    const bool started = co_await asio::co_spawn(_state->loop, std::move(body), asio::use_awaitable);
    co_return started;
}

asio::awaitable<bool> PortForwarder::stop_forward() {
    auto body = stop_on_loop(_state);
    const bool stopped = co_await asio::co_spawn(_state->loop, std::move(body), asio::use_awaitable);
    co_return stopped;
}

asio::awaitable<std::size_t> PortForwarder::task_count() const {
    auto body = count_on_loop(_state);
    const std::size_t count = co_await asio::co_spawn(_state->loop, std::move(body), asio::use_awaitable);
    co_return count;
}

}  // namespace telvane

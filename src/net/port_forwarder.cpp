#include "net/port_forwarder.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/constants.hpp"
#include "net/relay_threads.hpp"
#include "net/strings.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"

namespace telvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connection's strand, its sockets and its coroutines: typed, never an any_io_executor (see
// RelayThreads::Strand).
using Strand = RelayThreads::Strand;
using Socket = tcp::socket::rebind_executor<Strand>::other;
template <typename T>
using OnStrand = asio::awaitable<T, Strand>;
constexpr asio::use_awaitable_t<Strand> ON_STRAND;

// How long an accept loop rests after an error such as running out of descriptors.
constexpr std::chrono::seconds ACCEPT_PAUSE{1};
// Reads a relay makes in a row before the other work on its relay thread gets its turn (16 KiB at
// most). Larger bursts gained no throughput that stood out of the noise in bench/relay.sh, but made
// other work on the same thread wait longer under load (a timer's p99 4-6 ms at 8, 9-15 ms at 16,
// 10-40 ms at 32, with 20 busy relays on one thread).
constexpr int RELAY_BURST = 8;

// One task of the forwarder: the listener on the loop, or a connection's set-up or relay on the
// connection's strand. `done` and the emission of `cancel` happen only on `executor`.
template <typename Executor>
struct Task {
    explicit Task(Executor executor) : executor(std::move(executor)) {}
    const Executor executor;
    asio::cancellation_signal cancel;
    bool done = false;
};
using ListenerTask = Task<asio::any_io_executor>;
using ConnectionTask = Task<Strand>;

// Asks a task to end, on the executor it runs on (a cancellation signal is not thread-safe).
template <typename Executor>
void cancel(const std::shared_ptr<Task<Executor>>& task) {
    asio::dispatch(task->executor, [task] {
        if (!task->done) task->cancel.emit(asio::cancellation_type::terminal);
    });
}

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

// Shuts a socket down, both directions, when the relay that writes to it ends in any way: the relay
// the other way, which reads from it, then sees its end. The pair's sockets are closed only when
// both relays have ended (with the pair): they run on strands of their own, so one may still use a
// descriptor that the other is done with, and a closed descriptor's number may be given to another
// socket at once.
class ShutDownOnExit {
  public:
    explicit ShutDownOnExit(Socket& socket) : _socket(socket) {}
    ~ShutDownOnExit() { ::shutdown(_socket.native_handle(), SHUT_RDWR); }
    ShutDownOnExit(const ShutDownOnExit&) = delete;
    ShutDownOnExit& operator=(const ShutDownOnExit&) = delete;

  private:
    Socket& _socket;
};

}  // namespace

// What a forwarder shares with its connections. A connection's tasks run on the relay threads and
// touch only this and their own sockets, never the forwarder's loop or its state there, so that the
// loop may end before they do. Everything in it is guarded by `mutex`.
struct detail::RelayBook : std::enable_shared_from_this<RelayBook> {
    RelayBook(std::shared_ptr<spdlog::logger> logger, RelayPath path)
        : logger(std::move(logger)), path(path) {}

    const std::shared_ptr<spdlog::logger> logger;
    const RelayPath path;
    std::mutex mutex;
    // Local endpoints (address and port) of the relay's connections to "localhost", open or being
    // opened.
    std::multiset<tcp::endpoint> outgoing;
    // The tasks of the connections that have not ended: their set-ups and relays.
    std::vector<std::shared_ptr<ConnectionTask>> tasks;
    // The connections open from each peer address in this session, counted from the admission of
    // a connection to the end of both its relays (or of its set-up), and whether a refusal has been
    // logged since the peer last had fewer than RELAY_MAX_CONNECTIONS_PER_PEER. A peer with no
    // connection has no entry.
    struct Peer {
        std::size_t open = 0;
        bool refusal_logged = false;
    };
    std::map<asio::ip::address, Peer> peers;
    // The listening session whose connections may add tasks: 0 from a stop to the next start.
    std::uint64_t session = 0;
    std::uint64_t last_session = 0;

    // Starts a session and answers it.
    std::uint64_t open() {
        std::lock_guard lock(mutex);
        session = ++last_session;
        return session;
    }

    // Ends the session and answers its tasks, now forgotten, for the caller to cancel. The
    // session's connections count no more: they are closed soon after.
    std::vector<std::shared_ptr<ConnectionTask>> close() {
        std::lock_guard lock(mutex);
        session = 0;
        peers.clear();
        return std::exchange(tasks, {});
    }

    enum class Admission { admitted, refused, session_ended };

    // Counts a connection from `peer` in `of_session` when the peer has fewer than its bound open;
    // the caller then releases it once. A refusal is logged once until the peer is below its bound
    // again.
    Admission admit(std::uint64_t of_session, const asio::ip::address& peer, int port) {
        std::size_t open = 0;
        {
            std::lock_guard lock(mutex);
            if (of_session != session) return Admission::session_ended;
            Peer& counted = peers[peer];
            if (counted.open < RELAY_MAX_CONNECTIONS_PER_PEER) {
                ++counted.open;
                return Admission::admitted;
            }
            if (counted.refusal_logged) return Admission::refused;
            counted.refusal_logged = true;
            open = counted.open;
        }
        logger->warn(LOG_RELAY_PEER_LIMIT, port, peer.to_string(), open, RELAY_MAX_CONNECTIONS_PER_PEER);
        return Admission::refused;
    }

    // Uncounts a connection that `admit` admitted; nothing when its session has ended since.
    void release(std::uint64_t of_session, const asio::ip::address& peer) {
        std::lock_guard lock(mutex);
        if (of_session != session) return;
        const auto counted = peers.find(peer);
        if (counted == peers.end()) return;
        if (--counted->second.open == 0)
            peers.erase(counted);
        else
            counted->second.refusal_logged = false;
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }

    // A connection from one of our own connections to "localhost" comes from a listed endpoint. The
    // port alone does not say it: once connected, our socket holds its port on its own address only,
    // and a client at another local address (127.0.0.2, the host's LAN address) may get the same
    // port number.
    bool from_ourselves(const tcp::endpoint& peer) {
        std::lock_guard lock(mutex);
        return outgoing.count(peer) > 0;
    }

    // Runs `body` on `strand` as a task of `of_session`, which forgets itself when it ends. False,
    // with `body` dropped, when that session has ended: the stop has cancelled the tasks it had.
    bool spawn(std::uint64_t of_session, const Strand& strand, OnStrand<void> body, int port);
};

namespace {

using Book = detail::RelayBook;

// Lists a local endpoint in the book's `outgoing` while it lives.
class OutgoingEndpoint {
  public:
    OutgoingEndpoint(std::shared_ptr<Book> book, tcp::endpoint endpoint)
        : _book(std::move(book)), _endpoint(std::move(endpoint)) {
        std::lock_guard lock(_book->mutex);
        _book->outgoing.insert(_endpoint);
    }
    ~OutgoingEndpoint() {
        std::lock_guard lock(_book->mutex);
        if (auto found = _book->outgoing.find(_endpoint); found != _book->outgoing.end())
            _book->outgoing.erase(found);
    }
    OutgoingEndpoint(const OutgoingEndpoint&) = delete;
    OutgoingEndpoint& operator=(const OutgoingEndpoint&) = delete;

  private:
    const std::shared_ptr<Book> _book;
    const tcp::endpoint _endpoint;
};

// Keeps one admitted connection counted for its peer while it lives.
class PeerSlot {
  public:
    PeerSlot(std::shared_ptr<Book> book, std::uint64_t session, asio::ip::address peer)
        : _book(std::move(book)), _session(session), _peer(std::move(peer)) {}
    ~PeerSlot() { _book->release(_session, _peer); }
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;

  private:
    const std::shared_ptr<Book> _book;
    const std::uint64_t _session;
    const asio::ip::address _peer;
};

// A connected pair: the accepted client and the relay's own connection to "localhost". Each of its
// two relays runs on a strand of its own, so that one connection's two directions may use two
// threads; they share the sockets only as the kernel's descriptors (splice, send, receive, shutdown)
// and through the reactor's waits, which take their own lock, and the sockets are closed when the
// pair ends. Its port stays listed, and its peer's slot taken, while the pair lives: until both
// relays, which share it, have ended (their frames, which hold it, end before their tasks are
// forgotten).
struct Connection {
    std::unique_ptr<PeerSlot> slot;
    std::unique_ptr<OutgoingEndpoint> listed;
    Socket client;
    Socket local;
};

}  // namespace

bool Book::spawn(std::uint64_t of_session, const Strand& strand, OnStrand<void> body, int port) {
    auto task = std::make_shared<ConnectionTask>(strand);
    {
        std::lock_guard lock(mutex);
        if (of_session != session) return false;
        tasks.push_back(task);
    }
    // A stop that takes the task from here on cancels it on `strand`, so not before co_spawn has
    // bound the signal: the caller is either on the loop, as stop is, or on `strand` already.
    auto on_end = [book = shared_from_this(), task, port](const std::exception_ptr& error) {
        task->done = true;
        if (error && !is_cancellation(error))
            util::log_with_details(*book->logger, fmt::format(LOG_RELAY_TASK_ERROR, port), error);
        std::lock_guard lock(book->mutex);
        std::erase(book->tasks, task);
    };
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), std::move(on_end)));
    return true;
}

// Owned by the forwarder and its listener's tasks; touched only on the loop.
struct detail::RelayState : std::enable_shared_from_this<RelayState> {
    RelayState(std::shared_ptr<spdlog::logger> logger, RelayThreads& relay_threads,
               PortForwarder::AddressSource addresses, asio::any_io_executor loop, RelayPath path)
        : logger(std::move(logger)),
          relay_threads(relay_threads),
          addresses(std::move(addresses)),
          loop(std::move(loop)),
          book(std::make_shared<Book>(this->logger, path)) {}

    std::shared_ptr<spdlog::logger> logger;
    RelayThreads& relay_threads;
    PortForwarder::AddressSource addresses;
    asio::any_io_executor loop;
    const std::shared_ptr<Book> book;
    // The listener's task, recorded from start to stop, running or not.
    std::shared_ptr<ListenerTask> listener;
    // The listening sockets of the current listener, closed by stop at once.
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;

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

// The bytes relayed in one direction: "in" from a LAN client to the phone, "out" back to it.
std::atomic<std::uint64_t>& relayed_bytes(const char* direction) {
    static util::Counter& counter = util::MetricsRegistry::instance().counter(
        "telvane_relayed_bytes_total",
        "Bytes relayed between LAN clients and the phones' forwarded ports, by direction (in: to the phone).",
        {"direction"});
    return counter.with({direction});
}

// How a direction's relay ended: its source ended or failed, its destination failed or it was
// stopped (`ended`), or the kernel refused to splice its sockets before any byte moved (`refused`:
// the relay copies instead).
enum class Relayed { ended, refused };

// One direction of a relayed connection, in both ways of moving it: each read and write (or
// splice) is tried at once (the sockets are non-blocking) and the relay waits on its strand only
// when its source has nothing to read or its destination no room; after RELAY_BURST moves without
// a wait it lets the other connections on its thread run. That spares a trip through the
// scheduler's queue for each read and write, which costs about a third of a relay's throughput.
class DirectionRelay {
  public:
    DirectionRelay(Socket& source, Socket& destination, std::atomic<std::uint64_t>& relayed,
                   asio::cancellation_state cancelled)
        : _source(source), _destination(destination), _relayed(relayed), _cancelled(cancelled) {}

    // Through a pipe of its own: source to pipe, then the whole pipe to the destination, before
    // it takes more from the source.
    OnStrand<Relayed> splice() {
        if (!_sigpipe_blocked()) co_return Relayed::refused;
        Pipe pipe;
        if (!pipe.is_open()) co_return Relayed::refused;
        bool moved = false;
        for (;;) {
            const ssize_t taken = ::splice(_source.native_handle(), nullptr, pipe.write_end(), nullptr,
                                           RELAY_SPLICE_SIZE, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (taken == 0) co_return Relayed::ended;  // end of stream
            if (taken < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    if (!co_await _wait(_source, tcp::socket::wait_read)) co_return Relayed::ended;
                    continue;
                }
                if (!moved && (errno == EINVAL || errno == ENOSYS)) co_return Relayed::refused;
                co_return Relayed::ended;
            }
            moved = true;
            auto left = static_cast<std::size_t>(taken);
            while (left > 0) {
                const ssize_t given = ::splice(pipe.read_end(), nullptr, _destination.native_handle(),
                                               nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (given > 0) {
                    left -= static_cast<std::size_t>(given);
                    _relayed.fetch_add(static_cast<std::uint64_t>(given), std::memory_order_relaxed);
                } else if (given < 0 && errno == EINTR) {
                    continue;
                } else if (given < 0 && errno == EAGAIN) {
                    if (!co_await _wait(_destination, tcp::socket::wait_write)) co_return Relayed::ended;
                } else {
                    if (given < 0 && errno == EPIPE) _take_pending_sigpipe();
                    co_return Relayed::ended;
                }
            }
            if (!co_await _take_turn()) co_return Relayed::ended;
        }
    }

    // Through a buffer of RELAY_READ_SIZE bytes: each read written out whole before the next.
    OnStrand<void> copy() {
        std::array<char, RELAY_READ_SIZE> buffer;
        error_code ec;
        for (;;) {
            const std::size_t length = _source.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block) {
                if (!co_await _wait(_source, tcp::socket::wait_read)) co_return;
                continue;
            }
            if (ec) co_return;  // end of stream, or an error
            std::size_t written = 0;
            while (written < length) {
                written +=
                    _destination.write_some(asio::buffer(buffer.data() + written, length - written), ec);
                if (ec == asio::error::would_block) {
                    if (!co_await _wait(_destination, tcp::socket::wait_write)) co_return;
                } else if (ec) {
                    co_return;
                }
            }
            _relayed.fetch_add(length, std::memory_order_relaxed);
            if (!co_await _take_turn()) co_return;
        }
    }

  private:
    // A pipe of the relay's own, both ends non-blocking, closed with it.
    class Pipe {
      public:
        Pipe() {
            int ends[2];
            if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
            _read = ends[0];
            _write = ends[1];
            // Larger than a pipe's default where the system allows; the default otherwise.
            ::fcntl(_write, F_SETPIPE_SZ, static_cast<int>(RELAY_SPLICE_SIZE));
        }
        ~Pipe() {
            if (_read >= 0) ::close(_read);
            if (_write >= 0) ::close(_write);
        }
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
        bool is_open() const { return _read >= 0; }
        int read_end() const { return _read; }
        int write_end() const { return _write; }

      private:
        int _read = -1;
        int _write = -1;
    };

    // A splice into a socket whose peer has gone raises SIGPIPE at the thread, as a send without
    // MSG_NOSIGNAL would: the relay threads block it (RelayThreads), and the relay takes the
    // pending signal away again so that nothing is left for later.
    static void _take_pending_sigpipe() {
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        sigset_t pending;
        if (::sigpending(&pending) != 0 || ::sigismember(&pending, SIGPIPE) != 1) return;
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }

    // True on a thread that blocks SIGPIPE, as the relay threads do: only there may a relay splice.
    static bool _sigpipe_blocked() {
        sigset_t blocked;
        return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && ::sigismember(&blocked, SIGPIPE) == 1;
    }

    // Waits until `socket` is ready; false when the wait failed or the relay was stopped.
    OnStrand<bool> _wait(Socket& socket, tcp::socket::wait_type what) {
        error_code ec;
        co_await socket.async_wait(what, asio::redirect_error(ON_STRAND, ec));
        _burst = 0;
        co_return !ec && !_stopped();
    }

    // After RELAY_BURST moves in a row, lets the thread's other work run; false when the relay was
    // stopped meanwhile.
    OnStrand<bool> _take_turn() {
        if (++_burst < RELAY_BURST) co_return true;
        _burst = 0;
        co_await asio::post(ON_STRAND);
        co_return !_stopped();
    }

    bool _stopped() const { return _cancelled.cancelled() != asio::cancellation_type::none; }

    Socket& _source;
    Socket& _destination;
    std::atomic<std::uint64_t>& _relayed;
    const asio::cancellation_state _cancelled;
    int _burst = 0;
};

OnStrand<void> relay(std::shared_ptr<Connection> connection, Socket Connection::*from, Socket Connection::*to,
                     std::atomic<std::uint64_t>& relayed, RelayPath path) {
    Socket& source = (*connection).*from;
    Socket& destination = (*connection).*to;
    ShutDownOnExit shut_destination(destination);
    DirectionRelay direction(source, destination, relayed, co_await asio::this_coro::cancellation_state);
    if (path == RelayPath::splice && co_await direction.splice() == Relayed::ended) co_return;
    co_await direction.copy();
}

// Connects an accepted client to "localhost" at the port it arrived at and starts the two relays:
// the client's bytes on the strand the client's socket was accepted on, the way back on
// `back_strand`. When "localhost" cannot be reached, or the client's address has as many
// connections open as it may, the client is closed.
OnStrand<void> connect_and_relay(std::shared_ptr<Book> book, Socket client, int port, std::uint64_t session,
                                 Strand back_strand) {
    error_code ec;
    const tcp::endpoint arrival = client.local_endpoint(ec);
    if (ec) co_return;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec || book->from_ourselves(peer)) co_return;
    if (book->admit(session, peer.address(), port) != Book::Admission::admitted) co_return;
    auto slot = std::make_unique<PeerSlot>(book, session, peer.address());

    const Strand strand = co_await asio::this_coro::executor;
    // Resolved in place: "localhost" comes from the hosts file, and the resolver's own thread
    // would be one more hand-over.
    tcp::resolver resolver(strand.get_inner_executor());
    const auto targets = resolver.resolve("localhost", std::to_string(arrival.port()), ec);
    if (ec) co_return;

    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    Socket local(strand);
    std::unique_ptr<OutgoingEndpoint> listed;
    for (const auto& target : targets) {
        if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
        // Bound to the target's own address (a local one: "localhost") and listed before
        // connecting, so that the endpoint it connects from is known before the connection can
        // arrive at a listener of ours.
        const tcp::endpoint endpoint = target.endpoint();
        local.open(endpoint.protocol(), ec);
        if (!ec) local.bind(tcp::endpoint(endpoint.address(), 0), ec);
        tcp::endpoint outgoing;
        if (!ec) outgoing = local.local_endpoint(ec);
        if (ec) {
            local.close(ec);
            continue;
        }
        listed = std::make_unique<OutgoingEndpoint>(book, outgoing);
        co_await local.async_connect(endpoint, asio::redirect_error(ON_STRAND, ec));
        if (!ec) break;
        listed.reset();
        local.close(ec);
    }
    if (!listed) co_return;
    // Once, before the relays share the sockets: they then only read the sockets' state.
    client.non_blocking(true, ec);
    if (!ec) local.non_blocking(true, ec);
    if (ec) co_return;
    auto connection = std::make_shared<Connection>(
        Connection{std::move(slot), std::move(listed), std::move(client), std::move(local)});
    // Refused after a stop while the connection was made: the pair then closes here.
    static std::atomic<std::uint64_t>& relayed_in = relayed_bytes("in");
    static std::atomic<std::uint64_t>& relayed_out = relayed_bytes("out");
    if (!book->spawn(session, strand,
                     relay(connection, &Connection::client, &Connection::local, relayed_in, book->path),
                     port))
        co_return;
    // Spawned from its own strand, where a stop's cancellation of it is emitted (see spawn).
    asio::post(back_strand, [book, session, back_strand, connection = std::move(connection), port] {
        book->spawn(session, back_strand,
                    relay(connection, &Connection::local, &Connection::client, relayed_out, book->path),
                    port);
    });
}

asio::awaitable<void> accept_connections(std::shared_ptr<State> state,
                                         std::shared_ptr<tcp::acceptor> acceptor, int port,
                                         std::uint64_t session) {
    error_code ec;
    const std::string address = acceptor->local_endpoint(ec).address().to_string();
    asio::steady_timer pause(state->loop);
    for (;;) {
        // Each connection gets a strand of the relay threads of its own; its sockets live there.
        const Strand strand = state->relay_threads.strand();
        Socket client =
            co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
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
        state->book->spawn(
            session, strand,
            connect_and_relay(state->book, std::move(client), port, session, state->relay_threads.strand()),
            port);
    }
}

// The listener task: the accept loops of all listening sockets, cancelled together.
asio::awaitable<void> run_listener(std::shared_ptr<State> state,
                                   std::vector<std::shared_ptr<tcp::acceptor>> acceptors, int port,
                                   std::uint64_t session) {
    if (acceptors.empty()) co_return;
    using AcceptLoop = decltype(asio::co_spawn(
        state->loop, accept_connections(state, acceptors.front(), port, session), asio::deferred));
    std::vector<AcceptLoop> loops;
    loops.reserve(acceptors.size());
    for (const auto& acceptor : acceptors)
        loops.push_back(
            asio::co_spawn(state->loop, accept_connections(state, acceptor, port, session), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(loops));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace

bool State::start(int port) {
    if (listener) return false;
    const std::uint64_t session = book->open();
    acceptors = open_listeners(*this, addresses(), port);
    listener = std::make_shared<ListenerTask>(loop);
    // The handler runs on the loop; the task stays recorded, running or not, until stop.
    auto on_end = [task = listener, logger = logger, port](const std::exception_ptr& error) {
        task->done = true;
        if (error && !is_cancellation(error))
            util::log_with_details(*logger, fmt::format(LOG_RELAY_TASK_ERROR, port), error);
    };
    asio::co_spawn(loop, run_listener(shared_from_this(), acceptors, port, session),
                   asio::bind_cancellation_slot(listener->cancel.slot(), std::move(on_end)));
    return true;
}

bool State::stop() {
    if (!listener) return false;
    for (const auto& acceptor : acceptors) {
        error_code ignored;
        acceptor->close(ignored);
    }
    acceptors.clear();
    cancel(std::exchange(listener, nullptr));
    // No connection adds a task once the session has ended, so these are all there are.
    for (const auto& task : book->close())
        cancel(task);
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

PortForwarder::PortForwarder(std::shared_ptr<spdlog::logger> logger, RelayThreads& relay_threads,
                             asio::any_io_executor loop, AddressSource addresses, RelayPath path)
    : _state(std::make_shared<State>(std::move(logger), relay_threads, std::move(addresses), std::move(loop),
                                     path)) {}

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
    co_return (state->listener ? 1 : 0) + state->book->count();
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

}  // namespace telvane::net

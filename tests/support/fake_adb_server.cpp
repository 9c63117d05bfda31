/*
 * Plays the server side of the adb protocol on loopback sockets, in two layers. The lower layer
 * accepts connections and runs a script on one thread per connection, which reads, writes and
 * waits through a small connection object. The upper layer supplies such a script: it reads a host
 * request and answers it from canned state, and after a transport request it reads a second
 * request on the same connection that names the device service. Test threads set the answers and
 * read the records while connection threads use them, so each layer has a mutex of its own for
 * what they share.
 */
#include "support/fake_adb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace telvane::test {

// A stream socket may hand over fewer bytes than asked for, so this loops until `count` are in. A
// count of 0 gives an empty string without touching the socket, which is how a frame with length 0
// gets its empty payload.
std::optional<std::string> FakeAdbConnection::read_exact(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(_fd, bytes.data() + have, count - have, 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 is the end of the stream, a negative value an error; either way the bytes read so far
        // are dropped.
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<std::string> FakeAdbConnection::read_request() {
    const auto length_text = read_exact(4);
    if (!length_text) return std::nullopt;
    std::size_t length = 0;
    for (const char c : *length_text) {
        // Only lower-case hex digits count. "000c" followed by "host:version" gives 0, 0, 0, then
        // 0 * 16 + 12 = 12, the length of that text.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        length = length * 16 + static_cast<std::size_t>(digit);
    }
    auto request = read_exact(length);
    // A request cut off midway is not recorded. A whole one is recorded before the script can
    // answer it, so a client that has its answer will find the request in requests().
    if (request) {
        std::lock_guard lock(_server._mutex);
        _server._requests.push_back(*request);
    }
    return request;
}

void FakeAdbConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; without it SIGPIPE would by default end the
        // whole test process.
        const ssize_t sent = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the client is gone: the script goes on, its writes are lost
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void FakeAdbConnection::fail(std::string_view message) {
    char length[8];
    // "closed" goes out as "FAIL0006closed". Four hex digits carry lengths up to ffff, 65535
    // bytes.
    std::snprintf(length, sizeof length, "%04zx", message.size());
    write("FAIL" + std::string(length) + std::string(message));
}

// The packet is the id byte, the payload length as four bytes with the lowest first, then the
// payload. Id 1 with "hi" becomes 01 02 00 00 00 68 69.
void FakeAdbConnection::shell_packet(std::uint8_t id, std::string_view payload) {
    std::string packet(1, static_cast<char>(id));
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8)
        packet.push_back(static_cast<char>((size >> shift) & 0xff));
    packet.append(payload);
    write(packet);
}

// Reads and drops whatever the client still sends until recv reports the end or an error, and
// counts that as the client's close.
bool FakeAdbConnection::wait_for_client_close() {
    char byte;
    while (true) {
        const ssize_t got = ::recv(_fd, &byte, 1, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        // The server's destructor shuts the socket down too, which ends recv in the same way. It
        // sets the flag before that, so such an end is not counted as the client's.
        if (_server._stopping) return false;
        {
            // Counting under the mutex keeps a waiter in wait_for_client_closes from missing the
            // change between its check and its sleep.
            std::lock_guard lock(_server._mutex);
            ++_server._client_closes;
        }
        _server._closed.notify_all();
        return true;
    }
}

bool FakeAdbConnection::client_gone() {
    char bytes[4096];
    while (true) {
        const ssize_t got = ::recv(_fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) continue;  // what the client sent is read and dropped
        // 0 means the client closed. EAGAIN and EWOULDBLOCK mean the connection is open with
        // nothing to read; an interrupted call also counts as open, so a polling caller simply
        // looks again.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// Shuts the connection down but keeps the descriptor, which the server still lists. Closing it
// here would let the system reuse the number, and the server's destructor would then shut down and
// close somebody else's descriptor.
void FakeAdbConnection::close() {
    ::shutdown(_fd, SHUT_RDWR);
}

FakeAdbServer::FakeAdbServer(Script script) : _script(std::move(script)) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::runtime_error("fake adb server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 64) != 0) {
        ::close(_listener);
        throw std::runtime_error("fake adb server: bind");
    }
    socklen_t size = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known, so clients can connect as soon
    // as the constructor returns.
    _acceptor = std::thread([this] { _accept_loop(); });
}

// The order matters: set the flag, wake the acceptor and join it so that no connection can be
// added, shut the connections down to wake blocked reads, join their threads, and only then close
// the descriptors those threads were using.
FakeAdbServer::~FakeAdbServer() {
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    _acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(_mutex);
        for (const int fd : _connections)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are taken out and joined without the mutex, because a script that is
        // finishing may need it in read_request or wait_for_client_close; joining under the lock
        // could deadlock.
        threads.swap(_threads);
    }
    for (auto& thread : threads)
        thread.join();
    for (const int fd : _connections)
        ::close(fd);
    ::close(_listener);
}

void FakeAdbServer::_accept_loop() {
    while (!_stopping) {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up before being accepted is no reason to
            // stop. Any other error ends the loop, including the one caused by the destructor
            // shutting the listener down.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(_mutex);
        // Checked again under the mutex, since the destructor may have set the flag while accept4
        // was returning; such a connection gets no script.
        if (_stopping) {
            ::close(fd);
            return;
        }
        // Listed before its thread starts, so the destructor can wake every script that is
        // running.
        _connections.push_back(fd);
        // The descriptor is captured by value and the connection object lives on the thread's own
        // stack. When the script returns, the close gives the client its end of stream.
        _threads.emplace_back([this, fd] {
            FakeAdbConnection connection(*this, fd);
            _script(connection);
            connection.close();
        });
    }
}

int FakeAdbServer::client_closes() const {
    std::lock_guard lock(_mutex);
    return _client_closes;
}

bool FakeAdbServer::wait_for_client_closes(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(_mutex);
    // The condition is checked before sleeping, so a count already reached returns at once. When
    // the bound passes, the result is whatever the condition says then.
    return _closed.wait_for(lock, bound, [&] { return _client_closes >= count; });
}

std::vector<std::string> FakeAdbServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

}  // namespace telvane::test

namespace telvane::test {

namespace {

std::string length_prefixed(std::string_view text) {
    char length[8];
    // "0029" becomes "00040029": four hex digits of length, then the text.
    std::snprintf(length, sizeof length, "%04zx", text.size());
    return std::string(length) + std::string(text);
}

// Reads four bytes, lowest first, so `bytes` must hold at least four. 05 01 00 00 is taken from
// the last byte back: 0, 0, 1, then 1 * 256 + 5 = 261. The unsigned cast keeps bytes from 0x80 up
// from being sign-extended into the higher ones.
std::uint32_t le32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// The eight-byte head of a sync frame: a four-letter id and the value in the byte order le32
// reads.
std::string sync_word(std::string_view id, std::uint32_t value) {
    std::string out(id);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    return out;
}

// "tcp:7000" -> "7000".
std::string port_of(const std::string& spec) {
    // The last colon counts; a spec without one comes back whole.
    const auto colon = spec.rfind(':');
    return colon == std::string::npos ? spec : spec.substr(colon + 1);
}

}  // namespace

// _server is the last member, so everything _serve uses is already constructed when the first
// connection thread runs.
ScriptedAdbServer::ScriptedAdbServer(std::string serial)
    : _serial(std::move(serial)), _server([this](FakeAdbConnection& connection) { _serve(connection); }) {
    // Copied into a string because setenv below may invalidate the pointer getenv returned. If the
    // variable was not set, _old_port stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("ANDROID_ADB_SERVER_PORT")) _old_port = old;
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(_server.port()).c_str(), 1);
}

// Ends the track loops and restores the environment. The connection threads are joined after this
// body, when _server, declared last, is destroyed first, while the members they use still exist.
ScriptedAdbServer::~ScriptedAdbServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    if (_old_port) {
        ::setenv("ANDROID_ADB_SERVER_PORT", _old_port->c_str(), 1);
    } else {
        ::unsetenv("ANDROID_ADB_SERVER_PORT");
    }
}

void ScriptedAdbServer::answer(const std::string& output) {
    std::lock_guard lock(_mutex);
    _default_output = output;
}

void ScriptedAdbServer::answer_each(const std::vector<std::string>& outputs) {
    std::lock_guard lock(_mutex);
    _each = outputs;
    // Starts the numbering again, so outputs[0] goes to the next command however many came before.
    _command_count = 0;
}

void ScriptedAdbServer::on(const std::string& pattern, const std::string& output) {
    std::lock_guard lock(_mutex);
    _rules.emplace_back(pattern, output);
}

void ScriptedAdbServer::fail_on(const std::string& pattern, const std::string& message) {
    std::lock_guard lock(_mutex);
    _failures.emplace_back(pattern, message);
}

void ScriptedAdbServer::hang() {
    std::lock_guard lock(_mutex);
    _hang = true;
}

void ScriptedAdbServer::answer_every_serial() {
    std::lock_guard lock(_mutex);
    _every_serial = true;
}

void ScriptedAdbServer::set_features(const std::vector<std::string>& features) {
    std::lock_guard lock(_mutex);
    _features = features;
}

void ScriptedAdbServer::respond(Responder responder) {
    std::lock_guard lock(_mutex);
    _responder = std::move(responder);
}

void ScriptedAdbServer::on_push(PushHook hook) {
    std::lock_guard lock(_mutex);
    _push_hook = std::move(hook);
}

std::vector<std::vector<std::string>> ScriptedAdbServer::calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
}

// The call is recorded whether or not a responder is set. With the serial "abc" named, {"shell",
// "ls"} is recorded as {"-s", "abc", "shell", "ls"}.
std::optional<ScriptedAdbServer::Reply> ScriptedAdbServer::_call(std::vector<std::string> call,
                                                                 const std::string& named) {
    if (!named.empty()) call.insert(call.begin(), {"-s", named});
    Responder responder;
    {
        std::lock_guard lock(_mutex);
        _calls.push_back(call);
        // Copied so that it runs without the mutex: a responder may then use this object's own
        // methods, which would deadlock if the lock were held.
        responder = _responder;
    }
    if (!responder) return std::nullopt;
    return responder(call);
}

void ScriptedAdbServer::show_devices(const std::string& lines) {
    {
        std::lock_guard lock(_mutex);
        _device_lines = lines;
        // Track streams compare this number and not the text, so showing the same lines again
        // still sends them again.
        ++_list_version;
    }
    _changed.notify_all();
}

void ScriptedAdbServer::restart_with(const std::string& lines) {
    {
        std::lock_guard lock(_mutex);
        // Streams open now keep the old generation and end; those opened later start with the new
        // one. Both changes are made under one lock, so an old stream never sends the new list.
        ++_track_generation;
        _device_lines = lines;
        ++_list_version;
    }
    _changed.notify_all();
}

std::vector<std::string> ScriptedAdbServer::services() const {
    std::lock_guard lock(_mutex);
    return _services;
}

std::vector<std::string> ScriptedAdbServer::commands() const {
    std::lock_guard lock(_mutex);
    return _commands;
}

std::vector<ScriptedAdbServer::Push> ScriptedAdbServer::pushes() const {
    std::lock_guard lock(_mutex);
    return _pushes;
}

std::vector<std::string> ScriptedAdbServer::installs() const {
    std::lock_guard lock(_mutex);
    return _installs;
}

int ScriptedAdbServer::track_streams() const {
    std::lock_guard lock(_mutex);
    return _open_tracks;
}

void ScriptedAdbServer::forget() {
    std::lock_guard lock(_mutex);
    _services.clear();
    _commands.clear();
    _calls.clear();
    _pushes.clear();
    _installs.clear();
    // The answer_each outputs start from the first again. The requests and client closes kept by
    // _server are not cleared.
    _command_count = 0;
}

std::optional<std::string> ScriptedAdbServer::_failure(const std::string& request) const {
    std::lock_guard lock(_mutex);
    // Patterns are plain substrings, tried in the order they were added; an empty pattern matches
    // every request.
    for (const auto& [pattern, message] : _failures)
        if (request.find(pattern) != std::string::npos) return message;
    return std::nullopt;
}

std::string ScriptedAdbServer::_output_for(const std::string& command) {
    std::lock_guard lock(_mutex);
    // Each command takes a number even if a rule answers it. With the outputs {"a", "b"} and a
    // rule for "x", the commands "x" and "y" get the rule's output and "b".
    const std::size_t index = _command_count++;
    for (const auto& [pattern, output] : _rules)
        if (command.find(pattern) != std::string::npos) return output;
    if (index < _each.size()) return _each[index];
    return _default_output;
}

std::string ScriptedAdbServer::_devices_text() const {
    std::lock_guard lock(_mutex);
    return _device_lines;
}

void ScriptedAdbServer::_serve(FakeAdbConnection& connection) {
    const std::optional<std::string> request = connection.read_request();
    if (!request) return;
    // Checked before the request is told apart, so fail_on wins over every host service, known or
    // not.
    if (const auto failure = _failure(*request)) {
        connection.fail(*failure);
        return;
    }
    const std::string& r = *request;
    if (r == "host:version") {
        connection.okay();
        connection.write(length_prefixed("0029"));
    } else if (r == "host:features" || (r.starts_with("host-serial:") && r.ends_with(":features"))) {
        // The 12 characters of "host-serial:" and the 9 of ":features" are cut off:
        // "host-serial:abc:features" has 24, which leaves 3, "abc".
        const std::string serial = r == "host:features" ? _serial : r.substr(12, r.size() - 12 - 9);
        if (serial != _serial && !_every_serial) {
            connection.fail("device '" + serial + "' not found");
            return;
        }
        std::string list;
        {
            std::lock_guard lock(_mutex);
            for (const std::string& feature : _features)
                list += (list.empty() ? "" : ",") + feature;
        }
        connection.okay();
        connection.write(length_prefixed(list));
    } else if (r == "host:devices" || r == "host:devices-l") {
        connection.okay();
        connection.write(length_prefixed(_devices_text()));
    } else if (r == "host:track-devices" || r == "host:track-devices-l") {
        _track(connection);
    } else if (r.find(":forward:") != std::string::npos && r.starts_with("host")) {
        // In "host-serial:abc:forward:tcp:7000;tcp:5000" the marker is at 15, so the serial is the
        // 15 - 12 = 3 characters "abc". Skipping the marker's 9 characters leaves the pair, split
        // at the semicolon into "tcp:7000" and "tcp:5000".
        const auto at = r.find(":forward:");
        const std::string named = r.starts_with("host-serial:") ? r.substr(12, at - 12) : "";
        const std::string pair = r.substr(at + 9);
        const std::string local = pair.substr(0, pair.find(';'));
        const std::string remote = pair.substr(pair.find(';') + 1);
        const std::optional<Reply> reply = _call({"-a", "forward", local, remote}, named);
        // The flag is copied so that the wait below does not hold the mutex, which would stall
        // every other connection.
        bool hang = false;
        {
            std::lock_guard lock(_mutex);
            hang = _hang;
        }
        if (hang || (reply && reply->hang)) {
            connection.wait_for_client_close();
        } else if (reply && reply->fail) {
            // The first OKAY accepts the request and a second status gives its result, so a
            // failing forward is OKAY followed by FAIL. Success for tcp:7000 is
            // "OKAYOKAY00047000".
            connection.write("OKAY");
            connection.fail(*reply->fail);
        } else {
            connection.write("OKAYOKAY" + length_prefixed(port_of(local)));
        }
    } else if (r.find(":killforward:") != std::string::npos && r.starts_with("host")) {
        const auto at = r.find(":killforward:");
        const std::string named = r.starts_with("host-serial:") ? r.substr(12, at - 12) : "";
        const std::optional<Reply> reply = _call({"forward", "--remove", r.substr(at + 13)}, named);
        if (reply && reply->fail) {
            connection.write("OKAY");
            connection.fail(*reply->fail);
        } else {
            connection.write("OKAYOKAY");
        }
    } else if (r.starts_with("host:transport")) {
        // "host:transport:" has 15 characters and the serial follows. transport-any stands for the
        // scripted device and so passes the check below.
        const std::string named = r == "host:transport-any" ? _serial : r.substr(15);
        if (named != _serial && !_every_serial) {
            connection.fail("device '" + named + "' not found");
            return;
        }
        connection.okay();
        const std::optional<std::string> service = connection.read_request();
        if (!service) return;
        {
            std::lock_guard lock(_mutex);
            // Recorded before the failure check, so a service that fail_on refuses still shows in
            // services().
            _services.push_back(*service);
        }
        if (const auto failure = _failure(*service)) {
            connection.fail(*failure);
            return;
        }
        // An empty name for transport-any keeps "-s" out of the recorded call.
        _device_service(connection, *service, r == "host:transport-any" ? "" : named);
    } else {
        connection.fail("unknown host service");
    }
}

// Turns the service into adb's words, records them and asks the responder, then settles a hang or
// a failure; only what is left gets a canned answer.
void ScriptedAdbServer::_device_service(FakeAdbConnection& connection, const std::string& service,
                                        const std::string& named) {
    bool hang = false;
    {
        std::lock_guard lock(_mutex);
        hang = _hang;
    }
    // Only the first colon splits: "shell,v2,raw:getprop x" gives the kind "shell,v2,raw" and the
    // rest "getprop x".
    const auto colon = service.find(':');
    const std::string kind = service.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : service.substr(colon + 1);
    std::vector<std::string> words;
    if (kind.starts_with("shell")) {
        words.push_back("shell");
        for (std::size_t at = 0; at <= rest.size();) {
            const auto blank = rest.find(' ', at);
            const std::size_t end = blank == std::string::npos ? rest.size() : blank;
            // Runs of blanks give no empty words: "ls  -l" yields "ls" and "-l".
            if (end > at) words.push_back(rest.substr(at, end - at));
            at = end + 1;
        }
    } else if (kind == "exec" && rest.starts_with("cmd package 'install'")) {
        words = {"install", "-r"};
    } else if (kind == "reverse" && rest.starts_with("forward:")) {
        const std::string pair = rest.substr(8);
        words = {"-a", "reverse", pair.substr(0, pair.find(';')), pair.substr(pair.find(';') + 1)};
    } else if (kind == "reverse" && rest.starts_with("killforward:")) {
        words = {"reverse", "--remove", rest.substr(12)};
    }
    std::optional<Reply> reply;
    // sync, reboot and any exec other than an install have no words at this point, so they are not
    // recorded as calls here; _sync records each push itself.
    if (!words.empty()) reply = _call(words, named);
    if (hang || (reply && reply->hang)) {
        // OKAY first, so the client believes the service has opened and then waits for output that
        // never comes.
        connection.okay();
        connection.wait_for_client_close();
        return;
    }
    if (reply && reply->fail) {
        connection.fail(*reply->fail);
        return;
    }
    if (kind.starts_with("shell")) {
        {
            std::lock_guard lock(_mutex);
            _commands.push_back(rest);
        }
        // A responder's reply leaves _output_for uncalled and so uses up none of the answer_each
        // outputs.
        const std::string output = reply ? reply->output : _output_for(rest);
        connection.okay();
        if (kind.starts_with("shell,v2")) {
            // Packet 1 is standard output and packet 3 the exit status, a single byte 0. Without
            // v2 there is no framing, and the close after the script marks the end of the output.
            if (!output.empty()) connection.shell_packet(1, output);
            connection.shell_packet(3, std::string(1, '\0'));
        } else {
            connection.write(output);
        }
    } else if (kind == "exec") {
        connection.okay();
        const auto size_at = rest.find(" -S ");
        if (rest.starts_with("cmd package 'install'") && size_at != std::string::npos) {
            // stoul stops at the first character that is not a digit, so arguments after the size
            // do no harm.
            const std::size_t size = std::stoul(rest.substr(size_at + 4));
            const auto bytes = connection.read_exact(size);
            // Taken only after the blocking read, and released at the end of this block because
            // _output_for below locks the same mutex. An upload cut short is recorded as an empty
            // string.
            std::lock_guard lock(_mutex);
            _installs.push_back(bytes.value_or(""));
        }
        connection.write(reply ? reply->output : _output_for(rest));
    } else if (kind == "sync") {
        connection.okay();
        _sync(connection, named);
    } else if (kind == "reverse") {
        if (rest.starts_with("forward:")) {
            const std::string first = rest.substr(8, rest.find(';') - 8);
            connection.write("OKAYOKAY" + length_prefixed(port_of(first)));
        } else {
            connection.write("OKAYOKAY");
        }
    } else if (kind == "reboot") {
        connection.okay();
    } else {
        connection.fail("closed");
    }
}

// Handles frames of a four-byte id and a length until QUIT, a failure or the end of the
// connection, so one sync service can carry several pushes.
void ScriptedAdbServer::_sync(FakeAdbConnection& connection, const std::string& named) {
    while (true) {
        const auto head = connection.read_exact(8);
        if (!head) return;
        const std::string id = head->substr(0, 4);
        const std::uint32_t length = le32(std::string_view(*head).substr(4));
        // Must come before the payload is read, as QUIT is followed by none.
        if (id == "QUIT") return;
        const auto payload = connection.read_exact(length);
        if (!payload) return;
        if (id == "STAT") {
            // Sixteen bytes: the id and three zero words for mode, size and time, which is how the
            // protocol reports a path that does not exist.
            connection.write(sync_word("STAT", 0) + std::string(8, '\0'));
        } else if (id == "SEND") {
            // The mode follows the last comma, in decimal, so a path may hold commas itself:
            // "/a,b,33188" is the path "/a,b" with mode 33188, octal 100644.
            const auto comma = payload->rfind(',');
            Push push{payload->substr(0, comma),
                      static_cast<std::uint32_t>(std::stoul(payload->substr(comma + 1))), ""};
            while (true) {
                const auto chunk_head = connection.read_exact(8);
                if (!chunk_head) return;
                const std::string chunk_id = chunk_head->substr(0, 4);
                const std::uint32_t chunk_length = le32(std::string_view(*chunk_head).substr(4));
                // The number after DONE is the file's modification time, not a length; reading
                // that many bytes would block.
                if (chunk_id == "DONE") break;
                const auto chunk = connection.read_exact(chunk_length);
                if (!chunk) return;
                push.content += *chunk;
            }
            const std::optional<Reply> reply =
                _call({"push", std::to_string(push.content.size()), push.path}, named);
            // A responder's failure comes before a fail_on rule, and the hook is asked only if
            // neither refused the push.
            std::optional<std::string> failure =
                reply && reply->fail ? reply->fail : _failure("SEND " + push.path);
            PushHook hook;
            {
                std::lock_guard lock(_mutex);
                // Copied so that the hook runs without the mutex and may call this object.
                hook = _push_hook;
            }
            if (!failure && hook) failure = hook(push);
            // A refused push stays out of pushes(), though _call has already recorded it. The sync
            // service ends with the FAIL.
            if (failure) {
                connection.write(sync_word("FAIL", static_cast<std::uint32_t>(failure->size())) + *failure);
                return;
            }
            {
                std::lock_guard lock(_mutex);
                _pushes.push_back(push);
            }
            connection.write(sync_word("OKAY", 0));
        } else {
            connection.write(sync_word("FAIL", 7) + "unknown");
            return;
        }
    }
}

void ScriptedAdbServer::_track(FakeAdbConnection& connection) {
    std::unique_lock lock(_mutex);
    const int generation = _track_generation;
    ++_open_tracks;
    // No list version is negative, so the first pass always sends the current list, even an empty
    // one as "0000".
    int sent = -1;
    connection.okay();
    while (!_stopping && _track_generation == generation) {
        if (sent != _list_version) {
            sent = _list_version;
            const std::string list = length_prefixed(_device_lines);
            // A slow client can block the write, so the mutex is released. The loop then checks
            // everything again, which catches a list changed in the meantime.
            lock.unlock();
            connection.write(list);
            lock.lock();
            continue;
        }
        // A client that closes its socket does not signal the condition, so the wait is cut to 20
        // ms and the socket is looked at after each one.
        _changed.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        const bool gone = connection.client_gone();
        lock.lock();
        if (gone) break;
    }
    --_open_tracks;
}

}  // namespace telvane::test

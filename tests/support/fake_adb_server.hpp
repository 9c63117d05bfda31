// A scripted stand-in for the adb server at its socket: it listens on a free loopback port and runs
// a script of the test's on a thread of its own for every connection it accepts, so that a test
// can answer what a real server rarely does (FAIL, a frame cut off, a stream that stops, no answer
// at all, packets a device would not send). Blocking sockets; the destructor closes the listener
// and every connection and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telvane::test {

class FakeAdbServer;

class FakeAdbConnection {
  public:
    // One request: four hex digits of length and that many bytes. None when the client closed
    // the connection (or sent something that is not a request). Noted in the server's requests().
    std::optional<std::string> read_request();
    // Exactly `count` bytes; none when the connection ended first.
    std::optional<std::string> read_exact(std::size_t count);
    void write(std::string_view bytes);
    void okay() { write("OKAY"); }
    // FAIL with the message, length-prefixed.
    void fail(std::string_view message);
    // A shell protocol packet.
    void shell_packet(std::uint8_t id, std::string_view payload);
    // Blocks until the client closes its end; true then, false when the server is being destroyed.
    bool wait_for_client_close();
    // Closes the connection from the server's side.
    void close();
    // True once the client has closed its end; looks without waiting, and drops what the client
    // sent meanwhile.
    bool client_gone();

  private:
    friend class FakeAdbServer;
    FakeAdbConnection(FakeAdbServer& server, int fd) : _server(server), _fd(fd) {}

    FakeAdbServer& _server;
    int _fd;
};

class FakeAdbServer {
  public:
    using Script = std::function<void(FakeAdbConnection&)>;

    explicit FakeAdbServer(Script script);
    ~FakeAdbServer();
    FakeAdbServer(const FakeAdbServer&) = delete;
    FakeAdbServer& operator=(const FakeAdbServer&) = delete;

    std::uint16_t port() const { return _port; }
    // Every request read so far, across connections, in the order they were read.
    std::vector<std::string> requests() const;
    // Connections whose client closed its end while a script waited for it.
    int client_closes() const;
    // Waits until client_closes() reaches `count`, at most `bound`; true when it did.
    bool wait_for_client_closes(int count, std::chrono::milliseconds bound) const;

  private:
    friend class FakeAdbConnection;
    void _accept_loop();

    Script _script;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _closed;
    int _client_closes = 0;
    std::vector<std::string> _requests;
    std::vector<int> _connections;
    std::vector<std::thread> _threads;
    std::thread _acceptor;
};

}  // namespace telvane::test

namespace telvane::test {

// An adb server with one scripted device, at the socket: what the scripted adb program of the
// tests used to stand in for. It answers the host services (version, features, devices, track,
// forward, killforward), the switch to its device (any other serial: FAIL "device '<s>' not
// found"), and the device services the gateway uses: shell,v2 and shell: (the canned output as
// standard output, exit status 0), exec: (an install reads its -S bytes first), sync: (SEND with
// DATA and DONE, STAT, QUIT), reverse:forward and reverse:killforward, reboot:. It records every
// device service, pushed file and streamed install. While it lives, ANDROID_ADB_SERVER_PORT of
// this process points at it.
class ScriptedAdbServer {
  public:
    struct Push {
        std::string path;
        std::uint32_t mode = 0;
        std::string content;
        bool operator==(const Push&) const = default;
    };

    // What a responder answers to one command: its output, or no answer at all (the client's time
    // limit must end it), or FAIL with a message.
    struct Reply {
        std::string output;
        bool hang = false;
        std::optional<std::string> fail;
    };
    // Asked first for every shell, exec, forward and reverse command, with the command as the adb
    // program's words (calls()); none: the other rules answer.
    using Responder = std::function<std::optional<Reply>(const std::vector<std::string>& call)>;

    explicit ScriptedAdbServer(std::string serial = "abc");
    ~ScriptedAdbServer();
    ScriptedAdbServer(const ScriptedAdbServer&) = delete;
    ScriptedAdbServer& operator=(const ScriptedAdbServer&) = delete;

    std::uint16_t port() const { return _server.port(); }
    const std::string& serial() const { return _serial; }

    // The output of every shell and exec command (default: none).
    void answer(const std::string& output);
    // The n-th shell or exec command gets outputs[n]; later ones the answer() output.
    void answer_each(const std::vector<std::string>& outputs);
    // A command (or sync path) holding `pattern` gets `output` (the first matching rule, in the
    // order given; before answer_each and answer).
    void on(const std::string& pattern, const std::string& output);
    // A request holding `pattern` (a host service, a device service, or "SEND <path>" of a
    // push) is answered FAIL with `message`.
    void fail_on(const std::string& pattern, const std::string& message);
    // Device services (and forwards) are never answered: the client's time limit must end them.
    void hang();
    void set_features(const std::vector<std::string>& features);
    // Every serial names the device (none is "not found").
    void answer_every_serial();
    void respond(Responder responder);
    // Asked for every push once its bytes are in, before it is answered; a message makes the
    // device answer FAIL with it.
    using PushHook = std::function<std::optional<std::string>(const Push&)>;
    void on_push(PushHook hook);
    // The lines host:devices and host:track-devices-l answer ("A\tdevice\nB\toffline\n");
    // every track stream gets the new list.
    void show_devices(const std::string& lines);
    // Ends every track stream (a server that went away) and lists `lines` from then on, as a
    // restarted server would.
    void restart_with(const std::string& lines);

    // Every request, as FakeAdbServer::requests().
    std::vector<std::string> requests() const { return _server.requests(); }
    // The device services opened, in order: "shell,v2,raw:getprop x", "exec:cmd package ...",
    // "sync:", "reverse:forward:tcp:1;tcp:1", "reboot:". Forwards on the server are host
    // services and only in requests().
    std::vector<std::string> services() const;
    // The command lines of the shell services (v2 or not), in order.
    std::vector<std::string> commands() const;
    // The commands as the words the adb program would have been given: `-s <serial>` (when the
    // device was named), then `shell` and the command line split at blanks, `install -r` for a
    // streamed install (the host path is not sent), `push <size in bytes> <path>`, `-a forward
    // <local> <remote>`, `forward --remove <local>`, `-a reverse ...`, `reverse --remove ...`.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<Push> pushes() const;
    std::vector<std::string> installs() const;  // the bytes of each streamed install
    int track_streams() const;                  // track streams open now
    // Waits until `count` connections that hung were closed by the client, at most `bound`.
    bool wait_for_client_closes(int count, std::chrono::milliseconds bound) const {
        return _server.wait_for_client_closes(count, bound);
    }
    void forget();  // forgets the records (not the answers)

  private:
    void _serve(FakeAdbConnection& connection);
    void _device_service(FakeAdbConnection& connection, const std::string& service, const std::string& named);
    void _sync(FakeAdbConnection& connection, const std::string& named);
    // Records the call and asks the responder.
    std::optional<Reply> _call(std::vector<std::string> call, const std::string& named);
    void _track(FakeAdbConnection& connection);
    std::optional<std::string> _failure(const std::string& request) const;
    std::string _output_for(const std::string& command);
    std::string _devices_text() const;

    std::string _serial;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::string _default_output;
    std::vector<std::string> _each;
    std::vector<std::pair<std::string, std::string>> _rules;
    std::vector<std::pair<std::string, std::string>> _failures;
    bool _hang = false;
    bool _every_serial = false;
    std::vector<std::string> _features{"shell_v2", "cmd", "stat_v2", "ls_v2", "fixed_push_mkdir"};
    std::string _device_lines;
    int _list_version = 0;
    int _track_generation = 0;
    int _open_tracks = 0;
    std::size_t _command_count = 0;
    std::vector<std::string> _services;
    std::vector<std::string> _commands;
    std::vector<std::vector<std::string>> _calls;
    Responder _responder;
    PushHook _push_hook;
    std::vector<Push> _pushes;
    std::vector<std::string> _installs;
    std::optional<std::string> _old_port;
    bool _stopping = false;
    FakeAdbServer _server;  // last: its threads use the members above
};

}  // namespace telvane::test

// The failures of a conversation with the adb server, as error codes of their own category and
// one exception type that carries them.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <type_traits>

namespace telvane::adb {

enum class Errc {
    // Nothing listens on the server's port: the caller may run `adb start-server` and try again.
    server_not_running = 1,
    // The server or the device answered FAIL; the exception's server_message() holds its text.
    failed,
    // Bytes that are not the protocol (a length that is not hex, an unknown reply word, a frame
    // larger than the protocol allows).
    protocol_error,
    // The peer closed the connection in the middle of a frame or before an awaited reply.
    connection_closed,
    // The operation's time limit passed; its socket has been closed.
    timed_out,
    // ANDROID_ADB_SERVER_PORT holds something the adb client would refuse.
    invalid_server_port,
};

const boost::system::error_category& error_category();

inline boost::system::error_code make_error_code(Errc code) {
    return {static_cast<int>(code), error_category()};
}

class AdbError : public boost::system::system_error {
  public:
    AdbError(Errc code, const std::string& what, std::string server_message = {})
        : boost::system::system_error(make_error_code(code), what),
          _server_message(std::move(server_message)) {}

    // For Errc::failed, the text after FAIL exactly as the server sent it; empty otherwise.
    const std::string& server_message() const { return _server_message; }

  private:
    std::string _server_message;
};

}  // namespace telvane::adb

template <>
struct boost::system::is_error_code_enum<telvane::adb::Errc> : std::true_type {};

// A long-lived command on the device whose output is read as it comes (the device log stream).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "adb/connection.hpp"

namespace telvane::adb {

// Owns the connection of one opened shell service. Closing it, or destroying it, ends the command
// on the device, as the end of the adb program that ran it would. Use it on the executor of the
// coroutine that opened it.
class ShellStream {
  public:
    // `shell_protocol`: the service is shell,v2 and its bytes are shell protocol packets; otherwise
    // they are the command's output as it is.
    ShellStream(Connection connection, bool shell_protocol);

    // The next bytes of output, standard output and standard error as the device sent them; none
    // once the command has exited, the device or the server closed the stream, or after close().
    // Bytes that are not the shell protocol throw AdbError(protocol_error).
    boost::asio::awaitable<std::optional<std::string>> read_some();

    // Ends the stream; a read in progress then answers none. A second call does nothing.
    void close();
    bool closed() const { return _closed; }
    // True once read_some has answered none.
    bool ended() const { return _ended; }

  private:
    Connection _connection;
    bool _shell_protocol;
    bool _closed = false;
    bool _ended = false;
};

}  // namespace telvane::adb

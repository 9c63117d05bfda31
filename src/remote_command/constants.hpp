// The remote command server's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <cstddef>

namespace telvane::remote_command {

inline constexpr int TIMEOUT_DEFAULT_EPF = 4;
// The remote command server: the time a client has to deliver its request (and to take the
// answer), and the largest request body it accepts, in bytes.
inline constexpr int REMOTE_REQUEST_TIMEOUT = 30;
inline constexpr std::size_t REMOTE_REQUEST_BODY_LIMIT = 1048576;
// The longest answer body of the remote command server (bytes); a longer output is cut there.
inline constexpr std::size_t REMOTE_ANSWER_LIMIT = std::size_t{16} * 1024 * 1024;
// A raw command's output is held up to this many bytes and answered whole (with its length, and
// as 400 when it turns out not to be UTF-8); a longer one is streamed to the client as it comes.
inline constexpr std::size_t REMOTE_ANSWER_HOLD = 65536;
// The most connections the remote command server holds open from one peer address, and from all
// peers together; a connection beyond either is closed as it arrives. A loopback peer is bound by
// the total only: clients on other hosts arrive through the port relay (which bounds each of them,
// see RELAY_MAX_CONNECTIONS_PER_PEER), and so all from a loopback address of the host, as do the
// phone's own through adb reverse.
inline constexpr std::size_t REMOTE_MAX_CONNECTIONS_PER_PEER = 8;
inline constexpr std::size_t REMOTE_MAX_CONNECTIONS = 64;
// The remote command server's log: a command and other texts of a client are logged cut to this
// many characters; a peer's refusals after a logged one are counted, not logged, for this long;
// the peers whose refusals are counted at once.
inline constexpr std::size_t LOGGED_COMMAND_LIMIT = 200;
inline constexpr int REFUSAL_LOG_WINDOW = 10;
inline constexpr std::size_t REFUSAL_LOG_MAX_PEERS = 256;

}  // namespace telvane::remote_command

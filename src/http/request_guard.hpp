// Which requests the REST server lets in: the names and addresses a request may address the
// gateway by (its Host header), against DNS rebinding, and the web origins that may act on it
// from a browser (its Origin header), against cross-site requests. One place for both checks, so
// that every entry point of the server (routes, upgrades) applies the same ones.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/http_types.hpp"

namespace telvane::http {

// The answer texts of the two refusals.
inline constexpr const char* RESPONSE_HOST_NOT_ALLOWED =
    "The Host header names neither this gateway's host nor a name given with --allowed_hosts.";
inline constexpr const char* RESPONSE_ORIGIN_NOT_ALLOWED =
    "Requests that change something are accepted from a browser only from the gateway's own pages and "
    "the origins given with --allowed_origins.";
inline constexpr const char* RESPONSE_ORIGIN_REPEATED = "A request may carry one Origin header only.";

// The host and port of a Host header value or of an origin's authority ("name", "name:port",
// "1.2.3.4:port", "[::1]:port"). The host is lower-cased and without the brackets of an IPv6 literal.
struct Authority {
    std::string host;
    std::optional<unsigned> port;
};

// Nullopt when the text is no authority: empty host, a port that is not a number up to 65535,
// user information, a path, or characters a host name cannot have.
std::optional<Authority> parse_authority(std::string_view text);

// The serialised form of a web origin ("scheme://host[:port]", lower case, without the default
// port of http or https), or nullopt when the text is no http or https origin ("null" is none).
std::optional<std::string> normalise_origin(std::string_view origin);

// A host name or IP address as `--allowed_hosts` takes it (an IPv6 address with or without
// brackets), lower-cased and without brackets; nullopt when it is neither.
std::optional<std::string> normalise_host(std::string_view host);

// True when the address is one of this host's own (loopback or the address of an interface).
bool is_own_address(const boost::asio::ip::address& address);

class RequestGuard {
  public:
    // `port` and `listen_address` are the gateway's own; `allowed_origins` and `allowed_hosts`
    // name more origins and host names (as the command line takes them; malformed ones are
    // ignored). The host's name and its interface addresses are read here, once.
    RequestGuard(int port, const std::string& listen_address,
                 const std::vector<std::string>& allowed_origins = {},
                 const std::vector<std::string>& allowed_hosts = {});

    // True when the request has no Host header (HTTP/1.0) or one whose host part is one of this
    // host's names or addresses: localhost, a loopback address, an interface address, the
    // listening address, the host name and "<hostname>.local", or an allowed host. The port is
    // not compared. Two Host headers, or a malformed one, are refused.
    bool host_allowed(const Request& request) const;

    // The same for a host part alone (lower case, without brackets).
    bool host_name_allowed(std::string_view host) const;

    // True for the gateway's own origins ("http://H:P" with P the gateway's port and H a host
    // that host_name_allowed takes) and for the allowed origins. "null" is no allowed origin.
    bool origin_allowed(std::string_view origin) const;

    // True when the request carries more than one Origin header. Such a request is refused
    // whatever its method, like one with two Host headers: which of them a check read would
    // decide whether a foreign page passes.
    static bool origin_repeated(const Request& request);

    // True for the methods a cross-site page must not use from a foreign origin: all but GET,
    // HEAD and OPTIONS.
    static bool changes_state(beast_http::verb method);

  private:
    unsigned _port;
    std::unordered_set<std::string> _names;  // lower case; IP addresses in their canonical text
    std::unordered_set<std::string> _origins;
};

}  // namespace telvane::http

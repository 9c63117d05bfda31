/*
 * Decides whether a request's Host names this host and whether its Origin may act on it. The
 * constructor fills two sets, host names and foreign origins, with normalised text, and the checks
 * bring header values to the same form before looking them up. Host and Origin share one host
 * test, which falls back from the set to the interfaces' current addresses. After construction the
 * checks only read the sets.
 */
#include "http/request_guard.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace telvane::http {

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Leaves out ':', '/' and '@', which is how parse_authority turns away paths and user information.
bool is_name_character(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// An IP address written as text, without brackets; nullopt for anything else.
std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// Every address of every interface of this host, loopback included.
std::vector<ip::address> interface_addresses() {
    std::vector<ip::address> found;
    ifaddrs* interfaces = nullptr;
    // On failure the list stays empty, so callers simply match fewer addresses.
    if (::getifaddrs(&interfaces) != 0) return found;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface may be listed without an address.
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            found.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // Only the sixteen address bytes are copied, so a link-local address is listed without
            // its zone.
            ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            found.emplace_back(ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

std::string host_name() {
    // Zeroed and one byte longer than the size passed on, so the name stays terminated even if it
    // is cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return lower(name);
}

// The scheme is http or https in lower case; the port is empty when it is the scheme's default.
struct Origin {
    std::string scheme;
    Authority authority;
};

std::optional<Origin> parse_origin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto authority = parse_authority(text.substr(separator + 3));
    if (!authority) return std::nullopt;
    const unsigned default_port = scheme == "http" ? 80 : 443;
    if (authority->port == default_port) authority->port.reset();
    return Origin{std::move(scheme), std::move(*authority)};
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Authority out;
    std::string_view rest;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = text.substr(1, close - 1);
        const auto address = parse_address(inside);
        if (!address || !address->is_v6()) return std::nullopt;
        out.host = lower(inside);
        rest = text.substr(close + 1);
    } else {
        // Splits at the first colon, so an unbracketed "::1" has an empty host and "fe80::1"
        // leaves ":1" as its port; both are refused.
        const auto colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_character)) return std::nullopt;
        out.host = lower(host);
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    const std::string_view digits = rest.substr(1);
    // "host:" has an empty port, which URIs allow.
    if (digits.empty()) return out;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Each test catches something else: ec an empty match or overflow, end trailing text as in
    // "80x", the length zero-padded ports such as "000080", and the last one 65536 to 99999.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() > 5 || port > 65535)
        return std::nullopt;
    out.port = port;
    return out;
}

std::optional<std::string> normalise_origin(std::string_view text) {
    const auto origin = parse_origin(text);
    if (!origin) return std::nullopt;
    const std::string& host = origin->authority.host;
    std::string out =
        origin->scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (origin->authority.port) out += ":" + std::to_string(*origin->authority.port);
    return out;
}

// Addresses come out in canonical text: "[0:0:0:0:0:0:0:1]" and "::1" both give "::1". A port is
// not accepted, since "name:8080" is neither an address nor made of name characters.
std::optional<std::string> normalise_host(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        const auto address = parse_address(text.substr(1, text.size() - 2));
        if (!address || !address->is_v6()) return std::nullopt;
        return address->to_string();
    }
    if (const auto address = parse_address(text)) return address->to_string();
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_name_character)) return std::nullopt;
    return lower(text);
}

bool is_own_address(const ip::address& address) {
    if (address.is_loopback()) return true;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d, which would match no IPv4 entry in
    // the list. The unwrapped address is IPv4, so the recursion ends after one step.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return is_own_address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
    }
    // Read afresh on each call, so that addresses gained after the start count too.
    const auto own = interface_addresses();
    return std::find(own.begin(), own.end(), address) != own.end();
}

RequestGuard::RequestGuard(int port, const std::string& listen_address,
                           const std::vector<std::string>& allowed_origins,
                           const std::vector<std::string>& allowed_hosts)
    : _port(static_cast<unsigned>(port)) {
    _names.insert("localhost");
    // For the host name "gw.lan" the set gains "gw.lan", "gw.lan.local", "gw" and "gw.local".
    if (const std::string name = host_name(); !name.empty()) {
        _names.insert(name);
        _names.insert(name + ".local");
        // A fully qualified host name: its first label is the name multicast DNS announces.
        if (const auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
            _names.insert(name.substr(0, dot));
            _names.insert(name.substr(0, dot) + ".local");
        }
    }
    // A listening address that is not an IP address adds nothing.
    if (const auto address = parse_address(listen_address)) _names.insert(address->to_string());
    for (const ip::address& address : interface_addresses())
        _names.insert(address.to_string());
    for (const std::string& host : allowed_hosts) {
        if (auto normalised = normalise_host(host)) _names.insert(std::move(*normalised));
    }
    for (const std::string& origin : allowed_origins) {
        if (auto normalised = normalise_origin(origin)) _origins.insert(std::move(*normalised));
    }
}

bool RequestGuard::host_allowed(const Request& request) const {
    // Counted before reading, because the lookup by field returns just the first of several
    // headers.
    const auto count = request.count(beast_http::field::host);
    if (count == 0) return true;
    if (count > 1) return false;
    const std::string_view value = request[beast_http::field::host];
    // An empty Host value passes like a missing one.
    if (value.empty()) return true;
    const auto authority = parse_authority(value);
    return authority && host_name_allowed(authority->host);
}

bool RequestGuard::host_name_allowed(std::string_view host) const {
    // The set comes first, so the usual names cost no query of the interfaces.
    if (_names.contains(std::string(host))) return true;
    const auto address = parse_address(host);
    if (!address) return false;
    // Another spelling of a known address, a loopback address, or an address an interface gained
    // since the start.
    return _names.contains(address->to_string()) || is_own_address(*address);
}

bool RequestGuard::origin_allowed(std::string_view origin) const {
    const auto parsed = parse_origin(origin);
    if (!parsed) return false;
    if (parsed->scheme == "http" && parsed->authority.port.value_or(80) == _port &&
        host_name_allowed(parsed->authority.host)) {
        return true;
    }
    if (_origins.empty()) return false;
    const auto normalised = normalise_origin(origin);
    return normalised && _origins.contains(*normalised);
}

bool RequestGuard::origin_repeated(const Request& request) {
    return request.count(beast_http::field::origin) > 1;
}

// Defined by exclusion, so a method Beast does not know counts as changing state.
bool RequestGuard::changes_state(beast_http::verb method) {
    return method != beast_http::verb::get && method != beast_http::verb::head &&
           method != beast_http::verb::options;
}

}  // namespace telvane::http

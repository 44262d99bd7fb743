/*
 * Splits an address by hand into scheme, host, port and tail, then rebuilds a normalised text from
 * those parts. parse judges form only: it notes credentials and lets unknown schemes and empty
 * hosts through, so its result still has to pass refusal before use. refusal takes plain parts,
 * which lets it judge a split made elsewhere, and relies on isLoopbackHost for http. No name is
 * looked up here.
 */
#include "adapters/transfer/WebAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace ampora::transfer {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<WebAddress> refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return std::nullopt;
}

bool isHostName(std::string_view host) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; });
}

// The length check comes first so that stoul cannot overflow: 65536 fails by value, 100000 by
// length. Empty passes, for no port or a bare "host:".
bool isPort(std::string_view port) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return false;
    return port.empty() || std::stoul(std::string(port)) <= 65535;
}

// Path, query and fragment as sent: bytes outside ASCII percent-encoded.
std::string encodedTail(std::string_view tail) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare and print correctly: "é" in UTF-8 becomes
    // "%C3%A9". A '%' already there stays, so existing escapes are not encoded twice.
    for (unsigned char c : tail) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
    }
    return out;
}

} // namespace

std::optional<WebAddress> WebAddress::parse(std::string_view text, std::string* why) {
    if (text.empty() || text.size() > 4096) return refuse(why, "the address is empty or too long");
    // Also keeps out NUL, which would cut short the C string given to inet_pton below.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return refuse(why, "the address holds spaces or control characters");

    constexpr const char* kNotAURL = "the address is not a URL";
    size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return refuse(why, kNotAURL);
    auto scheme = text.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }))
        return refuse(why, kNotAURL);

    auto rest = text.substr(colon + 3);
    // With no delimiter find_first_of gives npos, the largest size_t, so min picks the whole rest.
    size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = rest.substr(0, authorityEnd);
    auto tail = rest.substr(authorityEnd);

    WebAddress address;
    address.scheme_ = lower(scheme);
    // The last '@' counts: "a@b@host" leaves "host". What precedes it is dropped from the
    // normalised text and survives only as the flag.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        address.hasCredentials_ = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host, port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return refuse(why, kNotAURL);
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return refuse(why, kNotAURL);
        hasPort = !after.empty();
        if (hasPort) port = after.substr(1);
        in6_addr v6{};
        // The brackets stay in host but must come off for inet_pton; "[]" leaves an empty string,
        // which it rejects.
        if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6) != 1)
            return refuse(why, kNotAURL);
    } else {
        // The first colon splits, so an IPv6 literal without brackets fails: "::1" gives an empty
        // host and the port ":1", which isPort refuses.
        size_t portColon = authority.find(':');
        host = authority.substr(0, portColon);
        hasPort = portColon != std::string_view::npos;
        if (hasPort) port = authority.substr(portColon + 1);
        if (!isHostName(host)) return refuse(why, kNotAURL);
    }
    if (!isPort(port)) return refuse(why, kNotAURL);
    address.host_ = lower(host);

    std::string path = encodedTail(tail);
    if (address.scheme_ == "file") {
        // Local files only: file:///path, or file://localhost/path.
        if ((!address.host_.empty() && address.host_ != "localhost") || hasPort || path.empty() || path.front() != '/')
            return refuse(why, kNotAURL);
        address.host_.clear();
    } else if (path.empty() || path.front() != '/') {
        path.insert(0, "/");
    }
    address.text_ = address.scheme_ + "://" + address.host_;
    if (hasPort && !port.empty()) address.text_ += ":" + std::string(port);
    address.text_ += path;
    return address;
}

bool WebAddress::isLoopbackHost(std::string_view hostText) {
    std::string host = lower(hostText);
    if (host == "localhost" || host == "localhost.") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Schemes are compared exactly, so scheme must already be in lower case, as parse leaves it.
std::optional<std::string> WebAddress::refusal(std::string_view scheme, bool hasCredentials, std::string_view host,
                                               bool fileAllowed) {
    if (hasCredentials) return "the address carries credentials";
    if (scheme == "https") {
        if (host.empty()) return "the address names no host";
    } else if (scheme == "http") {
        if (!isLoopbackHost(host)) return "http is accepted only for loopback addresses";
    } else if (scheme == "file") {
        if (!fileAllowed) return "file addresses are not accepted";
    } else {
        return "the scheme " + std::string(scheme) + " is not accepted";
    }
    return std::nullopt;
}

} // namespace ampora::transfer

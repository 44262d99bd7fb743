/*
 * Decides which addresses the updater may fetch. checkURL screens the raw text, has libcurl parse
 * it, then judges credentials, scheme and host on the parsed parts, and returns the rebuilt URL
 * with its scheme in lower case. Plain http depends on isLoopbackHost, and file addresses on an
 * atomic switch that may be set from another thread.
 */
#include "platform/updater/URLPolicy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

namespace ampora::updater {
namespace {

std::atomic<bool> fileURLsAllowed{false};

struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part that is absent and a failed query both give none. The string belongs to libcurl, so it is
// copied and then freed.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

void setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

} // namespace

bool isLoopbackHost(const std::string& hostText) {
    std::string host = hostText;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "localhost.") return true;
    // libcurl gives IPv6 hosts in brackets, as in "[::1]", which inet_pton does not accept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::optional<CheckedURL> checkURL(const std::string& text, std::string* why) {
    if (text.empty() || text.size() > 4096) {
        setWhy(why, "the address is empty or too long");
        return std::nullopt;
    }
    // The unsigned type matters: as negative values, bytes from 0x80 up would fall under the limit
    // and be refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) {
            setWhy(why, "the address holds spaces or control characters");
            return std::nullopt;
        }
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) {
        setWhy(why, "out of memory");
        return std::nullopt;
    }
    // The flag lets unknown schemes parse, so they reach the last branch below and get a message
    // naming the scheme.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        setWhy(why, "the address is not a URL");
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) {
        setWhy(why, "the address carries credentials");
        return std::nullopt;
    }
    auto host = part(url.get(), CURLUPART_HOST).value_or("");
    if (scheme == "https") {
        if (host.empty()) {
            setWhy(why, "the address names no host");
            return std::nullopt;
        }
    } else if (scheme == "http") {
        if (!isLoopbackHost(host)) {
            setWhy(why, "http is accepted only for loopback addresses");
            return std::nullopt;
        }
    } else if (scheme == "file") {
        if (!fileURLsAllowed.load()) {
            setWhy(why, "file addresses are not accepted");
            return std::nullopt;
        }
    } else {
        setWhy(why, "the scheme " + scheme + " is not accepted");
        return std::nullopt;
    }
    // Callers go on with this rebuilt form, not with the text passed in.
    auto full = part(url.get(), CURLUPART_URL);
    if (!full) {
        setWhy(why, "the address is not a URL");
        return std::nullopt;
    }
    return CheckedURL{*full, scheme};
}

void setFileURLsAllowedForTesting(bool allowed) { fileURLsAllowed.store(allowed); }

} // namespace ampora::updater

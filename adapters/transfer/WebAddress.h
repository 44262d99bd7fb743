#pragma once
// Addresses the agent reads from or sends to, split without any network library so that the
// agent itself never links one. The transfer program (ampora-transfer) splits every address again
// with libcurl's own parser and applies the same rules (refusal below) before it connects: an
// address passes only when both splits agree that it may.
//
// The split is deliberately narrow: "scheme://authority/path?query#fragment" only, host names of
// letters, digits, '-', '.' and '_', IPv4 and bracketed IPv6 literals, a decimal port. Anything
// else is not an address the agent uses.
#include <optional>
#include <string>
#include <string_view>

namespace ampora::transfer {

class WebAddress {
public:
    // The address when text is one, otherwise none with the reason in why.
    static std::optional<WebAddress> parse(std::string_view text, std::string* why = nullptr);

    // True when host names this machine's loopback interface: localhost, 127.0.0.0/8, [::1].
    static bool isLoopbackHost(std::string_view host);

    // The rules of both sides: https to any host, http only to loopback hosts, file only when
    // fileAllowed; never credentials. The reason an address is refused, or none.
    static std::optional<std::string> refusal(std::string_view scheme, bool hasCredentials, std::string_view host,
                                              bool fileAllowed);

    const std::string& text() const { return text_; }     // normalised: lower-case scheme and host, a path
    const std::string& scheme() const { return scheme_; } // lower case
    const std::string& host() const { return host_; }     // lower case; IPv6 literals in brackets
    bool hasCredentials() const { return hasCredentials_; }
    std::optional<std::string> refusal(bool fileAllowed) const {
        return refusal(scheme_, hasCredentials_, host_, fileAllowed);
    }

private:
    std::string text_, scheme_, host_;
    bool hasCredentials_ = false;
};

} // namespace ampora::transfer

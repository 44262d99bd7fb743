#pragma once
// Which addresses the updater reads from. Everything it fetches (feed, archives, release notes)
// must be https://; http:// is accepted only for loopback hosts (a local test or mirror
// server); file:// only while a test has switched it on. URLs that carry credentials are
// refused, so that no password ever reaches a log line. The rules are transfer::WebAddress's;
// the transfer program checks every address again with libcurl's parser before it connects.
#include <optional>
#include <string>

namespace ampora::updater {

struct CheckedURL {
    std::string url;    // normalised
    std::string scheme; // "https", "http" or "file"
};

// The URL in normalised form when the policy accepts it; otherwise none, with the reason in why.
std::optional<CheckedURL> checkURL(const std::string& text, std::string* why = nullptr);

// Tests only: accept file:// URLs. Nothing in the agent's own configuration reaches this.
void setFileURLsAllowedForTesting(bool allowed);
bool fileURLsAllowedForTesting();

} // namespace ampora::updater

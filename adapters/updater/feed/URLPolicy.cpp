#include "adapters/updater/feed/URLPolicy.h"

#include "adapters/transfer/WebAddress.h"

#include <atomic>

namespace ampora::updater {
namespace {

std::atomic<bool> fileURLsAllowed{false};

} // namespace

std::optional<CheckedURL> checkURL(const std::string& text, std::string* why) {
    // parse is handed why directly; only a refusal's reason has to be copied into it here.
    auto address = transfer::WebAddress::parse(text, why);
    if (!address) return std::nullopt;
    if (auto refused = address->refusal(fileURLsAllowed.load())) {
        if (why) *why = *refused;
        return std::nullopt;
    }
    return CheckedURL{address->text(), address->scheme()};
}

bool fileURLsAllowedForTesting() { return fileURLsAllowed.load(); }

void setFileURLsAllowedForTesting(bool allowed) { fileURLsAllowed.store(allowed); }

} // namespace ampora::updater

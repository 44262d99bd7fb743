/*
 * Splits dotted versions into components and compares these as digit strings, so no component is
 * converted to an integer that could overflow. compareVersions relies on isValidVersion to refuse
 * empty and non-digit components first. systemVersion passes the kernel release through
 * leadingVersion to get text of the same form.
 */
#include "adapters/updater/feed/Version.h"

#include <sys/utsname.h>

#include <vector>

namespace ampora::updater {
namespace {

std::vector<std::string_view> components(std::string_view text) {
    // The views point into text, which must outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // Empty pieces are kept: "1..2" gives "1", "" and "2", which lets isValidVersion refuse
        // it.
        out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string_view withoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Numbers of any length compare by their digits: longer is larger, then lexicographically.
int compareNumbers(std::string_view a, std::string_view b) {
    a = withoutLeadingZeros(a);
    b = withoutLeadingZeros(b);
    // Without leading zeros the longer number is the larger: "10" beats "9", though it sorts
    // before it as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

bool isValidVersion(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (auto part : components(text)) {
        if (part.empty()) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    if (!isValidVersion(a) || !isValidVersion(b)) return std::nullopt;
    auto left = components(a), right = components(b);
    size_t n = std::max(left.size(), right.size());
    for (size_t i = 0; i < n; ++i) {
        int c = compareNumbers(i < left.size() ? left[i] : "0", i < right.size() ? right[i] : "0");
        if (c != 0) return c;
    }
    return 0;
}

std::string leadingVersion(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    std::string out(text.substr(0, n));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::string systemVersion() {
    struct utsname name {};
    // The empty result for an unknown system version is one that isValidVersion refuses.
    if (uname(&name) != 0) return {};
    return leadingVersion(name.release);
}

} // namespace ampora::updater

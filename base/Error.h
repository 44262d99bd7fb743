#pragma once
// An error reported by a platform operation: a domain, a code and the localized description
// that log lines and peers see.
#include <cstdint>
#include <string>

namespace ampora {

struct Error {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const Error&) const = default;
};

} // namespace ampora

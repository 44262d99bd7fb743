/*
 * Builds JSON by appending to a string, with no tree in between. Each method that adds a member
 * goes through key for the comma, the escaped name and the colon, then appends its value and
 * returns the object for chaining. Nesting works by passing finished text to raw or jsonArray.
 */
#include "base/text/JSON.h"

#include "base/text/UnicodeString.h"

#include <cstdio>

namespace ampora::text {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t n = utf8Sequence(text, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // One byte only, so decoding resumes at the next: E2 82 followed by A gives two
            // U+FFFD, then A.
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

JSONObject& JSONObject::key(std::string_view key) {
    // The text starts as an opening brace, so a size above 1 means a member is there already. A
    // repeated name is written twice.
    if (text_.size() > 1) text_ += ',';
    text_ += jsonString(key);
    text_ += ':';
    return *this;
}

JSONObject& JSONObject::string(std::string_view k, std::string_view value) {
    key(k).text_ += jsonString(value);
    return *this;
}

JSONObject& JSONObject::number(std::string_view k, int64_t value) {
    key(k).text_ += std::to_string(value);
    return *this;
}

JSONObject& JSONObject::boolean(std::string_view k, bool value) {
    key(k).text_ += value ? "true" : "false";
    return *this;
}

JSONObject& JSONObject::null(std::string_view k) {
    key(k).text_ += "null";
    return *this;
}

// The value is appended unchecked: json must be one complete value, or the whole object is
// malformed.
JSONObject& JSONObject::raw(std::string_view k, std::string_view json) {
    key(k).text_ += json;
    return *this;
}

std::string jsonArray(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += values[i];
    }
    return out + "]";
}

} // namespace ampora::text

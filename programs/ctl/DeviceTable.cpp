#include "programs/ctl/DeviceTable.h"

#include <algorithm>
#include <cstdio>

namespace ampora::ctl {

std::string kindName(uint8_t kind) {
    static const char* names[] = {"unknown", "mouse",   "keyboard", "computer", "headset",
                                  "gamepad", "touchpad", "speaker",  "ups"};
    return kind < sizeof names / sizeof *names ? names[kind] : "kind " + std::to_string(kind);
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i], with its code point; 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeUTF8(const std::string& s, size_t i, char32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    size_t n = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool isUnprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Display width in code points (good enough for names; never splits a character).
size_t width(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
std::string pad(const std::string& s, size_t w) { return s + std::string(w > width(s) ? w - width(s) : 0, ' '); }
} // namespace

std::string formatTable(const std::vector<DeviceRow>& devices) {
    if (devices.empty()) return "no devices\n";
    std::vector<std::vector<std::string>> rows{{"NAME", "LEVEL", "CHARGING", "KIND", "NOTIFY", "IDENTIFIER"}};
    for (auto& d : devices)
        rows.push_back({printable(d.name), std::to_string(d.batteryLevel) + "%", d.isCharging ? "yes" : "no",
                        kindName(d.kind),
                        d.notificationsEnabled ? (*d.notificationsEnabled ? "on" : "off") : "-",
                        printable(d.identifier)});
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], width(r[i]));
    std::string out;
    for (auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) line += (i + 1 < r.size() ? pad(r[i], widths[i] + 2) : r[i]);
        out += line + "\n";
    }
    return out;
}

std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = decodeUTF8(s, i, cp);
        if (n == 0 || isUnprintable(cp))
            out += kReplacement;
        else
            out.append(s, i, n);
        i += n ? n : 1;
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = decodeUTF8(s, i, cp);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string formatJSON(const std::vector<DeviceRow>& devices) {
    std::string out = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        auto& d = devices[i];
        out += (i ? "," : "");
        out += "{\"identifier\":" + jsonString(d.identifier) + ",\"name\":" + jsonString(d.name) +
               ",\"batteryLevel\":" + std::to_string(d.batteryLevel) +
               ",\"isCharging\":" + (d.isCharging ? "true" : "false") + ",\"kind\":" + std::to_string(d.kind) +
               ",\"sortOrder\":" + std::to_string(d.sortOrder) +
               ",\"preferenceIdentifier\":" + jsonString(d.preferenceIdentifier) +
               ",\"preferenceName\":" + jsonString(d.preferenceName) + ",\"notificationsEnabled\":" +
               (d.notificationsEnabled ? (*d.notificationsEnabled ? "true" : "false") : "null") + "}";
    }
    return out + "]";
}

} // namespace ampora::ctl

/*
 * Turns device rows into text, either an aligned table for people or a JSON array for programs.
 * The table is built in two passes, since every cell must be measured before the first line can be
 * padded, while the JSON is written in one. Both keep the order of the rows they are given and
 * hold no state between calls.
 */
#include "tools/DeviceTable.h"

#include <algorithm>
#include <cstdio>

namespace ampora::ctl {

std::string kindName(uint8_t kind) {
    static const char* names[] = {"unknown", "mouse",   "keyboard", "computer", "headset",
                                  "gamepad", "touchpad", "speaker",  "ups"};
    // Kinds 0 to 8 index the list, so its order matters; kind 9 gives "kind 9".
    return kind < sizeof names / sizeof *names ? names[kind] : "kind " + std::to_string(kind);
}

namespace {
// Display width in code points (good enough for names; never splits a character).
size_t width(const std::string& s) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
// The comparison comes first because the subtraction is unsigned and would wrap for text wider
// than w.
std::string pad(const std::string& s, size_t w) { return s + std::string(w > width(s) ? w - width(s) : 0, ' '); }
} // namespace

std::string formatTable(const std::vector<DeviceRow>& devices) {
    if (devices.empty()) return "no devices\n";
    std::vector<std::vector<std::string>> rows{{"NAME", "LEVEL", "CHARGING", "KIND", "IDENTIFIER"}};
    for (auto& d : devices)
        rows.push_back({d.name, std::to_string(d.batteryLevel) + "%", d.isCharging ? "yes" : "no", kindName(d.kind),
                        d.identifier});
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], width(r[i]));
    std::string out;
    for (auto& r : rows) {
        std::string line;
        // The last cell gets no padding, so lines gain no trailing blanks. If the longest name is
        // "Mouse", the column is 5 wide and "NAME" is padded to 7.
        for (size_t i = 0; i < r.size(); ++i) line += (i + 1 < r.size() ? pad(r[i], widths[i] + 2) : r[i]);
        out += line + "\n";
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass the c < 0x20 test;
    // they are copied unchanged.
    for (unsigned char c : s) {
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
               ",\"preferenceName\":" + jsonString(d.preferenceName) + "}";
    }
    return out + "]";
}

} // namespace ampora::ctl

/*
 * Prints device rows in two forms: an aligned table for a person and a JSON array for a script.
 * The table translates its words, replaces unprintable characters and measures columns by display
 * width. The JSON keeps the raw strings and numbers and leaves the escaping to text::JSONObject.
 */
#include "programs/ctl/DeviceTable.h"

#include "base/i18n/Translation.h"
#include "base/text/JSON.h"
#include "base/text/UnicodeString.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ampora::ctl {

// The array's order is the numbering of the kinds: 2 gives keyboard, and 9, one past the end,
// gives "kind 9". The words are looked up at each call, in the language then set.
std::string kindName(uint8_t kind) {
    // TRANSLATORS: the kinds of device in the table of ampora-ctl devices.
    const char* names[] = {i18n::tr("unknown"), i18n::tr("mouse"),    i18n::tr("keyboard"),
                           i18n::tr("computer"), i18n::tr("headset"),  i18n::tr("gamepad"),
                           i18n::tr("touchpad"), i18n::tr("speaker"),  i18n::tr("ups")};
    return kind < std::size(names) ? names[kind] : i18n::trFormat("kind {}", kind);
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Tab and line feed lie below 0x20 and count too, so a device's name cannot break its table row in
// two.
bool isUnprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Columns line up on a terminal: by display width, in which a Japanese or Chinese header or name
// takes two columns a character.
std::string pad(const std::string& s, size_t w) {
    size_t width = text::displayWidth(s);
    // The test comes before the subtraction because size_t would wrap round for a text wider than
    // w.
    return s + std::string(w > width ? w - width : 0, ' ');
}

// A coarse level's number is a stand-in: a person is shown the level's word.
std::string levelText(const DeviceRow& d) {
    using devices::BatteryLevelKind;
    switch (d.levelKind) {
    // TRANSLATORS: a battery level in percent, in the table of ampora-ctl devices.
    case BatteryLevelKind::percentage: return i18n::trFormat("{}%", d.batteryLevel);
    case BatteryLevelKind::critical: return i18n::tr("critical");
    case BatteryLevelKind::low: return i18n::tr("low");
    case BatteryLevelKind::normal: return i18n::tr("normal");
    case BatteryLevelKind::high: return i18n::tr("high");
    case BatteryLevelKind::full: return i18n::tr("full");
    case BatteryLevelKind::unknown: break;
    }
    return i18n::tr("unknown");
}
} // namespace

std::string formatTable(const std::vector<DeviceRow>& devices) {
    if (devices.empty()) return std::string(i18n::tr("no devices")) + "\n";
    // TRANSLATORS: the headers of the table of ampora-ctl devices, in capitals where the language has them.
    std::vector<std::vector<std::string>> rows{{i18n::tr("NAME"), i18n::tr("LEVEL"), i18n::tr("CHARGING"),
                                                i18n::tr("KIND"), i18n::tr("NOTIFY"), i18n::tr("IDENTIFIER")}};
    for (auto& d : devices)
        rows.push_back({printable(d.name), levelText(d),
                        !d.chargingKnown ? i18n::tr("unknown") : d.isCharging ? i18n::tr("yes") : i18n::tr("no"),
                        kindName(d.kind),
                        d.notificationsEnabled ? (*d.notificationsEnabled ? i18n::tr("on") : i18n::tr("off")) : "-",
                        printable(d.identifier)});
    // Widths start at zero and the header is measured as a row like the others, so a column is at
    // least as wide as its title.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], text::displayWidth(r[i]));
    std::string out;
    for (auto& r : rows) {
        std::string line;
        // Two spaces part the columns: when LEVEL, 5 wide, is the widest text of its column, each
        // cell is padded to 7. The last column gets no padding, so lines do not end in blanks.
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
        size_t n = text::utf8Sequence(s, i, cp);
        if (n == 0 || isUnprintable(cp))
            out += kReplacement;
        else
            out.append(s, i, n);
        // A malformed byte has length 0 but must still move i on, or the loop would not end. Going
        // on by one byte gives each bad byte its own replacement and finds the next good
        // character.
        i += n ? n : 1;
    }
    return out;
}

std::string formatJSON(const std::vector<DeviceRow>& devices) {
    std::vector<std::string> objects;
    objects.reserve(devices.size());
    for (auto& d : devices) {
        text::JSONObject o;
        o.string("identifier", d.identifier)
            .string("name", d.name)
            .number("batteryLevel", d.batteryLevel)
            .boolean("isCharging", d.isCharging)
            .number("kind", d.kind)
            .number("sortOrder", d.sortOrder)
            .string("preferenceIdentifier", d.preferenceIdentifier)
            .string("preferenceName", d.preferenceName);
        // The key is written in both cases, null standing for a device without an entry, so a
        // script can rely on finding it.
        if (d.notificationsEnabled)
            o.boolean("notificationsEnabled", *d.notificationsEnabled);
        else
            o.null("notificationsEnabled");
        // batteryLevel above is written for coarse levels as well; this field tells a reader
        // whether to take that number as a percentage.
        o.string("batteryLevelKind", devices::batteryLevelKindName(d.levelKind))
            .boolean("isChargingKnown", d.chargingKnown);
        objects.push_back(o.text());
    }
    return text::jsonArray(objects);
}

} // namespace ampora::ctl

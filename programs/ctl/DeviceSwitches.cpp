/*
 * Joins the devices the agent lists with the stored preference entries, so that a switch can be
 * named whether or not its device is connected. switchableDevices builds the joined list,
 * chooseDevice picks from it by what the user typed, and describe words one item of it.
 * fillSwitches goes the other way and copies the stored switches into table rows.
 */
#include "programs/ctl/DeviceSwitches.h"

#include "base/i18n/Translation.h"
#include "base/text/UnicodeString.h"

#include <algorithm>

namespace ampora::ctl {

std::vector<SwitchableDevice> switchableDevices(const std::vector<DeviceRow>& connected,
                                                const std::vector<preferences::PreferenceEntry>& entries) {
    std::vector<SwitchableDevice> out;
    auto find = [&](const std::string& preferenceIdentifier) {
        return std::find_if(out.begin(), out.end(), [&](const SwitchableDevice& d) {
            return text::unicodeEqual(d.preferenceIdentifier, preferenceIdentifier);
        });
    };
    for (auto& row : connected) {
        // Two rows with one preference identifier share one switch, so the first row stands for
        // both.
        if (find(row.preferenceIdentifier) != out.end()) continue;
        out.push_back({row.preferenceIdentifier, row.preferenceName.empty() ? row.name : row.preferenceName,
                       row.identifier, true, std::nullopt, row});
    }
    for (auto& entry : entries) {
        auto it = find(entry.deviceIdentifier);
        // A connected device keeps the name from its row and only gains the entry. Of several
        // entries for one identifier the first counts, here as in fillSwitches.
        if (it == out.end())
            out.push_back({entry.deviceIdentifier, entry.deviceName, "", false, entry, std::nullopt});
        else if (!it->entry)
            it->entry = entry;
    }
    return out;
}

void fillSwitches(std::vector<DeviceRow>& rows, const std::vector<preferences::PreferenceEntry>& entries) {
    for (auto& row : rows) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const preferences::PreferenceEntry& e) {
            return text::unicodeEqual(e.deviceIdentifier, row.preferenceIdentifier);
        });
        row.notificationsEnabled = it == entries.end() ? std::nullopt : std::optional(it->notificationsEnabled);
    }
}

DeviceChoice chooseDevice(const std::string& given, const std::vector<SwitchableDevice>& devices) {
    auto matching = [&](auto field) {
        std::vector<SwitchableDevice> out;
        // Empty fields are skipped, so an empty argument matches nothing, not even devices without
        // an identifier.
        for (auto& d : devices)
            if (!field(d).empty() && text::unicodeEqual(field(d), given)) out.push_back(d);
        return out;
    };
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one list. Their order is the order of precedence.
    for (auto field : {+[](const SwitchableDevice& d) -> const std::string& { return d.preferenceIdentifier; },
                       +[](const SwitchableDevice& d) -> const std::string& { return d.identifier; }}) {
        auto found = matching(field);
        if (!found.empty()) return {found.front(), {}};
    }
    auto named = matching([](const SwitchableDevice& d) -> const std::string& { return d.name; });
    if (named.size() == 1) return {named.front(), {}};
    // No match, or a name that several devices bear: the caller tells these apart by whether
    // matches is empty.
    return {std::nullopt, named};
}

std::string describe(const SwitchableDevice& device) {
    auto name = printable(device.name), preferenceIdentifier = printable(device.preferenceIdentifier);
    // The identifier is told only where it adds something. Each variant is a whole sentence of its
    // own, so a translation can order the words freely.
    if (!device.identifier.empty() && device.identifier != device.preferenceIdentifier) {
        auto identifier = printable(device.identifier);
        // TRANSLATORS: a device: its name, its preference identifier and, where it differs, its identifier.
        return device.connected ? i18n::trFormat("{} (preference identifier {}, identifier {}, connected)", name,
                                                 preferenceIdentifier, identifier)
                                : i18n::trFormat("{} (preference identifier {}, identifier {})", name,
                                                 preferenceIdentifier, identifier);
    }
    return device.connected ? i18n::trFormat("{} (preference identifier {}, connected)", name, preferenceIdentifier)
                            : i18n::trFormat("{} (preference identifier {})", name, preferenceIdentifier);
}

} // namespace ampora::ctl

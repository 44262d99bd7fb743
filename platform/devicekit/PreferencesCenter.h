#pragma once
// The device preference entries and the global notification switch in the shared suite.
#include "platform/devicekit/PreferenceEntry.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace ampora::defaults {
class SuiteDefaults;
}

namespace ampora::devicekit {

class PreferencesCenter {
public:
    PreferencesCenter(defaults::SuiteDefaults& defaults, std::filesystem::path suiteDefaultsPlistURL);

    // The stored entries in stored order; an absent list reads as empty.
    std::vector<PreferenceEntry> devicePreferenceEntries() const;
    // Replaces the stored list, keeping every other key of the suite.
    void setDevicePreferenceEntries(const std::vector<PreferenceEntry>& entries);

    // Reads the stored entries and, when change returns a list, writes it, all under one hold
    // of the suite's lock, so that the main application's writes in between are never lost.
    using EntriesChange =
        std::function<std::optional<std::vector<PreferenceEntry>>(const std::vector<PreferenceEntry>& stored)>;
    void modifyDevicePreferenceEntries(const EntriesChange& change);

    // The user's global switch; absent reads as on.
    bool notificationsEnabled() const;

    const std::filesystem::path& suiteDefaultsPlistURL() const { return plistURL_; }

private:
    defaults::SuiteDefaults& defaults_;
    std::filesystem::path plistURL_;
};

} // namespace ampora::devicekit

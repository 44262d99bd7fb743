#pragma once
// The devices whose notification switches ampora-ctl can name: every preference entry in the
// suite and every device the agent sees now, one per preference identifier, and how a name
// given on the command line picks one of them.
#include "core/preferences/PreferenceEntry.h"
#include "programs/ctl/DeviceTable.h"

#include <optional>
#include <string>
#include <vector>

namespace ampora::ctl {

struct SwitchableDevice {
    std::string preferenceIdentifier;
    std::string name;
    std::string identifier; // empty when not connected
    bool connected = false;
    std::optional<preferences::PreferenceEntry> entry; // none until the agent has written one
    std::optional<DeviceRow> row;                    // the connected device
};

// Connected devices first, in the agent's order, then the entries of devices not connected.
// Preference identifiers compare by their composed forms.
std::vector<SwitchableDevice> switchableDevices(const std::vector<DeviceRow>& connected,
                                                const std::vector<preferences::PreferenceEntry>& entries);

// Each row's switch from its preference entry (none without one).
void fillSwitches(std::vector<DeviceRow>& rows, const std::vector<preferences::PreferenceEntry>& entries);

struct DeviceChoice {
    std::optional<SwitchableDevice> device; // the one named
    std::vector<SwitchableDevice> matches;  // without a device: every match (empty: none matched)
};

// A preference identifier names its device; else an identifier of a connected device; else a
// name, when only one device bears it. Compared by composed forms.
DeviceChoice chooseDevice(const std::string& given, const std::vector<SwitchableDevice>& devices);

// "NAME (preference identifier PID[, identifier ID][, connected])", printable.
std::string describe(const SwitchableDevice& device);

} // namespace ampora::ctl

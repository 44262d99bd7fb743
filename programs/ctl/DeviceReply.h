#pragma once
// The agent's answers as ampora-ctl reads them: the device struct (ssqbyuss) and the three
// parts of the Devices() reply, (b has_devices, a(ssqbyuss) devices, a{sv} error), and the
// readings of Readings(), (b has_devices, a(ssb) readings, a{sv} error). The
// agent on the other end is not trusted to send what the interface promises: an error
// dictionary of any shape and device fields of any value give an answer, never a failure.
#include "adapters/service/RemoteProtocol.h"
#include "programs/ctl/DeviceTable.h"

#include <string>
#include <vector>

namespace ampora::ctl {

using service::DeviceStruct;
using service::ErrorInfo;
using service::ReadingStruct;

std::vector<DeviceRow> deviceRows(const std::vector<DeviceStruct>& devices);

struct DevicesAnswer {
    enum class Kind { devices, agentError, noList };
    Kind kind = Kind::noList;
    std::vector<DeviceRow> devices; // kind devices
    std::string error;              // kind agentError: the agent's description, printable
};

// What a Devices() reply says: the agent's error when the dictionary is not empty (its
// "description" when that is a text, else "unknown error"), no list when has_devices is
// false, otherwise the devices.
DevicesAnswer decodeDevicesReply(bool hasDevices, const std::vector<DeviceStruct>& devices, const ErrorInfo& error);

// Sets how each row's level and charging were read from a Readings() reply. The two lists come
// from two calls, between which the agent may have had a new report: a reading goes to the row
// of its identifier (the first reading of an identifier counts), and a row without one keeps
// its percentage. A reply with an error or no list changes nothing; a level name that this
// ampora-ctl does not know (from a newer agent) is unknown, its number being a stand-in.
void applyReadingsReply(std::vector<DeviceRow>& rows, bool hasDevices, const std::vector<ReadingStruct>& readings,
                        const ErrorInfo& error);

// What Readings() told, its reply applied to rows. notTold: the agent is older than that
// interface, and the rows stay the percentages it measured.
enum class ReadingsAnswer { applied, noReadings, notTold };
// Calls Readings() and sets how each row was read; any failure but notTold is thrown, as those
// of Devices() are.
ReadingsAnswer fetchReadings(service::ObserverClient& agent, std::vector<DeviceRow>& rows);

} // namespace ampora::ctl

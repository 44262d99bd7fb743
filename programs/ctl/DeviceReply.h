#pragma once
// The agent's answers as ampora-ctl reads them: the device struct (ssqbyuss) and the three
// parts of the Devices() reply, (b has_devices, a(ssqbyuss) devices, a{sv} error). The
// agent on the other end is not trusted to send what the interface promises: an error
// dictionary of any shape and device fields of any value give an answer, never a failure.
#include "adapters/service/RemoteProtocol.h"
#include "programs/ctl/DeviceTable.h"

#include <string>
#include <vector>

namespace ampora::ctl {

using service::DeviceStruct;
using service::ErrorInfo;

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

} // namespace ampora::ctl

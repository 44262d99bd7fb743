#include "programs/ctl/DeviceReply.h"

namespace ampora::ctl {

std::vector<DeviceRow> deviceRows(const std::vector<DeviceStruct>& devices) {
    std::vector<DeviceRow> out;
    out.reserve(devices.size());
    for (auto& d : devices)
        out.push_back({d.get<0>(), d.get<1>(), d.get<2>(), d.get<3>(), d.get<4>(), d.get<5>(), d.get<6>(), d.get<7>(),
                       std::nullopt});
    return out;
}

DevicesAnswer decodeDevicesReply(bool hasDevices, const std::vector<DeviceStruct>& devices, const ErrorInfo& error) {
    DevicesAnswer answer;
    if (!error.empty()) {
        answer.kind = DevicesAnswer::Kind::agentError;
        answer.error = "unknown error";
        if (auto d = error.find("description"); d != error.end() && !d->second.isEmpty() &&
                                                d->second.containsValueOfType<std::string>()) {
            if (auto description = d->second.get<std::string>(); !description.empty())
                answer.error = printable(description);
        }
        return answer;
    }
    if (!hasDevices) return answer;
    answer.kind = DevicesAnswer::Kind::devices;
    answer.devices = deviceRows(devices);
    return answer;
}

} // namespace ampora::ctl

/*
 * Turns the agent's bus structs into table rows and sorts its replies into the cases a caller must
 * tell apart. Rows come from a Devices() reply first; a Readings() reply then refines them in
 * place. Until that happens a row keeps its defaults, a percentage level and known charging.
 */
#include "programs/ctl/DeviceReply.h"

#include "base/i18n/Translation.h"

#include <map>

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
    // The error is looked at before has_devices, so a reply that carries both counts as an error.
    if (!error.empty()) {
        answer.kind = DevicesAnswer::Kind::agentError;
        answer.error = i18n::tr("unknown error");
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

void applyReadingsReply(std::vector<DeviceRow>& rows, bool hasDevices, const std::vector<ReadingStruct>& readings,
                        const ErrorInfo& error) {
    if (!hasDevices || !error.empty()) return;
    std::map<std::string, const ReadingStruct*> byIdentifier;
    // try_emplace keeps the first reading of an identifier. The map points into readings, which
    // outlives it.
    for (auto& r : readings) byIdentifier.try_emplace(r.get<0>(), &r);
    for (auto& row : rows) {
        auto found = byIdentifier.find(row.identifier);
        if (found == byIdentifier.end()) continue;
        auto& reading = *found->second;
        row.levelKind = devices::batteryLevelKindNamed(reading.get<1>()).value_or(devices::BatteryLevelKind::unknown);
        row.chargingKnown = reading.get<2>();
    }
}

ReadingsAnswer fetchReadings(service::ObserverClient& agent, std::vector<DeviceRow>& rows) {
    try {
        auto [hasDevices, readings, error] = agent.Readings();
        // applyReadingsReply would ignore such a reply without a word; testing here lets the
        // caller learn that nothing was applied.
        if (!hasDevices || !error.empty()) return ReadingsAnswer::noReadings;
        applyReadingsReply(rows, hasDevices, readings, error);
        return ReadingsAnswer::applied;
    } catch (const sdbus::Error& e) {
        // Only the error for a missing method means an older agent. A timeout or a lost connection
        // goes on to the caller.
        if (!service::isUnknownMemberError(e.getName())) throw;
        return ReadingsAnswer::notTold;
    }
}

} // namespace ampora::ctl

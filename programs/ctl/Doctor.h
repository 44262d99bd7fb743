#pragma once
// ampora-ctl doctor: why a device is shown and warned about, or not, and what to do. It checks in
// order UPower, the agent and its user unit, the notification server, the global switch, each
// device, the preferences file and its folder, and the Bluetooth devices that report no battery.
//
// Every finding has a status. ok: as it should be, including what the user chose or the device
// itself decides (a switch turned off, a kind whose default is off, a device charging or giving
// no level). warning: something outside the user's choices keeps part of the warnings from
// coming and can be put right. error: no warning can come at all, or nothing can be told. A
// finding that is not ok says what to do.
//
// Only looks: the agent is called by its unique name, so that a request never starts it, and
// every bus call is bounded by kDoctorCallTimeout.
#include <chrono>
#include <string>
#include <vector>

namespace ampora::ctl {

inline constexpr std::chrono::seconds kDoctorCallTimeout{2};

struct Finding {
    enum class Status { ok, warning, error };
    std::string key; // what was checked: "upower", "agent-unit", "device", ... (stable, for scripts)
    Status status = Status::ok;
    std::string message;
    std::string advice;     // what to do; empty when nothing is to be done
    std::string identifier; // the device a "device" or "bluetooth-battery" finding is about
};

// One line per finding (and its advice on the next), in the user's language.
std::string formatFindings(const std::vector<Finding>& findings);
// {"status": the worst, "findings": [{key, status, message, advice (null when none)[, identifier]}]}:
// English texts, for scripts.
std::string formatFindingsJSON(const std::vector<Finding>& findings);

// Runs every check against the agent named service, prints the findings (JSON with json) and
// returns 0 when every finding is ok, else 1.
int doctor(const std::string& service, bool json);

} // namespace ampora::ctl

#pragma once
// The low-battery warnings on screen, kept in the agent's state folder so that they outlive the
// process: an agent started again (by its unit, after an update, after a crash) replaces a
// device's warning by the number the server gave it, or withdraws it, instead of showing it twice.
//
// A number means something only to the server that gave it, so the record names that server: the
// bus's identity (org.freedesktop.DBus.GetId, new for every bus started) and the server's unique
// name on it (never given twice on one bus). A record of another bus or server is dropped.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ampora::desktopnotifications {

struct KeptNotifications {
    std::string bus;                     // the bus's identity
    std::string server;                  // the unique name of the server that gave the numbers
    std::map<std::string, uint32_t> ids; // the server's number, by request identifier

    bool operator==(const KeptNotifications&) const = default;
};

// ${XDG_STATE_HOME:-~/.local/state}/<agent bundle identifier>/low-battery-notifications; empty when
// there is no home folder.
std::filesystem::path defaultKeptNotificationsRecord();

// What the record holds; nothing when there is none, and, logged, when it cannot be read or is
// not such a record (a file of another program, cut short, edited by hand).
KeptNotifications readKeptNotifications(const std::filesystem::path& record);

// Replaces the record (atomically); one with no numbers is removed. False, logged, when it cannot.
bool writeKeptNotifications(const std::filesystem::path& record, const KeptNotifications& kept);

} // namespace ampora::desktopnotifications

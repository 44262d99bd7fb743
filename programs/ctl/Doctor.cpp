/*
 * Checks, one after another, what a low-battery warning depends on, and reports each result as a
 * Finding with a status, a message and often advice. The order carries data: checkAgent finds the
 * agent's owner, checkDevices asks that owner for the device rows, and checkBluetooth uses those
 * rows to skip devices already listed. Bus errors inside a check become findings, so one broken
 * service does not hide the rest. The findings are then printed as text or JSON, and the worst
 * status decides the exit code.
 */
#include "programs/ctl/Doctor.h"

#include "BuildSettings.h"
#include "adapters/bus/NameOwner.h"
#include "adapters/service/RemoteProtocol.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/PrivateFolder.h"
#include "adapters/suite/StatCachedRead.h"
#include "adapters/suite/SuiteDefaults.h"
#include "base/i18n/Translation.h"
#include "base/log/Log.h"
#include "base/text/JSON.h"
#include "base/text/UnicodeString.h"
#include "core/devices/Device.h"
#include "core/notifications/LowBatteryPolicy.h"
#include "core/preferences/DevicePreferenceEntries.h"
#include "programs/ctl/DeviceReply.h"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace ampora::ctl {
namespace {

using Status = Finding::Status;

constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kBlueZ = "org.bluez";

// The texts of the findings: in the user's language for a person, as written here (English) for
// a script.
class Texts {
  public:
    explicit Texts(bool translate) : translate_(translate) {}
    // Without values the text is returned as it stands, so braces in it are not read as
    // placeholders.
    const char* operator()(const char* msgid) const { return translate_ ? i18n::tr(msgid) : msgid; }
    // A translation that is no format string for these values gives the English text.
    template <typename... Args> std::string operator()(const char* msgid, const Args&... args) const {
        // msgid is no compile-time constant here, hence fmt::runtime: its placeholders are matched
        // with the values only when the call runs.
        return translate_ ? i18n::trFormat(msgid, args...) : fmt::format(fmt::runtime(msgid), args...);
    }

  private:
    bool translate_;
};

// Why a call got no answer, as the end of a finding's message.
std::string failureOf(const sdbus::Error& e, const Texts& tr) {
    const std::string name = e.getName();
    // Absence is tested first because it is the commonest plain answer; the time limit follows,
    // and whatever is left is told by its error name and message. Those come from a peer, so they
    // pass through printable.
    if (bus::isNameAbsentError(name)) return tr("it is not running");
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut")
        return tr("it gave no answer within {} s", kDoctorCallTimeout.count());
    return printable(name + ": " + e.getMessage());
}

// s as one word of a shell command line, for advice that is meant to be pasted: quoted unless
// every character of it is plain.
std::string shellWord(const std::string& s) {
    // An empty string is not plain: unquoted it would vanish from the command line. The NUL test
    // is needed because strchr also finds the terminator of its list, which would let a NUL count
    // as plain.
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("_:.,@/+-=%", c));
    });
    if (plain) return s;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Whether text holds word, ASCII letters compared without case (a Bluetooth address in an identifier).
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    // An empty word is found in any text that is not empty, so a caller must rule it out first, as
    // checkBluetooth does. The casts keep bytes above 0x7F from reaching tolower as negative
    // numbers.
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

std::unique_ptr<sdbus::IConnection> bounded(std::unique_ptr<sdbus::IConnection> connection) {
    // The limit is set on the connection, so it holds for the proxies made from it. The checks run
    // in turn, and without a limit one silent peer would hold up all that follow.
    connection->setMethodCallTimeout(kDoctorCallTimeout);
    return connection;
}

// A property of the expected type; none when it has another (a peer may send anything).
template <typename T>
std::optional<T> property(sdbus::IProxy& proxy, const std::string& interface, const std::string& name) {
    // A failed call still throws sdbus::Error, which the check around it catches. Only a reply
    // with an empty value or the wrong type becomes none.
    sdbus::Variant value = proxy.getProperty(name).onInterface(interface);
    if (value.isEmpty() || !value.containsValueOfType<T>()) return std::nullopt;
    return value.get<T>();
}

// 1. UPower, which lists the devices.
Finding checkUPower(sdbus::IConnection& system, const Texts& tr) {
    try {
        auto upower = sdbus::createProxy(system, kUPower, "/org/freedesktop/UPower");
        // The reply itself is the proof that UPower runs. A version of another type is shown as
        // empty and does not turn the finding into an error.
        auto version = property<std::string>(*upower, kUPower, "DaemonVersion").value_or("");
        return {"upower", Status::ok, tr("UPower {} is running", printable(version)), ""};
    } catch (const sdbus::Error& e) {
        return {"upower", Status::error,
                tr("UPower is not available ({}): no device is seen", failureOf(e, tr)),
                tr("install the upower package and start it: sudo systemctl start upower")};
    }
}

// The agent's connection on the session bus: its unique name and process; none when not running.
struct AgentOwner {
    // Later calls go to this name and not to the service's well-known one, so they reach the same
    // connection that was examined here, even if the service name changes hands meanwhile.
    std::string uniqueName;
    uint32_t pid = 0;
};

// 2. The agent under its user unit, and its name on the session bus.
std::vector<Finding> checkAgent(sdbus::IConnection& session, const std::string& service,
                                std::optional<AgentOwner>& owner, const Texts& tr) {
    const std::string unit = build::kAgentUnit;
    // reset-failed comes first because a unit that hit its start limit refuses a plain start until
    // its counter is cleared.
    const std::string restart =
        fmt::format("systemctl --user reset-failed {0} && systemctl --user start {0}", unit);
    const std::string start = fmt::format("systemctl --user enable --now {}", unit);
    // Starts out as the failure, with the advice to start the agent. Success replaces the whole
    // finding; the catch below fills in only the message.
    Finding name{"agent-name", Status::error, "", start};
    try {
        auto driver = sdbus::createProxy(session, bus::kBusDriverName, kBusDriverPath);
        AgentOwner found;
        driver->callMethod("GetNameOwner")
            .onInterface(bus::kBusDriverName)
            .withArguments(service)
            .storeResultsTo(found.uniqueName);
        // Asks by the unique name just received, so the process number belongs to that very owner.
        driver->callMethod("GetConnectionUnixProcessID")
            .onInterface(bus::kBusDriverName)
            .withArguments(found.uniqueName)
            .storeResultsTo(found.pid);
        // Set only once both calls have succeeded. If the second fails, owner stays empty and the
        // later checks treat the agent as not running.
        owner = found;
        name = {"agent-name", Status::ok,
                tr("the agent owns {} on the session bus (process {})", service, found.pid), ""};
    } catch (const sdbus::Error& e) {
        // An absent name is a clear answer; any other error leaves the question open, and the
        // message says so.
        name.message = bus::isNameAbsentError(e.getName())
                           ? tr("the agent is not running: {} is not on the session bus", service)
                           : tr("cannot tell whether the agent runs ({})", failureOf(e, tr));
    }

    Finding unitFinding{"agent-unit", Status::ok, "", ""};
    try {
        auto manager = sdbus::createProxy(session, kSystemd, "/org/freedesktop/systemd1");
        sdbus::ObjectPath path;
        // LoadUnit, unlike GetUnit, also gives an object for a unit that is not in memory, so a
        // stopped or unknown unit can be examined instead of ending in an error.
        manager->callMethod("LoadUnit")
            .onInterface("org.freedesktop.systemd1.Manager")
            .withArguments(unit)
            .storeResultsTo(path);
        auto proxy = sdbus::createProxy(session, kSystemd, path);
        const std::string unitInterface = "org.freedesktop.systemd1.Unit";
        const std::string serviceInterface = "org.freedesktop.systemd1.Service";
        auto loaded = property<std::string>(*proxy, unitInterface, "LoadState").value_or("");
        auto active = property<std::string>(*proxy, unitInterface, "ActiveState").value_or("");
        // LoadState is tested before ActiveState: a unit without a file is merely inactive, and
        // would otherwise be reported as not running, with advice to start something that does not
        // exist.
        if (loaded == "not-found") {
            unitFinding = {"agent-unit", Status::warning, tr("the user manager does not know {}", unit),
                           tr("install the agent's package, then: systemctl --user daemon-reload")};
        } else if (active == "failed") {
            // Result tells why the unit failed. The start limit gets its own message because the
            // user manager then gives up on the unit; other values are shown as they came.
            auto result = property<std::string>(*proxy, serviceInterface, "Result").value_or("");
            unitFinding = {"agent-unit", Status::error,
                           result == "start-limit-hit"
                               ? tr("{} hit its start limit: the user manager starts it no more", unit)
                               : tr("{} has failed ({})", unit, printable(result)),
                           restart};
        } else if (const bool running = active == "active" || active == "activating" || active == "reloading";
                   running &&
                   (!owner || property<uint32_t>(*proxy, serviceInterface, "MainPID") == owner->pid)) {
            // With an owner, this is reached only when the unit's main process is the owner's
            // process. Without one the unit is up but the name is not taken, as during a start, so
            // the unit's state is told; the missing name is still an error in the other finding.
            unitFinding.message = owner ? tr("the agent runs under {}", unit) : tr("{} is {}", unit, active);
        } else if (owner) {
            // Started by hand, or by an activation file without the unit's name.
            unitFinding = {"agent-unit", Status::warning,
                           tr("the agent (process {}) runs outside {}: nothing starts it again if it ends",
                              owner->pid, unit),
                           fmt::format("kill {} && {}", owner->pid, start)};
        } else {
            // Neither a failed nor a running unit, and no agent on the bus: starting the unit is
            // the advice.
            unitFinding = {"agent-unit", Status::error, tr("{} is not running", unit), start};
        }
    } catch (const sdbus::Error& e) {
        // No user manager on this session bus (a session without systemd): the agent may still run.
        unitFinding = {"agent-unit", owner ? Status::ok : Status::warning,
                       tr("no systemd user manager answers on the session bus ({})", failureOf(e, tr)), ""};
    }
    // The unit is told first although the name was looked up first: judging the unit needs the
    // owner's process number.
    return {unitFinding, name};
}

// 3. The notification server, and what it shows of a notification.
Finding checkNotificationServer(sdbus::IConnection& session, const Texts& tr) {
    try {
        auto server = sdbus::createProxy(session, kNotifications, "/org/freedesktop/Notifications");
        // GetServerInformation answers with four strings, and storeResultsTo needs a place for
        // each, in this order. Only the name and version are shown.
        std::string name, vendor, version, specVersion;
        server->callMethod("GetServerInformation")
            .onInterface(kNotifications)
            .storeResultsTo(name, vendor, version, specVersion);
        std::vector<std::string> capabilities;
        server->callMethod("GetCapabilities").onInterface(kNotifications).storeResultsTo(capabilities);
        auto has = [&](const char* c) {
            return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
        };
        // Each capability is cleaned for the terminal by itself and joined with commas: body and
        // actions give "body, actions".
        std::string shown;
        for (auto& c : capabilities)
            shown += (shown.empty() ? "" : ", ") + printable(c);
        Finding f{
            "notification-server", Status::ok,
            tr("notification server {} {} (it can show: {})", printable(name), printable(version), shown),
            ""};
        // A missing capability adds advice but leaves the status at ok, since warnings are still
        // shown. When both are missing the two texts are joined by a semicolon.
        if (!has("body"))
            f.advice = tr("it shows no body: a warning shows only its title, without the level");
        if (!has("actions"))
            f.advice +=
                (f.advice.empty() ? "" : "; ") +
                std::string(tr("it shows no buttons: ampora-ctl install-update installs an offered update"));
        return f;
    } catch (const sdbus::Error& e) {
        // Either call failing leads here, so a server that answers only one of them is reported as
        // missing too.
        return {"notification-server", Status::error,
                tr("no notification server ({}): low-battery warnings cannot be shown", failureOf(e, tr)),
                tr("start your desktop's notification server")};
    }
}

// 4. The global switch.
Finding checkGlobalSwitch(bool enabled, const Texts& tr) {
    // Off is ok as well: it is the user's own choice and must not make the exit code a failure.
    // The advice tells how to undo it.
    if (enabled) return {"global-switch", Status::ok, tr("notifications are on for every device"), ""};
    return {"global-switch", Status::ok, tr("notifications are off for every device"),
            "ampora-ctl notifications on"};
}

// 5. Each device the agent sees: warned about, or why not. The rules are the agent's own: the
// switch that its entry has (or would get from the device's kind), the threshold, and a device
// that gives no level is never warned.
Finding deviceFinding(const DeviceRow& row, const std::vector<preferences::PreferenceEntry>& entries,
                      bool globalSwitch, const Texts& tr) {
    // The kind is a raw byte from the bus, so it is cast only after the range check: a value above
    // ups becomes unknown. The check takes ups for the last kind, so a kind added after it must be
    // named here instead.
    const auto kind = row.kind <= static_cast<uint8_t>(devices::DeviceKind::ups)
                          ? static_cast<devices::DeviceKind>(row.kind)
                          : devices::DeviceKind::unknown;
    // The preference code works on the agent's device type, not on table rows, so the row is
    // rebuilt as one for the question about its switch below.
    const devices::ConcreteDevice device(row.identifier, row.name, row.batteryLevel, row.isCharging, kind,
                                         row.preferenceIdentifier, row.preferenceName);
    const std::string name = printable(row.name);
    // printable comes before shellWord: control characters are replaced first, then whatever still
    // needs quotes is quoted, and the result can be pasted as one argument.
    const std::string notifyOn =
        "ampora-ctl notify " + shellWord(printable(row.preferenceIdentifier)) + " on";
    Finding f{"device", Status::ok, "", "", row.identifier};
    // Only the first reason that applies is told, so the order matters. The global switch
    // overrules everything about a single device, and charging comes last because it passes by
    // itself.
    if (!globalSwitch) {
        f.message = tr("{}: not warned: notifications are off for every device", name);
        f.advice = "ampora-ctl notifications on";
    } else if (row.levelKind == devices::BatteryLevelKind::unknown) {
        f.message = tr("{}: never warned: it gives no battery level", name);
    } else if (!preferences::makePreferenceEntry(device, entries).notificationsEnabled) {
        // The switch is off here. For a kind that is on by default this is told as the device's
        // own switch being off; for other kinds the message names the kind, with the word or
        // number from the raw byte.
        f.message = preferences::defaultNotificationsEnabled(kind)
                        ? tr("{}: not warned: its switch is off", name)
                        : tr("{}: not warned: off by default for its kind ({})", name, kindName(row.kind));
        f.advice = notifyOn;
    } else if (row.isCharging) {
        // No advice here: there is nothing to change, as the warning becomes possible again once
        // charging ends.
        f.message = tr("{}: not warned while it charges", name);
    } else {
        // The number is the policy's own constant, so the message follows when the threshold
        // changes.
        f.message = tr("{}: warned when its battery falls to {}% or less", name,
                       notifications::LowBatteryPolicy::lowBatteryThreshold);
    }
    return f;
}

// How the agent read each row's level (its readings); false, with why, when it does not tell.
bool readingsOf(service::ObserverClient& agent, std::vector<DeviceRow>& rows, std::string& why,
                const Texts& tr) {
    try {
        // Each answer but applied leaves the rows at their defaults and puts a reason in why. The
        // caller goes on with such rows, so a failure here costs detail but not the device list.
        switch (fetchReadings(agent, rows)) {
        case ReadingsAnswer::applied: return true;
        case ReadingsAnswer::noReadings: why = tr("the agent has no readings"); break;
        case ReadingsAnswer::notTold: why = tr("the agent does not tell them (an older version)"); break;
        }
    } catch (const sdbus::Error& e) {
        why = failureOf(e, tr);
    }
    return false;
}

// rows: the agent's devices, for the Bluetooth check.
std::vector<Finding> checkDevices(sdbus::IConnection& session, const std::optional<AgentOwner>& owner,
                                  suite::PreferencesCenter& preferences, bool globalSwitch,
                                  std::vector<DeviceRow>& rows, const Texts& tr) {
    // Without an owner there is no connection to ask. rows stays empty, and the Bluetooth check
    // then has no listed devices to leave out.
    if (!owner)
        return {{"devices", Status::error,
                 tr("which devices are warned about is not known: the agent is not running"), ""}};
    std::vector<Finding> out;
    try {
        // Addressed by unique name, so the list comes from the process that checkAgent reported.
        service::ObserverClient agent(session, owner->uniqueName);
        auto [hasDevices, list, error] = agent.Devices();
        auto answer = decodeDevicesReply(hasDevices, list, error);
        if (answer.kind == DevicesAnswer::Kind::agentError)
            return {{"devices", Status::error, tr("the agent reported an error: {}", answer.error), ""}};
        if (answer.kind == DevicesAnswer::Kind::noList)
            return {{"devices", Status::warning, tr("the agent has no device list yet"),
                     tr("run ampora-ctl doctor again in a moment")}};
        // Handed to the caller before the readings are fetched; the reference then serves both the
        // findings below and the later Bluetooth check.
        rows = std::move(answer.devices);
        if (rows.empty()) return {{"devices", Status::ok, tr("the agent sees no device"), ""}};
        // Without the readings, every level is taken for a percentage.
        if (std::string why; !readingsOf(agent, rows, why, tr))
            out.push_back({"device-readings", Status::ok,
                           tr("whether a level is a percentage or a coarse level is not known: {}", why),
                           ""});
    } catch (const sdbus::Error& e) {
        return {
            {"devices", Status::error, tr("the agent does not list its devices ({})", failureOf(e, tr)), ""}};
    }
    // Read once for the whole list, so all devices are judged against the same entries.
    const auto entries = preferences.devicePreferenceEntries();
    for (auto& row : rows)
        out.push_back(deviceFinding(row, entries, globalSwitch, tr));
    return out;
}

// 6. The preferences file and its folder, as the agent reads them.
std::vector<Finding> checkPreferencesFile(const std::filesystem::path& file, const Texts& tr) {
    const auto files = suite::FileOperations::system();
    suite::PrivateFolder folder(files, file);
    const std::string folderName = printable(file.parent_path().string());
    const std::string fileName = printable(file.string());
    std::string why;
    Finding folderFinding{"preferences-folder", Status::ok, tr("{} is private", folderName), ""};
    // A refused folder is the only error among these states. An absent one stays ok, because a
    // fresh installation has none until the agent makes it.
    switch (folder.check(false, why)) {
    case suite::PrivateFolder::State::refused:
        folderFinding = {"preferences-folder", Status::error,
                         tr("the agent neither reads nor writes the preferences file: {}", printable(why)),
                         tr("make {} a folder of your own that only you can write in", folderName)};
        break;
    case suite::PrivateFolder::State::absent:
        folderFinding.message = tr("{} does not exist yet: the agent makes it", folderName);
        break;
    case suite::PrivateFolder::State::ours: {
        // Looks at the folder's own mode, with lstat so that a link is not followed. Any bit for
        // group or others gives a warning: 0750 masked with 0077 leaves 0050, while 0700 leaves
        // nothing. It is no error, because the folder has already been accepted as the user's own.
        struct stat st {};
        if (::lstat(file.parent_path().c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
            folderFinding = {"preferences-folder", Status::warning,
                             tr("{} can be read by its group or by others", folderName),
                             "chmod 700 " + shellWord(folderName)};
        break;
    }
    }

    suite::StatCachedRead read(files, file, folder);
    // dict, mode and generation are there because the read fills them. Only its result is used
    // here; what the file contains is judged elsewhere, through PreferencesCenter.
    suite::Plist dict;
    mode_t mode = 0;
    suite::StatCachedRead::Generation generation = 0;
    Finding fileFinding{"preferences-file", Status::ok, tr("{} is read", fileName), ""};
    // The finding starts as the success case, so read changes nothing and absent changes only the
    // message. The three remaining results replace it with an error, each with advice that fits
    // its cause.
    switch (read.readToChange(dict, mode, generation)) {
    case suite::StatCachedRead::Result::read:
        break;
    case suite::StatCachedRead::Result::absent:
        fileFinding.message = tr("{} does not exist yet: the agent writes it", fileName);
        break;
    case suite::StatCachedRead::Result::unreadable:
        fileFinding = {
            "preferences-file", Status::error,
            tr("{} does not parse: the agent reads it as empty and keeps it aside at its next write",
               fileName),
            tr("remove it, or mend it from the copy the agent keeps beside it")};
        break;
    case suite::StatCachedRead::Result::failed:
        // Uses errno as readToChange left it. Anything added between that call and this line that
        // may set errno would make the message name the wrong cause.
        fileFinding = {"preferences-file", Status::error,
                       tr("{} cannot be read: {}", fileName, std::strerror(errno)),
                       tr("give yourself read and write access to it")};
        break;
    case suite::StatCachedRead::Result::refused:
        // A refused folder is told above.
        fileFinding = {
            "preferences-file", Status::error,
            tr("the agent neither reads nor writes {}: it is not a regular file of at most 4 MiB, or "
               "its folder is refused",
               fileName),
            tr("replace it with a regular file, or remove it")};
        break;
    }
    // The file comes first in the report, though its folder had to be checked first.
    return {fileFinding, folderFinding};
}

// 7. Connected Bluetooth devices that report no battery, and that the agent does not list either
// (a mouse whose battery the kernel reads is listed by UPower without BlueZ's battery).
std::vector<Finding> checkBluetooth(sdbus::IConnection& system, const std::vector<DeviceRow>& listed,
                                    const Texts& tr) {
    using Properties = std::map<std::string, sdbus::Variant>;
    // Object path to interface name to properties. One GetManagedObjects call brings the devices
    // and their adapters together, so the adapter lookup further down needs no call of its own.
    std::map<sdbus::ObjectPath, std::map<std::string, Properties>> objects;
    try {
        auto bluez = sdbus::createProxy(system, kBlueZ, "/");
        bluez->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
    } catch (const sdbus::Error& e) {
        // A machine without BlueZ has nothing to check, which is ok. Any other failure leaves the
        // question open and is a warning.
        if (bus::isNameAbsentError(e.getName()))
            return {{"bluetooth", Status::ok, tr("BlueZ is not running: no Bluetooth device to check"), ""}};
        return {
            {"bluetooth", Status::warning, tr("BlueZ's devices cannot be read ({})", failureOf(e, tr)), ""}};
    }
    // A missing and an empty property both give null. The pointer leads into objects, which stays
    // unchanged while the loop runs.
    auto value = [](const Properties& props, const char* name) -> const sdbus::Variant* {
        auto it = props.find(name);
        return it == props.end() || it->second.isEmpty() ? nullptr : &it->second;
    };
    std::vector<Finding> out;
    for (auto& [path, interfaces] : objects) {
        auto device = interfaces.find("org.bluez.Device1");
        // Objects without Device1, such as adapters, are no devices, and one with Battery1 already
        // reports its battery.
        if (device == interfaces.end() || interfaces.count("org.bluez.Battery1")) continue;
        auto connected = value(device->second, "Connected");
        // Connected must be there, be a bool and be true. A paired device that is away has no
        // battery to report and would only add noise.
        if (!connected || !connected->containsValueOfType<bool>() || !connected->get<bool>()) continue;
        std::string address, alias;
        // A wrong type leaves the string empty and the device is still reported, with whatever is
        // known of it.
        if (auto v = value(device->second, "Address"); v && v->containsValueOfType<std::string>())
            address = v->get<std::string>();
        if (auto v = value(device->second, "Alias"); v && v->containsValueOfType<std::string>())
            alias = v->get<std::string>();
        // The test for an empty address is needed: an empty word is found in every identifier that
        // is not empty, so a device without an address would be dropped as listed.
        if (!address.empty() && std::any_of(listed.begin(), listed.end(), [&](const DeviceRow& row) {
                return containsIgnoringCase(row.identifier, address) ||
                       containsIgnoringCase(row.preferenceIdentifier, address);
            }))
            continue;
        // BlueZ serves its battery provider manager on an adapter only with its experimental
        // features on; without them, the batteries that devices report over other profiles than
        // the battery service (headsets' among them) are not read.
        bool providers = false;
        // The Adapter property is an object path and therefore a key of the same map. If it is
        // missing or leads nowhere, providers stays false and the device gets the warning.
        if (auto v = value(device->second, "Adapter"); v && v->containsValueOfType<sdbus::ObjectPath>()) {
            auto adapter = objects.find(v->get<sdbus::ObjectPath>());
            providers =
                adapter != objects.end() && adapter->second.count("org.bluez.BatteryProviderManager1");
        }
        // Without an alias the address stands alone, otherwise it follows in brackets. The alias
        // is chosen by the device or the user, so the whole text goes through printable.
        const std::string shown = printable(alias.empty() ? address : alias + " (" + address + ")");
        // With battery providers available there is no setting left to advise, so the finding is
        // ok and only informs. Otherwise the missing setting may be the cause, which makes it a
        // warning with the steps to take.
        if (providers)
            out.push_back({"bluetooth-battery", Status::ok,
                           tr("{} is connected and reports no battery to BlueZ", shown), "", address});
        else
            out.push_back(
                {"bluetooth-battery", Status::warning,
                 tr("{} is connected but reports no battery: BlueZ's battery reporting is off", shown),
                 tr("set Experimental = true in the [General] section of /etc/bluetooth/main.conf, then: "
                    "sudo systemctl restart bluetooth"),
                 address});
    }
    // Keeps the check from passing in silence: when no device was worth a finding, one ok line
    // says so.
    if (out.empty())
        out.push_back(
            {"bluetooth", Status::ok, tr("every connected Bluetooth device reports its battery"), ""});
    return out;
}

// Words for the JSON, kept out of translation because scripts compare them. A value outside the
// enumerators counts as an error.
const char* statusWord(Status s) {
    switch (s) {
    case Status::ok:
        return "ok";
    case Status::warning:
        return "warning";
    case Status::error:
        return "error";
    }
    return "error";
}

Status worst(const std::vector<Finding>& findings) {
    // std::max compares the enumerators by value, so they must stay declared from ok through
    // warning to error. An empty list gives ok.
    Status w = Status::ok;
    for (auto& f : findings)
        w = std::max(w, f.status);
    return w;
}

// The finding of a check whose bus cannot be reached.
Finding unreachable(const char* key, const std::string& why) {
    return {key, Status::error, why, ""};
}

} // namespace

std::string formatFindings(const std::vector<Finding>& findings) {
    // Indexed by the status value, so the labels must keep the order of Status: ok, warning,
    // error.
    const char* labels[] = {i18n::tr("ok"), i18n::tr("warning"), i18n::tr("error")};
    std::string out;
    for (auto& f : findings) {
        out += std::string(labels[static_cast<int>(f.status)]) + ": " + f.message + "\n";
        // Advice goes on an indented line of its own, which makes a command in it easy to copy.
        if (!f.advice.empty()) out += "    " + f.advice + "\n";
    }
    return out;
}

std::string formatFindingsJSON(const std::vector<Finding>& findings) {
    std::vector<std::string> objects;
    for (auto& f : findings) {
        text::JSONObject o;
        o.string("key", f.key).string("status", statusWord(f.status)).string("message", f.message);
        // The advice key is written for every finding, as null when there is none, whereas
        // identifier appears only for findings about one device.
        if (f.advice.empty())
            o.null("advice");
        else
            o.string("advice", f.advice);
        if (!f.identifier.empty()) o.string("identifier", f.identifier);
        objects.push_back(o.text());
    }
    // The status at the top is the worst of all findings, so a script can test one field; it
    // agrees with the exit code.
    return text::JSONObject()
        .string("status", statusWord(worst(findings)))
        .raw("findings", text::jsonArray(objects))
        .text();
}

int doctor(const std::string& service, bool json) {
    // Whatever the suite's code would log is told by a finding instead.
    log::helperLog().setLowestLevel(std::nullopt);
    // JSON keeps the messages in English so that they do not change with the user's language. The
    // person's text is translated.
    const Texts tr(!json);
    std::vector<Finding> findings;
    auto add = [&](std::vector<Finding> more) { findings.insert(findings.end(), more.begin(), more.end()); };

    // The two buses are opened separately, and a failure is kept as text instead of ending the
    // run. Each check later tests its own bus pointer, so a lost session bus still lets UPower and
    // Bluetooth be examined.
    std::unique_ptr<sdbus::IConnection> system, session;
    std::string systemWhy, sessionWhy;
    try {
        system = bounded(sdbus::createSystemBusConnection());
    } catch (const sdbus::Error& e) {
        systemWhy = tr("the system bus cannot be reached: {}", printable(e.getMessage()));
    }
    try {
        session = bounded(sdbus::createSessionBusConnection());
    } catch (const sdbus::Error& e) {
        sessionWhy = tr("the session bus cannot be reached: {}", printable(e.getMessage()));
    }

    findings.push_back(system ? checkUPower(*system, tr) : unreachable("upower", systemWhy));
    // Filled by checkAgent and read by checkDevices, so these two must run in this order.
    std::optional<AgentOwner> owner;
    if (session) {
        add(checkAgent(*session, service, owner, tr));
        findings.push_back(checkNotificationServer(*session, tr));
    } else {
        // The same keys that the two checks would have used, so a reader of the JSON finds an
        // error under each instead of a gap.
        for (auto* key : {"agent-unit", "agent-name", "notification-server"})
            findings.push_back(unreachable(key, sessionWhy));
    }
    // Declared before preferences, which is built on it, so that it is destroyed after it. No bus
    // is needed here, and the settings are examined even when the session bus is gone.
    auto suite = suite::SuiteDefaults::ofThisBuild();
    suite::PreferencesCenter preferences(*suite);
    // Read once and shared, so the finding on the global switch and those on the devices cannot
    // disagree.
    const bool globalSwitch = preferences.notificationsEnabled();
    findings.push_back(checkGlobalSwitch(globalSwitch, tr));
    // An output of checkDevices and an input of checkBluetooth. It stays empty when the agent gave
    // no list, and then no Bluetooth device is left out for being listed.
    std::vector<DeviceRow> rows;
    add(session ? checkDevices(*session, owner, preferences, globalSwitch, rows, tr)
                : std::vector{unreachable("devices", sessionWhy)});
    add(checkPreferencesFile(suite->plistPath(), tr));
    add(system ? checkBluetooth(*system, rows, tr) : std::vector{unreachable("bluetooth", systemWhy)});

    if (json)
        std::cout << formatFindingsJSON(findings) << "\n";
    else
        std::cout << formatFindings(findings);
    std::cout.flush();
    // A warning is enough for exit code 1; only a run in which all findings are ok gives 0.
    return worst(findings) == Status::ok ? 0 : 1;
}

} // namespace ampora::ctl

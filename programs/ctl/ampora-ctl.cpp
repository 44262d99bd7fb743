// ampora-ctl: talks to the running agent on the session bus, and sets the notification switches
// in the preferences suite through the same code as the agent.
#include "BuildSettings.h"
#include "AmporaCtlHelp.h"
#include "adapters/bus/NameOwner.h"
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "base/i18n/Translation.h"
#include "base/log/Log.h"
#include "programs/ctl/DeviceReply.h"
#include "base/text/UnicodeString.h"
#include "programs/ctl/DeviceSwitches.h"
#include "programs/ctl/Doctor.h"
#include "adapters/service/UpdateRequests.h"
#include "dbus/com.ampora.Updater.proxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace ampora;
using namespace ampora::ctl;

namespace {

// How long a call to the agent may take: the time-out of every call on ampora-ctl's connection.
constexpr std::chrono::seconds kCallTimeout{10};

enum Exit { ok = 0, agentError = 1, usage = 2, notRunning = 3, busError = 4, preferencesError = 5 };

// How long a change waits for the suite's lock while another process holds it.
constexpr std::chrono::seconds kLockWait{3};


std::unique_ptr<sdbus::IConnection> sessionBus() {
    auto connection = sdbus::createSessionBusConnection();
    connection->setMethodCallTimeout(kCallTimeout);
    return connection;
}

// A line for the user on standard output.
void say(const std::string& text) { std::printf("%s\n", text.c_str()); }
// A line for the user on standard error, after the program's name.
void complain(const std::string& text) { std::fprintf(stderr, "ampora-ctl: %s\n", text.c_str()); }

int failure(const sdbus::Error& e, const std::string& service) {
    std::string name = e.getName();
    if (bus::isNameAbsentError(name)) {
        // TRANSLATORS: the agent's name on the bus.
        complain(i18n::trFormat("the agent is not running ({} is not on the session bus)", service));
        return notRunning;
    }
    std::fprintf(stderr, "ampora-ctl: %s: %s\n", name.c_str(), e.getMessage().c_str());
    return busError;
}

void print(const std::vector<DeviceRow>& devices, bool json) {
    if (json)
        std::cout << formatJSON(devices) << "\n";
    else
        std::cout << formatTable(devices);
    std::cout.flush();
}

// The preferences suite, made by main for this run and handed to the commands that use it.
struct Preferences {
    std::unique_ptr<suite::SuiteDefaults> suite = suite::SuiteDefaults::ofThisBuild();
    suite::PreferencesCenter center{*suite};
};

// Calls Devices(); the list, or the exit status of the failure (reported).
int fetchDevices(Preferences& preferences, service::ObserverClient& agent, std::vector<DeviceRow>& rows) {
    auto [hasDevices, devices, error] = agent.Devices();
    auto answer = decodeDevicesReply(hasDevices, devices, error);
    switch (answer.kind) {
    case DevicesAnswer::Kind::agentError:
        complain(i18n::trFormat("the agent reported an error: {}", answer.error));
        return agentError;
    case DevicesAnswer::Kind::noList:
        complain(i18n::tr("the agent has no device list"));
        return agentError;
    case DevicesAnswer::Kind::devices: break;
    }
    rows = std::move(answer.devices);
    fillSwitches(rows, preferences.center.devicePreferenceEntries());
    return ok;
}

int listDevices(Preferences& preferences, service::ObserverClient& agent, bool json) {
    std::vector<DeviceRow> rows;
    if (int status = fetchDevices(preferences, agent, rows); status != ok) return status;
    fetchReadings(agent, rows);
    print(rows, json);
    if (!json && !preferences.center.notificationsEnabled())
        std::cout << i18n::tr("notifications are off for every device (ampora-ctl notifications on)") << "\n";
    return ok;
}

int preferencesFailure(const Preferences& preferences, suite::PreferencesCenter::UpdateResult result) {
    const auto& suite = *preferences.suite;
    if (result == suite::PreferencesCenter::UpdateResult::lockBusy)
        complain(i18n::trFormat("another process holds the lock {}; nothing was changed, try again",
                                suite.lockPath().string()));
    else
        complain(i18n::trFormat("cannot change the preferences file {}", suite.plistPath().string()));
    return preferencesError;
}

std::optional<bool> onOff(const std::string& word) {
    if (word == "on") return true;
    if (word == "off") return false;
    // TRANSLATORS: "on" and "off" are what the user types: keep them untranslated.
    complain(i18n::trFormat("expected on or off, not '{}'", printable(word)));
    return std::nullopt;
}

int setGlobalSwitch(Preferences& preferences, bool enabled) {
    auto result = preferences.center.setNotificationsEnabledNow(enabled, kLockWait);
    if (result != suite::PreferencesCenter::UpdateResult::done) return preferencesFailure(preferences, result);
    say(enabled ? i18n::tr("notifications are on for every device") : i18n::tr("notifications are off for every device"));
    return ok;
}

int setAnalyticsSwitch(Preferences& preferences, bool enabled) {
    auto result = preferences.center.setAnalyticsEnabledNow(enabled, kLockWait);
    if (result != suite::PreferencesCenter::UpdateResult::done) return preferencesFailure(preferences, result);
    if (enabled)
        say(i18n::tr("analytics on: a start event and crash reports are sent, from the agent's next start"));
    else
        say(i18n::tr("analytics off: nothing is sent or kept, from the agent's next start"));
    return ok;
}

// The devices a DEVICE argument can name. The agent's list tells which are connected; without
// an agent only the stored entries can be named.
int switchable(Preferences& preferences, const std::string& service, std::vector<SwitchableDevice>& out) {
    std::vector<DeviceRow> rows;
    try {
        auto connection = sessionBus();
        service::ObserverClient agent(*connection, service);
        if (int status = fetchDevices(preferences, agent, rows); status != ok) return status;
    } catch (const sdbus::Error& e) {
        // Without the agent, the stored entries are all there is; none of them is connected.
        if (!bus::isNameAbsentError(e.getName())) return failure(e, service);
    }
    out = switchableDevices(rows, preferences.center.devicePreferenceEntries());
    return ok;
}

// The one device named by given, or the exit status of the refusal (reported with the candidates).
int choose(const std::string& given, const std::vector<SwitchableDevice>& devices, SwitchableDevice& chosen) {
    auto choice = chooseDevice(given, devices);
    if (choice.device) {
        chosen = *choice.device;
        return ok;
    }
    const auto& candidates = choice.matches.empty() ? devices : choice.matches;
    if (choice.matches.empty())
        complain(i18n::trFormat("no device is named '{}'; the devices are:", printable(given)));
    else
        complain(i18n::trFormat("'{}' names more than one device; name one by its preference identifier:",
                                printable(given)));
    for (auto& d : candidates) std::fprintf(stderr, "  %s\n", describe(d).c_str());
    if (candidates.empty()) std::fprintf(stderr, "  %s\n", i18n::tr("(none)"));
    return usage;
}

// What DEVICE can name after notify (every device) or forget (the stored devices that are not
// connected): preference identifiers, each followed by a NUL byte, the one byte that none of them
// holds. For shell completion, which must take them as data, whatever they hold.
int printCandidates(Preferences& preferences, const std::string& service, bool forget) {
    std::vector<SwitchableDevice> devices;
    if (int status = switchable(preferences, service, devices); status != ok) return status;
    for (auto& d : devices)
        if (!forget || !d.connected) std::cout << d.preferenceIdentifier << '\0';
    std::cout.flush();
    return ok;
}

int setDeviceSwitch(Preferences& preferences, const SwitchableDevice& device, bool enabled) {
    auto result = preferences.center.modifyDevicePreferenceEntriesNow(
        [&](const std::vector<preferences::PreferenceEntry>& stored)
            -> std::optional<std::vector<preferences::PreferenceEntry>> {
            auto entries = stored;
            auto it = std::find_if(entries.begin(), entries.end(), [&](const preferences::PreferenceEntry& e) {
                return text::unicodeEqual(e.deviceIdentifier, device.preferenceIdentifier);
            });
            if (it == entries.end()) {
                if (!device.row) return std::nullopt; // gone since it was read
                // Connected, and not yet written by the agent: its entry as the agent makes it.
                entries.push_back({device.preferenceIdentifier, device.name, enabled, device.row->batteryLevel,
                                   device.row->sortOrder});
                return entries;
            }
            if (it->notificationsEnabled == enabled) return std::nullopt;
            it->notificationsEnabled = enabled;
            return entries;
        },
        kLockWait);
    if (result != suite::PreferencesCenter::UpdateResult::done) return preferencesFailure(preferences, result);
    say(enabled ? i18n::trFormat("notifications are on for {}", describe(device))
                : i18n::trFormat("notifications are off for {}", describe(device)));
    return ok;
}

int forget(Preferences& preferences, const SwitchableDevice& device) {
    if (device.connected) {
        complain(i18n::trFormat("{} is connected: the agent keeps its entry while it is", describe(device)));
        return usage;
    }
    auto result = preferences.center.modifyDevicePreferenceEntriesNow(
        [&](const std::vector<preferences::PreferenceEntry>& stored)
            -> std::optional<std::vector<preferences::PreferenceEntry>> {
            auto entries = stored;
            auto removed = std::erase_if(entries, [&](const preferences::PreferenceEntry& e) {
                return text::unicodeEqual(e.deviceIdentifier, device.preferenceIdentifier);
            });
            if (!removed) return std::nullopt;
            return entries;
        },
        kLockWait);
    if (result != suite::PreferencesCenter::UpdateResult::done) return preferencesFailure(preferences, result);
    say(i18n::trFormat("forgot {}", describe(device)));
    return ok;
}

// The agent's install request: the update its last check offered.
class UpdaterClient final : public sdbus::ProxyInterfaces<com::ampora::Updater_proxy> {
public:
    UpdaterClient(sdbus::IConnection& connection, std::string serviceName)
        : ProxyInterfaces(connection, std::move(serviceName), service::kUpdaterPath) {
        registerProxy();
    }
    ~UpdaterClient() { unregisterProxy(); }
};

int installUpdate(sdbus::IConnection& connection, const std::string& service) {
    try {
        UpdaterClient(connection, service).InstallUpdate();
    } catch (const sdbus::Error& e) {
        const std::string name = e.getName();
        if (name == service::kDeclinedError)
            complain(i18n::tr("nothing installed: the update was put off with \"Not Now\"; \"ampora-ctl "
                              "check-updates\" offers it again"));
        else if (name == service::kExpiredError)
            complain(i18n::tr("nothing installed: the offer is more than an hour old; \"ampora-ctl "
                              "check-updates\" offers it again"));
        else if (name == service::kFailedError)
            complain(i18n::tr("nothing installed: this version failed to install; a later update check may "
                              "offer it again"));
        else if (name == service::kInstallingError)
            complain(i18n::tr("nothing installed: an update is being installed already"));
        else if (name == service::kNothingOfferedError)
            // TRANSLATORS: the agent's reason, in English.
            complain(i18n::trFormat("nothing installed: {}", e.getMessage()));
        else
            throw;
        return agentError;
    }
    say(i18n::tr("installing the offered update; the agent restarts once it is in place"));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    i18n::setUpTexts({"locale", AMPORA_INSTALLED_CATALOGUES});
    std::string service = ampora::build::kAgentBundleIdentifier;
    std::vector<std::string> words; // the command and its arguments
    bool json = false, candidates = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--candidates") {
            candidates = true;
        } else if (arg == "--service" && i + 1 < argc) {
            service = argv[++i];
        } else if (arg == "--help" || arg == "-h" || (arg == "help" && words.empty())) {
            std::fputs(ctl::kHelpText, stdout);
            return ok;
        } else if (arg == "--version") {
            std::printf("ampora-ctl %s\n", ampora::build::kVersion);
            return ok;
        } else if (!arg.empty() && arg[0] != '-') {
            words.push_back(arg);
        } else {
            complain(i18n::trFormat("unexpected argument '{}' (see ampora-ctl --help)", arg));
            return usage;
        }
    }
    const std::string command = words.empty() ? "" : words[0];
    // Each command with the number of arguments it takes.
    static const std::map<std::string, size_t> kCommands{
        {"devices", 0},       {"watch", 0},  {"check-updates", 0}, {"install-update", 0},
        {"notifications", 1}, {"notify", 2}, {"forget", 1},   {"doctor", 0},
        {"analytics", 1}};
    auto known = kCommands.find(command);
    if (known == kCommands.end()) {
        complain(command.empty() ? i18n::tr("no command given (see ampora-ctl --help)")
                                 : i18n::trFormat("unknown command '{}' (see ampora-ctl --help)", printable(command)));
        return usage;
    }
    // The suite's own error lines are for the user here; its progress lines are not.
    log::helperLog().setLowestLevel(log::Level::error);
    Preferences preferences;
    if (candidates) {
        if ((command != "notify" && command != "forget") || words.size() != 1) {
            complain(i18n::tr("--candidates goes with notify or forget and no DEVICE"));
            return usage;
        }
        return printCandidates(preferences, service, command == "forget");
    }
    if (words.size() - 1 != known->second) {
        // TRANSLATORS: the command, then how many arguments it takes.
        complain(i18n::trnFormat("{} takes {} argument (see ampora-ctl --help)",
                                 "{} takes {} arguments (see ampora-ctl --help)", known->second, command, known->second));
        return usage;
    }

    if (command == "doctor") return doctor(service, json);
    if (command == "notifications") {
        auto enabled = onOff(words[1]);
        return enabled ? setGlobalSwitch(preferences, *enabled) : usage;
    }
    if (command == "analytics") {
        auto enabled = onOff(words[1]);
        return enabled ? setAnalyticsSwitch(preferences, *enabled) : usage;
    }
    if (command == "notify" || command == "forget") {
        std::optional<bool> enabled;
        if (command == "notify" && !(enabled = onOff(words[2]))) return usage;
        std::vector<SwitchableDevice> devices;
        if (int status = switchable(preferences, service, devices); status != ok) return status;
        SwitchableDevice device;
        if (int status = choose(words[1], devices, device); status != ok) return status;
        return enabled ? setDeviceSwitch(preferences, device, *enabled) : forget(preferences, device);
    }

    try {
        auto connection = sessionBus();
        service::ObserverClient agent(*connection, service);
        if (command == "devices") return listDevices(preferences, agent, json);
        if (command == "install-update") return installUpdate(*connection, service);
        if (command == "check-updates") {
            agent.CheckForUpdates();
            say(i18n::tr("update check requested"));
            return ok;
        }
        // watch: export the delegate first so that no push is missed, then ask once. A push holds
        // no readings: each is followed by a Readings() call (the agent answers it while it waits
        // for this push's answer).
        service::DelegateObject delegate(*connection, [json, &agent, &service](const service::DeviceList& devices) {
            if (!json) {
                std::time_t now = std::time(nullptr);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
                std::cout << i18n::trFormat("-- update at {}", stamp) << "\n";
            }
            auto rows = deviceRows(devices);
            try {
                fetchReadings(agent, rows);
            } catch (const sdbus::Error& e) {
                failure(e, service); // the list is shown all the same, with the agent's numbers
            }
            print(rows, json);
        });
        if (int status = listDevices(preferences, agent, json); status != ok) return status;
        connection->enterEventLoop();
        return ok;
    } catch (const sdbus::Error& e) {
        return failure(e, service);
    }
}

/*
 * Connects the central object to the preferences, notification, device and session bus adapters,
 * and admits the service's clients to it. centerEnvironment() fills in the hooks the center calls
 * later. ClientAcceptance hands new connections to the center and derives a client's standing from
 * the path of its executable. It holds the center weakly, so lookups give null and connections are
 * refused once the center is gone.
 */
#include "programs/agent/CenterEnvironment.h"

#include "adapters/bus/BusConnection.h"
#include "base/log/Log.h"
#include "adapters/process/RunningProgram.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "adapters/desktopnotifications/UserNotificationCenter.h"
#include "adapters/service/ClientConnection.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/upower/UPowerDeviceProvider.h"

#include <algorithm>

namespace ampora::agent {

using desktopnotifications::UserNotificationCenter;

core::ConnectionCenter::Environment centerEnvironment() {
    core::ConnectionCenter::Environment env;
    env.makeDeviceObserver = devices::DeviceObserver::init;
    env.deviceProviders = upower::defaultDeviceProviders;
    auto& suite = suite::SuiteDefaults::suiteDefaults();
    env.preferences = std::make_shared<suite::PreferencesCenter>(suite);
    env.clock = &clock::SystemClock::shared();
    // The shared notification center is looked up at each call, not when the environment is built.
    env.postLowBatteryNotification = [](const devices::Device& device, std::function<void(bool)> completion) {
        UserNotificationCenter::shared()->postLowBatteryNotification(
            device, [completion = std::move(completion)](std::optional<Error> error) {
                // True means only that no notification server was there; success and every other
                // error both give false.
                if (completion) completion(error && desktopnotifications::isNoServerError(*error));
            });
    };
    env.withdrawLowBatteryNotification = [](const std::string& deviceIdentifier) {
        UserNotificationCenter::shared()->withdrawLowBatteryNotification(deviceIdentifier);
    };
    // Gives the center the identifiers already on record, so it starts out knowing which
    // notifications were kept.
    for (auto& [identifier, id] :
         desktopnotifications::readKeptNotifications(desktopnotifications::defaultKeptNotificationsRecord()).ids)
        env.standingLowBatteryNotifications.push_back(identifier);
    env.whenNotificationServerAppears = [](std::function<void()> handler) {
        UserNotificationCenter::shared()->setNotificationServerAppearedHandler(std::move(handler));
    };
    // The registry of clients lives on the session bus's queue, where they come and go.
    auto bus = bus::BusConnection::session();
    // Points at the queue but shares ownership of the bus, so holding clientsQueue keeps the whole
    // connection alive. Without a session bus it stays unset.
    if (bus) env.clientsQueue = std::shared_ptr<dispatch::SerialQueue>(bus, &bus->queue());
    return env;
}

std::shared_ptr<core::Client> ClientAcceptance::connectionNamed(const std::string& peerName) {
    auto center = center_.lock();
    return center ? center->connectionNamed(peerName) : nullptr;
}

bool ClientAcceptance::shouldAcceptNewConnection(service::DeviceService&,
                                                 std::shared_ptr<service::ClientConnection> connection) {
    auto center = center_.lock();
    if (!center) return false;
    center->acceptClient(std::move(connection));
    return true;
}

core::Client::Standing ClientAcceptance::standingOfProcess(int processIdentifier) {
    // On the bus queue; procfs answers at once.
    auto executable = process::RunningProgram::executableOf(processIdentifier);
    // A process whose executable cannot be read, for instance because it has ended, counts as
    // ordinary, so a failed lookup never raises a client's standing.
    return executable ? standingOfExecutable(*executable, known_) : core::Client::Standing::ordinary;
}

core::Client::Standing ClientAcceptance::standingOfExecutable(const std::filesystem::path& executable,
                                                              const KnownPrograms& known) {
    // Both paths are the kernel's (no link, no "..") or fixed at build time: compared as text.
    const auto& folder = known.mainApplicationFolder;
    // Compares whole path components, not characters: with the folder /opt/amp, /opt/amp/bin/x is
    // inside, while /opt/amplifier/x differs at the second name. The folder must have no trailing
    // slash, which would add an empty last component that matches nothing.
    auto [end, inside] = std::mismatch(folder.begin(), folder.end(), executable.begin(), executable.end());
    // An empty folder would match every executable, hence the first test; the last one requires
    // something below the folder, not the folder itself.
    if (!folder.empty() && end == folder.end() && inside != executable.end())
        return core::Client::Standing::mainApplication;
    // Tested second, so a control program inside the main application's folder counts as the main
    // application.
    if (!known.controlProgram.empty() && executable == known.controlProgram) return core::Client::Standing::control;
    return core::Client::Standing::ordinary;
}

} // namespace ampora::agent

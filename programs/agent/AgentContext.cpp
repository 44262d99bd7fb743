#include "programs/agent/AgentContext.h"

#include "BuildSettings.h"
#include "adapters/bundle/Bundle.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "adapters/desktopnotifications/NotificationClient.h"
#include "adapters/desktopnotifications/UserNotificationCenter.h"
#include "adapters/service/DeviceService.h"
#include "adapters/service/UpdateRequests.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/updater/check/SoftwareUpdater.h"
#include "adapters/upower/UPowerDeviceProvider.h"
#include "base/log/Log.h"
#include "programs/agent/InstallRequest.h"

#include <sysexits.h>

namespace ampora::agent {

namespace {
// Without the session bus nobody can reach the agent: it ends, and the service manager starts
// it again. Not at once: the bus and the agent learn of the loss in the same instant, and a
// systemd user manager (252, Debian 12) that sees the agent's unit fail before it has reaped
// the bus believes the bus still runs, connects to the bus's socket, which only it could serve,
// and stands still for the sd-bus authentication time-out (90 s). A second is ample for it to
// reap the bus first.
constexpr auto kBusLostPause = std::chrono::seconds(1);
} // namespace

AgentContext::AgentContext() = default;

AgentContext::~AgentContext() = default;

std::optional<int> AgentContext::start() {
    // Everything the agent does on the session bus (its service, the clients, notifications)
    // shares one connection, and with it one thread. None, logged, when the bus cannot be
    // reached: the service then fails below.
    sessionBus_ = bus::BusConnection::open(bus::BusType::session, "session bus");
    if (sessionBus_) sessionBus_->start();
    // The system bus is served on the device observer's queue: a UPower change is reported on
    // the thread where it arrived.
    observerQueue_ = std::make_shared<dispatch::SerialQueue>("device observer");
    systemBus_ = bus::BusConnection::open(bus::BusType::system, observerQueue_);
    suite_ = suite::SuiteDefaults::ofThisBuild();
    notificationClient_ = desktopnotifications::NotificationClient::open(
        sessionBus_, desktopnotifications::defaultKeptNotificationsRecord());
    userNotificationCenter_ =
        desktopnotifications::UserNotificationCenter::withNotificationCenter(notificationClient_);
    connectionCenter_ = core::ConnectionCenter::create(centerEnvironment());

    auto own = bundle::Bundle::ofRunningProgram();
    auto identifier = own ? own->bundleIdentifier() : std::nullopt;
    if (!identifier) {
        log::helperLog().error("cannot start: the agent's bundle has no bundle identifier");
        return EX_CONFIG;
    }
    serviceName_ = *identifier;

    // Exported before the name is owned: a request that activated the agent finds it.
    updateRequests_ = service::UpdateRequests::publish(sessionBus_, mainQueue_, [this] {
        return answerInstallRequest(appDelegate_ ? appDelegate_->updater().get() : nullptr);
    });
    deviceService_ = service::DeviceService::publish(sessionBus_, serviceName_);
    if (!deviceService_) return EX_UNAVAILABLE;
    // Only a folder that is a bundle with an executable holds the main application: an agent run
    // from elsewhere (a build tree) keeps no place for the programs four folders above it.
    auto mainBundle = bundle::Bundle::at(Agent::mainApplicationFolder(*own));
    clientAcceptance_ = std::make_shared<ClientAcceptance>(
        connectionCenter_,
        ClientAcceptance::KnownPrograms{mainBundle && mainBundle->executablePath() ? mainBundle->directory()
                                                                                   : bundle::Path{},
                                        AMPORA_INSTALLED_CTL});
    deviceService_->setDelegate(clientAcceptance_);
    deviceService_->setRequestHandler(connectionCenter_);
    deviceService_->setBusLostHandler([this] { endForLostBus(); });

    appDelegate_ = std::make_shared<Agent>(mainQueue_, delegateEnvironment());
    application_.setDelegate(appDelegate_);
    connectionCenter_->setInteractiveUpdateCheck([weak = std::weak_ptr<Agent>(appDelegate_)] {
        if (auto delegate = weak.lock()) delegate->requestInteractiveUpdateCheck();
    });
    return std::nullopt;
}

int AgentContext::run() { return application_.run(); }

void AgentContext::terminate(int status) { application_.terminate(status); }

core::ConnectionCenter::Environment AgentContext::centerEnvironment() {
    using desktopnotifications::UserNotificationCenter;
    core::ConnectionCenter::Environment env;
    env.makeDeviceObserver = [queue = observerQueue_] { return devices::DeviceObserver::init(queue); };
    env.deviceProviders = [bus = systemBus_] { return upower::defaultDeviceProviders(bus); };
    // A report's write leaves the folder's fsync and the release of the file it replaced until
    // its push has been handed on.
    auto preferences = std::make_shared<suite::PreferencesCenter>(*suite_, suite::FolderSync::owed);
    env.preferences = preferences;
    env.reportIsOut = [preferences] { preferences->finishOwedWrite(); };
    env.clock = &clock::SystemClock::shared();
    // The center lives as long as the context: the notification center is held, not looked up.
    std::shared_ptr<UserNotificationCenter> notifications = userNotificationCenter_;
    env.postLowBatteryNotification = [notifications](const devices::Device& device,
                                                     std::function<void(bool)> completion) {
        notifications->postLowBatteryNotification(
            device, [completion = std::move(completion)](std::optional<Error> error) {
                if (completion) completion(error && desktopnotifications::isNoServerError(*error));
            });
    };
    env.withdrawLowBatteryNotification = [notifications](const std::string& deviceIdentifier) {
        notifications->withdrawLowBatteryNotification(deviceIdentifier);
    };
    for (auto& [identifier, id] :
         desktopnotifications::readKeptNotifications(desktopnotifications::defaultKeptNotificationsRecord()).ids)
        env.standingLowBatteryNotifications.push_back(identifier);
    env.whenNotificationServerAppears = [notifications](std::function<void()> handler) {
        notifications->setNotificationServerAppearedHandler(std::move(handler));
    };
    // The registry of clients lives on the session bus's queue, where they come and go.
    if (sessionBus_)
        env.clientsQueue = std::shared_ptr<dispatch::SerialQueue>(sessionBus_, &sessionBus_->queue());
    env.mainQueue = &mainQueue_;
    return env;
}

Agent::Environment AgentContext::delegateEnvironment() {
    Agent::Environment env;
    env.ownBundle = bundle::Bundle::ofRunningProgram;
    // The updater lives on the main queue, posts through the agent's notification client and ends
    // the agent through this context once an update is in place.
    env.updaterForBundle = [this](const std::optional<bundle::Bundle>& bundle) {
        updater::UpdaterHost host{&mainQueue_, notificationClient_, [this](int status) { terminate(status); }};
        return updater::SoftwareUpdater::updaterForBundle(bundle, std::move(host));
    };
    env.startAnalytics = analytics::start;
    env.analyticsEnabled = [this] { return suite::PreferencesCenter(*suite_).analyticsEnabled(); };
    env.resumeService = [weak = std::weak_ptr<service::DeviceService>(deviceService_)] {
        if (auto service = weak.lock()) service->resume();
    };
    env.analyticsAppSecret = build::analyticsAppSecret;
    env.updateFeedURL = build::updateFeedURL;
    return env;
}

void AgentContext::endForLostBus() {
    // From the bus queue to the main queue, which owns the pause's timer.
    mainQueue_.async([this] {
        AMPORA_ASSERT_ON_QUEUE(mainQueue_);
        if (busLostEnd_) return;
        busLostEnd_ = std::make_unique<dispatch::Timer>(mainQueue_.context());
        if (!busLostEnd_->scheduleAfter(kBusLostPause, [this] { terminate(EX_UNAVAILABLE); }))
            terminate(EX_UNAVAILABLE);
    });
}

} // namespace ampora::agent

#pragma once
// Everything the agent holds, made by main in the order it starts and kept until the process
// ends. Each piece is handed what it needs here (a queue, a bus, the suite, a way to end): none
// reaches for a process-wide object of its own.
//
//   piece                      made                         lives on (owner of its state)
//   main queue, application    first                        the main thread
//   session bus                opened, served               "session bus" (service, clients,
//                                                           notifications)
//   system bus                 opened on the observer's     "device observer" (UPower, reports)
//                              queue
//   suite                      the preferences file         any thread (guards its own)
//   notification client,       on the session bus           "session bus"
//   user notification center
//   connection center          starts the device observer   "device observer", registry on
//                                                           "session bus"
//   service name, install      on the session bus           "session bus"; decisions on main
//   requests, device service,
//   client acceptance
//   app delegate               launch sequence; makes the   main
//                              updater once the loop runs
//
// The loop ends on a signal, the loss of the session bus or the updater's end (terminate).
// Nothing is torn down after it (main.cpp): the threads above run until the process is gone, so
// the context outlives every handler it gives, and those that need the context itself (the
// install request, the updater's end, the bus's loss) refer to it directly.
#include "programs/agent/Agent.h"
#include "programs/agent/ClientAcceptance.h"
#include "base/dispatch/Application.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "core/ConnectionCenter.h"

#include <memory>
#include <optional>
#include <string>

namespace ampora::bus {
class BusConnection;
}
namespace ampora::desktopnotifications {
class NotificationClient;
class UserNotificationCenter;
}
namespace ampora::service {
class DeviceService;
class UpdateRequests;
}
namespace ampora::suite {
class SuiteDefaults;
}

namespace ampora::agent {

class AgentContext {
public:
    // The main queue and the application object; nothing else yet. On the main thread.
    AgentContext();
    ~AgentContext();
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    // Makes the rest in order, on the main thread. None once the agent can serve; otherwise the
    // exit status it ends with (logged): EX_CONFIG without a bundle identifier, EX_UNAVAILABLE
    // without the service.
    std::optional<int> start();
    // Runs the main loop until the agent is asked to end; returns its exit status.
    int run();
    // Ends the main loop with status; any thread.
    void terminate(int status);

    // The pieces, by the names the agent has always used for them. Each is set by start() on the
    // main thread before any other thread can ask, and never replaced.
    dispatch::SerialQueue& mainQueue() { return mainQueue_; }
    dispatch::Application& application() { return application_; }
    const std::shared_ptr<bus::BusConnection>& sessionBus() const { return sessionBus_; }
    const std::shared_ptr<bus::BusConnection>& systemBus() const { return systemBus_; }
    suite::SuiteDefaults& suiteDefaults() { return *suite_; }
    // The shared user notification center, the low-battery notifications' (one per context).
    const std::shared_ptr<desktopnotifications::UserNotificationCenter>&
    sharedUserNotificationCenter() const {
        return userNotificationCenter_;
    }
    const std::shared_ptr<core::ConnectionCenter>& connectionCenter() const { return connectionCenter_; }
    const std::string& serviceName() const { return serviceName_; }
    const std::shared_ptr<service::DeviceService>& deviceService() const { return deviceService_; }
    const std::shared_ptr<Agent>& appDelegate() const { return appDelegate_; }

private:
    core::ConnectionCenter::Environment centerEnvironment();
    Agent::Environment delegateEnvironment();
    void endForLostBus();

    // In the order they start.
    dispatch::SerialQueue mainQueue_{"main", dispatch::SerialQueue::ServedByCaller{}};
    dispatch::Application application_{mainQueue_};
    std::shared_ptr<bus::BusConnection> sessionBus_;
    // The device observer's queue, which serves the system bus too.
    std::shared_ptr<dispatch::SerialQueue> observerQueue_;
    std::shared_ptr<bus::BusConnection> systemBus_;
    std::unique_ptr<suite::SuiteDefaults> suite_;
    std::shared_ptr<desktopnotifications::NotificationClient> notificationClient_;
    std::shared_ptr<desktopnotifications::UserNotificationCenter> userNotificationCenter_;
    std::shared_ptr<core::ConnectionCenter> connectionCenter_;
    std::string serviceName_;
    std::unique_ptr<service::UpdateRequests> updateRequests_;
    std::shared_ptr<service::DeviceService> deviceService_;
    std::shared_ptr<ClientAcceptance> clientAcceptance_;
    std::shared_ptr<Agent> appDelegate_; // holds the updater, on the main queue
    // The pause between the loss of the session bus and the end; main queue.
    std::unique_ptr<dispatch::Timer> busLostEnd_;
};

} // namespace ampora::agent

#pragma once
// The agent's central object: owns the device observer and the preferences center, accepts
// and registers client connections, serves the remote device protocol, and handles every
// device report (preference entries, low-battery policy, push to every client).
#include "core/notifications/LowBatteryPolicy.h"
#include "base/clock/Clock.h"
#include "core/devices/DeviceObserver.h"
#include "core/devices/DeviceObserverRemote.h"
#include "core/preferences/PreferencesCenter.h"
#include "base/dispatch/SerialQueue.h"
#include "adapters/xpc/XPCConnection.h"
#include "adapters/xpc/XPCListenerDelegate.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ampora::defaults {
class SuiteDefaults;
}

namespace ampora::service {

class ConnectionCenter final : public xpc::XPCListenerDelegate,
                               public devicekit::DeviceObserverRemote,
                               public devicekit::DeviceObserverDelegate,
                               public std::enable_shared_from_this<ConnectionCenter> {
public:
    // What the center is built on; the defaults are the real ones.
    struct Environment {
        std::function<std::shared_ptr<devicekit::DeviceObserver>()> makeDeviceObserver;
        std::function<std::vector<std::shared_ptr<devicekit::DeviceProvider>>()> deviceProviders;
        defaults::SuiteDefaults* suiteDefaults = nullptr;
        const clock::Clock* clock = nullptr;
        // Posts the notification; the completion gets the error that stopped it, or none, on
        // any thread.
        std::function<void(const devicekit::Device&, std::function<void(std::optional<Error>)>)>
            postLowBatteryNotification;
        // Withdraws a device's low-battery notification (by device identifier); any thread.
        std::function<void(const std::string&)> withdrawLowBatteryNotification;
        // Registers a handler, called on any thread, for each notification server that appears.
        std::function<void(std::function<void()>)> whenNotificationServerAppears;
    };
    static Environment defaultEnvironment();

    // Builds the center, makes it the observer's delegate, registers the providers and starts
    // the observer. On the main thread.
    static std::shared_ptr<ConnectionCenter> create(Environment environment = defaultEnvironment());
    ~ConnectionCenter() override;

    // Listener delegate: always accepts.
    bool shouldAcceptNewConnection(xpc::XPCListener& listener, std::shared_ptr<xpc::XPCConnection> connection) override;

    // Remote device protocol.
    void devicesWithCompletionHandler(devicekit::DevicesReply reply) override;
    void checkForUpdates() override;
    // What checkForUpdates asks for on the main queue (the application delegate's check).
    void setInteractiveUpdateCheck(std::function<void()> check);

    // One device report, on the observer's queue.
    void deviceObserverDidUpdateDevices(devicekit::DeviceObserver& observer) override;

    // Preference entries.
    void updateDevicePreferenceEntries(const devicekit::DeviceList& devices);
    // Low-battery policy.
    void checkLowBattery(const devicekit::Device& device);
    void notifyLowBatteryIfDue(const devicekit::Device& device);
    // On the observer's queue: devices still owed a notification that found no server get it.
    void notificationServerDidAppear();

    // Registry, each synchronous on xpcConnectionAccessQueue.
    void registerConnection(const std::string& uuid, std::shared_ptr<xpc::XPCConnection> connection);
    void unregisterConnection(const std::string& uuid);
    std::vector<std::shared_ptr<xpc::XPCConnection>> connectionsSnapshot();

    devicekit::DeviceObserver& deviceObserver() { return *deviceObserver_; }
    devicekit::PreferencesCenter& preferencesCenter() { return preferencesCenter_; }
    const devicekit::DeviceList& previousDeviceSnapshot() const { return previousDeviceSnapshot_; }
    const notifications::LowBatteryPolicy& lowBatteryPolicy() const { return lowBatteryPolicy_; }

private:
    explicit ConnectionCenter(Environment environment);
    void startObserving();
    // The report's push to every registered client, handed to the bus queue before it returns.
    void pushToClients(const devicekit::DeviceList& devices);
    void postLowBatteryNotification(const devicekit::Device& device, notifications::LowBatteryPolicy::Posting posting);

    Environment environment_;
    std::shared_ptr<devicekit::DeviceObserver> deviceObserver_;
    // Owned by xpcConnectionAccessQueue: touched only inside the three registry operations.
    std::map<std::string, std::shared_ptr<xpc::XPCConnection>> activeConnections_;
    dispatch::SerialQueue xpcConnectionAccessQueue_{"activeConnections"};
    devicekit::PreferencesCenter preferencesCenter_;
    // Owned by the device observer's queue (the report road).
    devicekit::DeviceList previousDeviceSnapshot_;
    notifications::LowBatteryPolicy lowBatteryPolicy_; // holds lastSentNotificationDatePerDevice
    // Read on the main queue only.
    std::function<void()> interactiveUpdateCheck_;
};

} // namespace ampora::service

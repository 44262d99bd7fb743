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
#include "adapters/service/ClientConnection.h"
#include "adapters/service/DeviceServiceDelegate.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ampora::suite {
class SuiteDefaults;
}
namespace ampora::bus {
class BusConnection;
}

namespace ampora::core {

class ConnectionCenter final : public service::DeviceServiceDelegate,
                               public devices::DeviceObserverRemote,
                               public devices::DeviceObserverDelegate,
                               public std::enable_shared_from_this<ConnectionCenter> {
public:
    // What the center is built on; the defaults are the real ones.
    struct Environment {
        std::function<std::shared_ptr<devices::DeviceObserver>()> makeDeviceObserver;
        std::function<std::vector<std::shared_ptr<devices::DeviceProvider>>()> deviceProviders;
        suite::SuiteDefaults* suiteDefaults = nullptr;
        const clock::Clock* clock = nullptr;
        // Posts the notification; the completion gets the error that stopped it, or none, on
        // any thread.
        std::function<void(const devices::Device&, std::function<void(std::optional<Error>)>)>
            postLowBatteryNotification;
        // Withdraws a device's low-battery notification (by device identifier); any thread.
        std::function<void(const std::string&)> withdrawLowBatteryNotification;
        // Registers a handler, called on any thread, for each notification server that appears.
        std::function<void(std::function<void()>)> whenNotificationServerAppears;
        // The bus the clients come over: its queue, where connections are accepted and end and
        // pushes leave, owns the registry of connections. Without one the registry has a queue
        // of its own ("activeConnections").
        std::shared_ptr<bus::BusConnection> clientsBus;
    };
    static Environment defaultEnvironment();

    // Builds the center, makes it the observer's delegate, registers the providers and starts
    // the observer. On the main thread.
    static std::shared_ptr<ConnectionCenter> create(Environment environment = defaultEnvironment());
    ~ConnectionCenter() override;

    // Listener delegate: always accepts.
    bool shouldAcceptNewConnection(service::DeviceService& listener, std::shared_ptr<service::ClientConnection> connection) override;

    // Remote device protocol.
    void replyWithDevices(devices::DevicesReply reply) override;
    void checkForUpdates() override;
    // What checkForUpdates asks for on the main queue (the application delegate's check).
    void setInteractiveUpdateCheck(std::function<void()> check);

    // One device report, on the observer's queue.
    void deviceObserverDidUpdateDevices(devices::DeviceObserver& observer) override;

    // Preference entries, for a report: a write leaves the folder's fsync owed, for after the push.
    void updateDevicePreferenceEntries(const devices::DeviceList& devices);
    // Low-battery policy.
    void checkLowBattery(const devices::Device& device);
    void notifyLowBatteryIfDue(const devices::Device& device);
    // On the observer's queue: devices still owed a notification that found no server get it.
    void notificationServerDidAppear();

    // Registry, each synchronous on the registry's queue (at once when called there, as the
    // service's handlers are).
    void registerConnection(const std::string& uuid, std::shared_ptr<service::ClientConnection> connection);
    void unregisterConnection(const std::string& uuid);
    std::vector<std::shared_ptr<service::ClientConnection>> connectionsSnapshot();

    devices::DeviceObserver& deviceObserver() { return *deviceObserver_; }
    devices::PreferencesCenter& preferencesCenter() { return preferencesCenter_; }
    const devices::DeviceList& previousDeviceSnapshot() const { return previousDeviceSnapshot_; }
    const notifications::LowBatteryPolicy& lowBatteryPolicy() const { return lowBatteryPolicy_; }

private:
    explicit ConnectionCenter(Environment environment);
    void startObserving();
    // The report's push to every registered client, handed to the registry's queue before it
    // returns: the clients are looked up there, and each is sent the same list.
    void pushToClients(const devices::DeviceList& devices);
    dispatch::SerialQueue& registryQueue();
    template <typename Fn> auto onRegistryQueue(Fn&& fn) -> decltype(fn());
    void postLowBatteryNotification(const devices::Device& device, notifications::LowBatteryPolicy::Posting posting);

    Environment environment_;
    std::shared_ptr<devices::DeviceObserver> deviceObserver_;
    // Owned by the registry's queue: the clients bus's, else ownRegistryQueue_.
    std::map<std::string, std::shared_ptr<service::ClientConnection>> activeConnections_;
    std::unique_ptr<dispatch::SerialQueue> ownRegistryQueue_;
    devices::PreferencesCenter preferencesCenter_;
    // Owned by the device observer's queue (the report road).
    devices::DeviceList previousDeviceSnapshot_;
    notifications::LowBatteryPolicy lowBatteryPolicy_; // holds lastSentNotificationDatePerDevice
    // Read on the main queue only.
    std::function<void()> interactiveUpdateCheck_;
};

} // namespace ampora::core

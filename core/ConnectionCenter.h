#pragma once
// The agent's central object: owns the device observer and the preference store, accepts
// and registers clients, serves the remote device protocol, and handles every device report
// (preference entries, low-battery policy, push to every client). What it is built on comes in
// its Environment: the agent's wiring (programs/agent) gives the real adapters, tests fakes.
#include "core/notifications/LowBatteryPolicy.h"
#include "base/clock/Clock.h"
#include "core/Client.h"
#include "core/devices/DeviceObserver.h"
#include "core/devices/DeviceObserverRemote.h"
#include "core/preferences/PreferenceStore.h"
#include "base/dispatch/SerialQueue.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ampora::core {

class ConnectionCenter final : public devices::DeviceObserverRemote,
                               public devices::DeviceObserverDelegate,
                               public std::enable_shared_from_this<ConnectionCenter> {
public:
    // What the center is built on.
    struct Environment {
        std::function<std::shared_ptr<devices::DeviceObserver>()> makeDeviceObserver;
        std::function<std::vector<std::shared_ptr<devices::DeviceProvider>>()> deviceProviders;
        std::shared_ptr<preferences::PreferenceStore> preferences;
        const clock::Clock* clock = nullptr;
        // Posts the notification; the completion, on any thread, tells whether the post found
        // no notification server (and was not shown).
        std::function<void(const devices::Device&, std::function<void(bool foundNoServer)>)>
            postLowBatteryNotification;
        // Withdraws a device's low-battery notification (by device identifier); any thread.
        std::function<void(const std::string&)> withdrawLowBatteryNotification;
        // The devices whose low-battery warnings an earlier run of the agent left on screen: each
        // is withdrawn at the first report where it no longer holds, as if posted by this run.
        std::vector<std::string> standingLowBatteryNotifications;
        // Registers a handler, called on any thread, for each notification server that appears.
        std::function<void(std::function<void()>)> whenNotificationServerAppears;
        // The queue of the bus the clients come over, where connections are accepted and end,
        // requests are handled and pushes leave: the clients are used there, and it owns the
        // registry. Without one (tests with clients of their own) the registry has a queue of
        // its own ("activeConnections").
        std::shared_ptr<dispatch::SerialQueue> clientsQueue;
        // The main thread's queue, where checkForUpdates makes the interactive check; not owned,
        // it outlives the center. None: a client's request for a check does nothing.
        dispatch::SerialQueue* mainQueue = nullptr;
        // Called at the end of each report, on the observer's queue, once its push has been handed
        // on: for what the adapters leave until nobody waits for the report any more.
        std::function<void()> reportIsOut;
    };

    // Builds the center, makes it the observer's delegate, registers the providers and starts
    // the observer. On the main thread.
    static std::shared_ptr<ConnectionCenter> create(Environment environment);
    ~ConnectionCenter() override;

    // At most this many clients at once. A new client past the bound takes the place of another,
    // so that hung or idle clients never lock out a new one (the main application): among the
    // clients of the lowest standing present, one of the peer (process) that holds the most
    // places, the one heard from least recently; between peers that hold as many, the peer heard
    // from least recently gives it.
    static constexpr std::size_t kMaxClients = 64;
    // A new client, already serving this center's remote device protocol: registered under a
    // fresh UUID until it ends. On the clients' queue.
    void acceptClient(std::shared_ptr<Client> client);

    // Remote device protocol.
    void replyWithDevices(devices::DevicesReply reply) override;
    void checkForUpdates() override;
    // What checkForUpdates asks for on the main queue (the agent's interactive check).
    void setInteractiveUpdateCheck(std::function<void()> check);

    // One device report, on the observer's queue.
    void deviceObserverDidUpdateDevices(devices::DeviceObserver& observer) override;

    // Preference entries, for a report. beforeWrite receives the entries merged in memory, before
    // they are written.
    void updateDevicePreferenceEntries(const devices::DeviceList& devices,
                                       const preferences::PreferenceStore::BeforeWrite& beforeWrite = {});
    // Low-battery policy, on the entries as the report leaves them. switchedOnByKind: see
    // LowBatteryPolicy::checkLowBattery.
    void checkLowBattery(const devices::Device& device, const std::vector<preferences::PreferenceEntry>& entries,
                         bool switchedOnByKind = false);
    void notifyLowBatteryIfDue(const devices::Device& device);
    // On the observer's queue: devices still owed a notification that found no server get it.
    void notificationServerDidAppear();

    // Registry, each synchronous on the registry's queue (at once when called there, as the
    // service's handlers are).
    void registerConnection(const std::string& uuid, std::shared_ptr<Client> connection);
    void unregisterConnection(const std::string& uuid);
    std::vector<std::shared_ptr<Client>> connectionsSnapshot();
    // The registered client of that name, if any.
    std::shared_ptr<Client> connectionNamed(const std::string& name);

    devices::DeviceObserver& deviceObserver() { return *deviceObserver_; }
    preferences::PreferenceStore& preferencesCenter() { return *environment_.preferences; }
    const devices::DeviceList& previousDeviceSnapshot() const { return previousDeviceSnapshot_; }

private:
    explicit ConnectionCenter(Environment environment);
    void startObserving();
    // The report's push to every registered client, handed to the registry's queue before it
    // returns: the clients are looked up there, and each is sent the same list.
    void pushToClients(const devices::DeviceList& devices);
    // When the registry is full: the client that gives its place (see kMaxClients), taken out of
    // it, and how many places its peer held.
    std::pair<std::shared_ptr<Client>, std::size_t> makeRoomForClient();
    dispatch::SerialQueue& registryQueue();
    template <typename Fn> auto onRegistryQueue(Fn&& fn) -> decltype(fn());
    // The devices (composed identifiers) whose kind is known at this report but was unknown at the
    // previous one, whose kind's default is on and whose stored entry did not allow notifications:
    // updateDevicePreferenceEntries may turn their switch on by that default. Before that update.
    std::set<std::string> devicesOffUntilKindKnown(const devices::DeviceList& devices) const;
    void postLowBatteryNotification(const devices::Device& device, notifications::LowBatteryPolicy::Posting posting);

    Environment environment_;
    std::shared_ptr<devices::DeviceObserver> deviceObserver_;
    // Owned by the registry's queue: clientsQueue, else ownRegistryQueue_. The one list of the
    // clients: the service finds a request's client here by its name.
    std::map<std::string, std::shared_ptr<Client>> activeConnections_;
    std::unique_ptr<dispatch::SerialQueue> ownRegistryQueue_;
    // Owned by the device observer's queue (the report road).
    devices::DeviceList previousDeviceSnapshot_;
    notifications::LowBatteryPolicy lowBatteryPolicy_; // holds lastSentNotificationDatePerDevice
    // Read on the main queue only.
    std::function<void()> interactiveUpdateCheck_;
};

} // namespace ampora::core

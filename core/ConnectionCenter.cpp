#include "core/ConnectionCenter.h"

#include "base/log/Log.h"
#include "base/text/UUID.h"
#include "base/text/UnicodeString.h"
#include "core/preferences/DevicePreferenceEntries.h"

#include <algorithm>

namespace ampora::core {

ConnectionCenter::ConnectionCenter(Environment environment)
    : environment_(std::move(environment)), deviceObserver_(environment_.makeDeviceObserver ? environment_.makeDeviceObserver()
                                                     : devices::DeviceObserver::init()),
      lowBatteryPolicy_(*environment_.clock,
                        [this](const devices::Device& device, notifications::LowBatteryPolicy::Posting posting) {
                            postLowBatteryNotification(device, std::move(posting));
                        }) {
    lowBatteryPolicy_.adoptStandingNotifications(environment_.standingLowBatteryNotifications);
    if (!environment_.clientsQueue) ownRegistryQueue_ = std::make_unique<dispatch::SerialQueue>("activeConnections");
}

std::shared_ptr<ConnectionCenter> ConnectionCenter::create(Environment environment) {
    auto center = std::shared_ptr<ConnectionCenter>(new ConnectionCenter(std::move(environment)));
    if (center->environment_.whenNotificationServerAppears) {
        // From the notification center's queue to the observer's, where the policy lives; only
        // the observer is held on the way, and the center only on the observer's queue.
        std::weak_ptr<ConnectionCenter> weakCenter = center;
        std::weak_ptr<devices::DeviceObserver> weakObserver = center->deviceObserver_;
        center->environment_.whenNotificationServerAppears([weakCenter, weakObserver] {
            if (auto observer = weakObserver.lock())
                observer->queue().async([weakCenter] {
                    if (auto self = weakCenter.lock()) self->notificationServerDidAppear();
                });
        });
    }
    center->startObserving();
    return center;
}

void ConnectionCenter::startObserving() {
    auto providers = environment_.deviceProviders ? environment_.deviceProviders()
                                                  : std::vector<std::shared_ptr<devices::DeviceProvider>>{};
    deviceObserver_->setDelegate(weak_from_this());
    for (auto& provider : providers) deviceObserver_->registerDeviceProvider(provider);
    deviceObserver_->start();
    std::string names;
    for (auto& provider : providers) names += (names.empty() ? "" : ", ") + provider->description();
    log::helperLog().debug("did start device observer with device providers [{}]", names);
}

ConnectionCenter::~ConnectionCenter() { deviceObserver_->stop(); }

void ConnectionCenter::acceptClient(std::shared_ptr<Client> connection) {
    if (auto [dropped, peerPlaces] = makeRoomForClient(); dropped) {
        if (peerPlaces > 1)
            log::helperLog().info("too many clients: dropped {}, of process {} holding {} places",
                                  dropped->description(), dropped->processIdentifier(), peerPlaces);
        else
            log::helperLog().info("too many clients: dropped {}, heard from least recently", dropped->description());
        dropped->invalidate();
    }
    std::string uuid = text::makeUUID();
    std::weak_ptr<Client> weakConnection = connection;
    std::weak_ptr<ConnectionCenter> weakCenter = weak_from_this();
    connection->setInvalidationHandler([uuid, weakConnection, weakCenter] {
        if (auto c = weakConnection.lock()) log::helperLog().debug("connection was invalidated: {}", c->description());
        if (auto center = weakCenter.lock()) center->unregisterConnection(uuid);
    });
    registerConnection(uuid, connection);
    log::helperLog().info("did accept new connection: {}", connection->description());
}

void ConnectionCenter::replyWithDevices(devices::DevicesReply reply) {
    deviceObserver_->replyWithDevices(reply);
}

void ConnectionCenter::checkForUpdates() {
    if (!environment_.mainQueue) return;
    std::weak_ptr<ConnectionCenter> weak = weak_from_this();
    environment_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        AMPORA_ASSERT_ON_QUEUE(*self->environment_.mainQueue);
        if (self->interactiveUpdateCheck_) self->interactiveUpdateCheck_();
    });
}

void ConnectionCenter::setInteractiveUpdateCheck(std::function<void()> check) {
    interactiveUpdateCheck_ = std::move(check);
}

dispatch::SerialQueue& ConnectionCenter::registryQueue() {
    return ownRegistryQueue_ ? *ownRegistryQueue_ : *environment_.clientsQueue;
}

template <typename Fn> auto ConnectionCenter::onRegistryQueue(Fn&& fn) -> decltype(fn()) {
    if (registryQueue().isCurrent()) return fn();
    return registryQueue().sync(std::forward<Fn>(fn));
}

void ConnectionCenter::registerConnection(const std::string& uuid, std::shared_ptr<Client> connection) {
    onRegistryQueue([&] { activeConnections_[uuid] = std::move(connection); });
}

void ConnectionCenter::unregisterConnection(const std::string& uuid) {
    // The removed connection is released after the registry is left.
    std::shared_ptr<Client> removed;
    onRegistryQueue([&] {
        auto found = activeConnections_.find(uuid);
        if (found == activeConnections_.end()) return;
        removed = std::move(found->second);
        activeConnections_.erase(found);
    });
}

std::vector<std::shared_ptr<Client>> ConnectionCenter::connectionsSnapshot() {
    return onRegistryQueue([&] {
        std::vector<std::shared_ptr<Client>> out;
        out.reserve(activeConnections_.size());
        for (auto& [uuid, connection] : activeConnections_) out.push_back(connection);
        return out;
    });
}

std::shared_ptr<Client> ConnectionCenter::connectionNamed(const std::string& name) {
    // A bounded registry: a look through it costs less than a second index to keep in step.
    return onRegistryQueue([&]() -> std::shared_ptr<Client> {
        for (auto& [uuid, connection] : activeConnections_)
            if (connection && connection->name() == name) return connection;
        return nullptr;
    });
}

std::pair<std::shared_ptr<Client>, std::size_t> ConnectionCenter::makeRoomForClient() {
    // Taken out here rather than by its invalidation handler, so that no new client finds the
    // registry still full.
    return onRegistryQueue([&]() -> std::pair<std::shared_ptr<Client>, std::size_t> {
        if (activeConnections_.size() < kMaxClients) return {nullptr, 0};
        Client::Standing lowest = Client::Standing::mainApplication;
        for (auto& [uuid, connection] : activeConnections_) lowest = std::min(lowest, connection->standing());
        // The peers among the clients of that standing: a process, or a client of unknown process
        // on its own. Each with its places, when it was last heard from, and its client heard
        // from least recently.
        struct Peer {
            std::size_t places = 0;
            std::chrono::steady_clock::time_point lastHeard;
            std::map<std::string, std::shared_ptr<Client>>::iterator leastRecent;
        };
        std::map<std::pair<int, std::string>, Peer> peers;
        for (auto it = activeConnections_.begin(); it != activeConnections_.end(); ++it) {
            auto& client = *it->second;
            if (client.standing() != lowest) continue;
            const int pid = client.processIdentifier();
            auto [found, isNew] = peers.try_emplace({pid, pid > 0 ? std::string() : client.name()});
            Peer& peer = found->second;
            auto heard = client.lastHeard();
            if (isNew || heard > peer.lastHeard) peer.lastHeard = heard;
            if (isNew || heard < peer.leastRecent->second->lastHeard()) peer.leastRecent = it;
            ++peer.places;
        }
        auto giving = std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
            if (a.second.places != b.second.places) return a.second.places > b.second.places;
            return a.second.lastHeard < b.second.lastHeard;
        });
        auto places = giving->second.places;
        auto dropped = std::move(giving->second.leastRecent->second);
        activeConnections_.erase(giving->second.leastRecent);
        return {std::move(dropped), places};
    });
}

void ConnectionCenter::updateDevicePreferenceEntries(
    const devices::DeviceList& devices, const preferences::PreferenceStore::BeforeWrite& beforeWrite) {
    // The change keeps its own copy of the list: it may be worked out again later, when a write
    // that waited for the lock is made.
    environment_.preferences->modifyDevicePreferenceEntries(
        [devices](const std::vector<preferences::PreferenceEntry>& stored)
            -> std::optional<std::vector<preferences::PreferenceEntry>> {
            auto merged = mergedPreferenceEntries(devices, stored);
            if (merged) log::helperLog().debug("updating device preference entries");
            return merged;
        },
        beforeWrite);
}

void ConnectionCenter::checkLowBattery(const devices::Device& device,
                                       const std::vector<preferences::PreferenceEntry>& entries,
                                       bool switchedOnByKind) {
    AMPORA_ASSERT_ON_QUEUE(deviceObserver_->queue());
    lowBatteryPolicy_.checkLowBattery(
        device, [&entries] { return entries; }, previousDeviceSnapshot_, switchedOnByKind);
}

std::set<std::string> ConnectionCenter::devicesOffUntilKindKnown(const devices::DeviceList& devices) const {
    // Rare (a battery whose kind UPower learns late): the entries are read only when it happens.
    std::vector<const devices::Device*> learned;
    for (auto& device : devices) {
        if (!preferences::defaultNotificationsEnabled(device->kind())) continue;
        for (auto& previous : previousDeviceSnapshot_)
            if (previous->kind() == devices::DeviceKind::unknown &&
                text::unicodeEqual(previous->identifier(), device->identifier())) {
                learned.push_back(device.get());
                break;
            }
    }
    std::set<std::string> off;
    if (learned.empty()) return off;
    auto entries = environment_.preferences->devicePreferenceEntries();
    for (auto* device : learned)
        if (!notifications::LowBatteryPolicy::entryAllows(*device, entries)) off.insert(text::nfc(device->identifier()));
    return off;
}

void ConnectionCenter::notifyLowBatteryIfDue(const devices::Device& device) {
    AMPORA_ASSERT_ON_QUEUE(deviceObserver_->queue());
    lowBatteryPolicy_.notifyLowBatteryIfDue(device);
}

void ConnectionCenter::postLowBatteryNotification(const devices::Device& device,
                                                  notifications::LowBatteryPolicy::Posting posting) {
    if (!environment_.postLowBatteryNotification) return;
    std::weak_ptr<ConnectionCenter> weakCenter = weak_from_this();
    std::weak_ptr<devices::DeviceObserver> weakObserver = deviceObserver_;
    environment_.postLowBatteryNotification(
        device, [weakCenter, weakObserver, posting = std::move(posting)](bool foundNoServer) {
            // Only a post that found no server is taken back; any other outcome stands.
            if (!foundNoServer) return;
            if (auto observer = weakObserver.lock())
                observer->queue().async([weakCenter, posting] {
                    if (auto self = weakCenter.lock()) self->lowBatteryPolicy_.postFoundNoServer(posting);
                });
        });
}

void ConnectionCenter::notificationServerDidAppear() {
    AMPORA_ASSERT_ON_QUEUE(deviceObserver_->queue());
    if (!environment_.preferences->notificationsEnabled()) return;
    lowBatteryPolicy_.notificationServerAppeared(previousDeviceSnapshot_,
                                                 [this] { return environment_.preferences->devicePreferenceEntries(); });
}

void ConnectionCenter::deviceObserverDidUpdateDevices(devices::DeviceObserver& observer) {
    AMPORA_ASSERT_ON_QUEUE(deviceObserver_->queue());
    // The low-battery policy decides on the entries as merged in memory, before they are written:
    // a warning does not wait for the disk, and a write that fails does not hold it back (the
    // device's level is real). The push waits for the write: the main application may look up a
    // new device's entry as soon as it hears of it. What nobody waits for (reportIsOut) and the
    // report's log lines (kept with their own times, written in their order) come last.
    log::LinesAfter lines;
    log::helperLog().debug("did receive call to refresh devices");
    devices::DeviceList devices = observer.allConnectedDevices();

    // Read before the entries follow the devices' kinds.
    const auto offUntilKindKnown = devicesOffUntilKindKnown(devices);

    bool changed = devices.size() != previousDeviceSnapshot_.size();
    for (size_t i = 0; !changed && i < devices.size(); ++i)
        changed = !previousDeviceSnapshot_[i]->isEqualTo(*devices[i]);
    const bool checkPolicy = changed && environment_.preferences->notificationsEnabled();

    updateDevicePreferenceEntries(devices, [&](const std::vector<preferences::PreferenceEntry>& entries) {
        // The policy still sees the previous list: the snapshot is replaced after it.
        if (checkPolicy)
            for (auto& device : devices)
                checkLowBattery(*device, entries,
                                offUntilKindKnown.count(text::nfc(device->identifier())) > 0);
        // A warning that no longer holds (the device charges, is no longer low or has gone) does
        // not stay on screen.
        for (auto& identifier : lowBatteryPolicy_.staleNotifications(devices))
            if (environment_.withdrawLowBatteryNotification)
                environment_.withdrawLowBatteryNotification(identifier);
    });

    pushToClients(devices);

    previousDeviceSnapshot_ = std::move(devices);
    if (environment_.reportIsOut) environment_.reportIsOut();
    lines.write();
}

void ConnectionCenter::pushToClients(const devices::DeviceList& devices) {
    // One immutable list, shared by every client's push.
    std::vector<devices::ConcreteDevice> list;
    list.reserve(devices.size());
    for (auto& device : devices) list.emplace_back(*device);
    auto payload = std::make_shared<const std::vector<devices::ConcreteDevice>>(std::move(list));
    std::weak_ptr<ConnectionCenter> weak = weak_from_this();
    registryQueue().async([weak, payload] {
        auto self = weak.lock();
        if (!self) return;
        AMPORA_ASSERT_ON_QUEUE(self->registryQueue());
        // A failed push is only logged: the client leaves the registry when it ends.
        const Client::PushFailed failed = [](const Error& error) {
            log::helperLog().error("error updating devices for remove delegate: {}", error.localizedDescription);
        };
        for (auto& connection : self->connectionsSnapshot()) connection->didUpdateDevices(payload, failed);
    });
}

} // namespace ampora::core

#include "adapters/upower/UPowerWatcher.h"

#include "BuildSettings.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/bus/NameOwner.h"
#include "base/log/Log.h"
#include "dbus/org.freedesktop.DBus.Properties.proxy.h"
#include "dbus/org.freedesktop.UPower.Device.proxy.h"
#include "dbus/org.freedesktop.UPower.proxy.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/ProxyInterfaces.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace ampora::upower {

using devices::ConcreteDevice;

namespace {

using ManagerProxy = org::freedesktop::UPower_proxy;
using DeviceProxy = org::freedesktop::UPower::Device_proxy;
using PropertiesProxy = org::freedesktop::DBus::Properties_proxy;

constexpr const char* kService = "org.freedesktop.UPower";
constexpr const char* kManagerPath = "/org/freedesktop/UPower";

// While UPower's changes keep coming, at most one report per this interval; a change after a
// calm is reported at once.
constexpr auto kStormInterval = build::kUPowerStormInterval;
// A battery that UPower adds without a kind of its own (Type Battery, not the computer's) is
// held back this long, or until its kind is known: upowerd learns the kind of a Bluetooth HID
// battery from the input device beside it, which the kernel adds about half a second later.
// Reported with its kind from the start, a mouse that comes already low is told as a mouse.
constexpr auto kKindSettleTime = std::chrono::milliseconds(1500);

void logNote(const UPowerMappingNote& note) {
    if (note.level == log::Level::error) log::helperLog().error("{}", note.message);
    else if (note.level == log::Level::info) log::helperLog().info("{}", note.message);
    else log::helperLog().debug("{}", note.message);
}

// Reads values into properties, and logs what could not be read.
void apply(UPowerDeviceProperties& properties, const std::map<std::string, sdbus::Variant>& values) {
    for (const auto& note : applyUPowerProperties(properties, values)) logNote(note);
}

} // namespace

// UPower's manager object: the device list and its DeviceAdded and DeviceRemoved signals, which
// it hands to its watcher on the bus queue. Its signal matches are added when it is made.
class UPowerWatcher::Manager final : public sdbus::ProxyInterfaces<ManagerProxy> {
public:
    Manager(sdbus::IConnection& connection, UPowerWatcher& watcher)
        : ProxyInterfaces(connection, kService, kManagerPath), watcher_(watcher) {
        // The generated subscriptions drop a signal whose argument does not read without a word;
        // these take the read's error as well, so a malformed one is logged.
        for (const char* name : {"DeviceAdded", "DeviceRemoved"}) {
            getProxy().muteSignal(name).onInterface(INTERFACE_NAME);
            getProxy().uponSignal(name).onInterface(INTERFACE_NAME).call(
                [this, added = std::string_view(name) == "DeviceAdded"](const sdbus::Error* error,
                                                                        const sdbus::ObjectPath& device) {
                    if (error) return malformed(*error);
                    // sdbus-c++ 1.2 calls once more after a failed read, with nothing read: an
                    // object path is never empty.
                    if (device.empty()) return;
                    if (added) onDeviceAdded(device);
                    else onDeviceRemoved(device);
                });
        }
        registerProxy();
    }
    ~Manager() { unregisterProxy(); }

private:
    void onDeviceAdded(const sdbus::ObjectPath& device) override {
        if (!believed()) return;
        log::helperLog().debug("upower added device {}", std::string(device));
        watcher_.addDevice(device, true);
    }
    void onDeviceRemoved(const sdbus::ObjectPath& device) override {
        if (believed()) watcher_.removeDevice(device);
    }
    void onEnumerateDevicesReply(const std::vector<sdbus::ObjectPath>& devices, const sdbus::Error* error) override {
        watcher_.enumerated(error, devices);
    }
    // The agent asks UPower for nothing else.
    void onGetDisplayDeviceReply(const sdbus::ObjectPath&, const sdbus::Error*) override {}
    void onGetCriticalActionReply(const std::string&, const sdbus::Error*) override {}

    void malformed(const sdbus::Error& error) {
        const auto* message = getProxy().getCurrentlyProcessedMessage();
        if (message && watcher_.sentByOwner(*message))
            log::helperLog().error("malformed {} signal from {}: {}", message->getMemberName(), message->getSender(),
                                   error.getMessage());
    }

    bool believed() {
        const auto* message = getProxy().getCurrentlyProcessedMessage();
        return message && watcher_.sentByOwner(*message);
    }

    UPowerWatcher& watcher_;
};

// One UPower device object, read through the standard properties interface: GetAll answers
// and PropertiesChanged signals go to the watcher on the bus queue while it lasts. Its signal
// match is added when it is made, before its first read.
class UPowerWatcher::DeviceObject final : public sdbus::ProxyInterfaces<PropertiesProxy> {
public:
    DeviceObject(sdbus::IConnection& connection, std::string path, std::weak_ptr<UPowerWatcher> watcher)
        : ProxyInterfaces(connection, kService, path), path_(std::move(path)), watcher_(std::move(watcher)) {
        // As the manager's: the read's error is taken as well, so a malformed signal is logged.
        getProxy().muteSignal("PropertiesChanged").onInterface(INTERFACE_NAME);
        getProxy().uponSignal("PropertiesChanged").onInterface(INTERFACE_NAME).call(
            [this](const sdbus::Error* error, const std::string& interface,
                   const std::map<std::string, sdbus::Variant>& changed, const std::vector<std::string>& invalidated) {
                auto watcher = watcher_.lock();
                const auto* message = getProxy().getCurrentlyProcessedMessage();
                // Any account on the system bus can send UPower's signals straight to us.
                if (!watcher || !message || !watcher->sentByOwner(*message)) return;
                if (error)
                    log::helperLog().error("malformed {} signal from {}: {}", message->getMemberName(),
                                           message->getSender(), error->getMessage());
                else
                    watcher->propertiesChanged(path_, interface, changed, invalidated);
            });
        registerProxy();
    }
    ~DeviceObject() { unregisterProxy(); }

    // One round trip for every property, not a generated getter each; a read still waiting is
    // out of date and never answers.
    void read() {
        pending_.cancel();
        pending_ = GetAll(DeviceProxy::INTERFACE_NAME);
    }
    void cancelRead() { pending_.cancel(); }

private:
    void onGetAllReply(const std::map<std::string, sdbus::Variant>& values, const sdbus::Error* error) override {
        pending_ = {}; // answered: nothing left to cancel
        if (auto watcher = watcher_.lock()) watcher->answered(path_, error, values);
    }
    // Muted above; the agent asks for nothing else.
    void onPropertiesChanged(const std::string&, const std::map<std::string, sdbus::Variant>&,
                             const std::vector<std::string>&) override {}
    void onGetReply(const sdbus::Variant&, const sdbus::Error*) override {}
    void onSetReply(const sdbus::Error*) override {}

    const std::string path_;
    std::weak_ptr<UPowerWatcher> watcher_;
    sdbus::PendingAsyncCall pending_;
};

UPowerWatcher::UPowerWatcher(bus::BusConnection& bus, Publish publish, std::function<void()> changed)
    : bus_(bus), publish_(std::move(publish)), changed_(std::move(changed)) {}

UPowerWatcher::~UPowerWatcher() = default;

void UPowerWatcher::begin() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    // The limiter's runs hold a plain pointer too: it goes with end().
    reports_ = std::make_unique<dispatch::RateLimiter>(bus_.queue(), kStormInterval, [this] { return report(); });
    // Every subscription is in place before the list is asked for, so no change is missed.
    try {
        upower_ = std::make_unique<Manager>(bus_.connection(), *this);
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot subscribe to upower's device signals: {}", e.getMessage());
    }
    try {
        owner_ = std::make_unique<bus::NameOwner>(
            bus_.connection(), kService,
            bus::NameOwner::Handlers{.changed = [this](const std::string& oldOwner, const std::string& newOwner) {
                onOwnerChanged(oldOwner, newOwner);
            }});
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot follow upower's owner on the system bus: {}", e.getMessage());
    }
    log::helperLog().debug("watching upower on the system bus");
    enumerate();
}

void UPowerWatcher::end() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    ended_ = true;
    enumeration_.cancel();
    owner_.reset();
    reports_.reset();
    records_.clear();
    upower_.reset();
}

void UPowerWatcher::busLost() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    log::helperLog().info("upower devices are gone with the system bus connection");
    forgetAll();
}

bool UPowerWatcher::sentByOwner(const sdbus::Message& message) const {
    // Any account on the system bus can send UPower's signals straight to us.
    return owner_ && owner_->sentByOwner(message);
}

void UPowerWatcher::propertiesChanged(const std::string& path, const std::string& interface,
                                      const std::map<std::string, sdbus::Variant>& changed,
                                      const std::vector<std::string>& invalidated) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_ || interface != DeviceProxy::INTERFACE_NAME) return;
    auto* record = find(path);
    if (!record) return;
    apply(record->properties, changed);
    record->mapping.reset();
    if (!invalidated.empty()) read(*record);
    scheduleReport();
}

void UPowerWatcher::onOwnerChanged(const std::string& oldOwner, const std::string& newOwner) {
    if (!oldOwner.empty()) {
        forgetAll();
        if (newOwner.empty()) {
            log::helperLog().info("upower left the system bus");
            presence_ = Presence::absent;
        }
    }
    if (!newOwner.empty()) {
        if (oldOwner.empty()) log::helperLog().info("upower joined the system bus");
        else log::helperLog().info("upower was replaced on the system bus");
        presence_ = Presence::present;
        enumerate();
    }
}

void UPowerWatcher::enumerate() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    enumeration_.cancel(); // a newer listing is on its way
    listing_ = true;
    unread_.clear();
    if (!upower_) {
        listed();
        return;
    }
    try {
        enumeration_ = upower_->EnumerateDevices();
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot list upower devices: {}", e.getMessage());
        listed();
    }
}

void UPowerWatcher::listed() {
    listing_ = false;
    if (unread_.empty()) scheduleReport();
}

void UPowerWatcher::enumerated(const sdbus::Error* error, const std::vector<sdbus::ObjectPath>& paths) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    if (error) {
        listed();
        if (bus::isNameAbsentError(error->getName())) {
            // Said once; NameOwnerChanged tells when it comes.
            if (presence_ != Presence::absent) log::helperLog().info("upower is not on the system bus");
            presence_ = Presence::absent;
        } else {
            log::helperLog().error("cannot list upower devices: {}", error->getMessage());
        }
        return;
    }
    presence_ = Presence::present;
    log::helperLog().debug("upower lists {} devices", paths.size());
    for (const auto& path : paths) {
        addDevice(path);
        if (auto* record = find(path); record && !record->loaded) unread_.push_back(path);
    }
    listed();
}

void UPowerWatcher::addDevice(const std::string& path, bool added) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (path == kUPowerDisplayDevicePath || find(path)) return;
    auto record = std::make_unique<Record>();
    record->path = path;
    if (added) record->kindSettlesBy = std::chrono::steady_clock::now() + kKindSettleTime;
    record->properties.objectPath = path;
    try {
        record->object = std::make_unique<DeviceObject>(bus_.connection(), path, weak_from_this());
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot read upower device {}: {}", path, e.getMessage());
        return;
    }
    records_.push_back(std::move(record));
    read(*records_.back());
}

void UPowerWatcher::removeDevice(const std::string& path) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r->path == path; });
    if (it == records_.end()) return;
    log::helperLog().debug("upower removed device {}", path);
    retire(it);
    scheduleReport();
}

void UPowerWatcher::read(Record& record) {
    try {
        record.object->read();
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot read upower device {}: {}", record.path, e.getMessage());
    }
}

void UPowerWatcher::answered(const std::string& path, const sdbus::Error* error,
                             const std::map<std::string, sdbus::Variant>& values) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r->path == path; });
    if (it == records_.end()) return;
    if (error) {
        // Typically a device that went away before it could be read: nothing of it stays.
        log::helperLog().error("cannot read upower device {}: {}", path, error->getMessage());
        retire(it);
        scheduleReport();
        return;
    }
    UPowerDeviceProperties fresh;
    fresh.objectPath = path;
    apply(fresh, values);
    (*it)->properties = std::move(fresh);
    (*it)->mapping.reset();
    (*it)->loaded = true;
    wasUnread(path);
    scheduleReport();
}

UPowerWatcher::Record* UPowerWatcher::find(const std::string& path) {
    for (auto& r : records_)
        if (r->path == path) return r.get();
    return nullptr;
}

bool UPowerWatcher::wasUnread(const std::string& path) {
    auto it = std::find(unread_.begin(), unread_.end(), path);
    if (it == unread_.end()) return false;
    unread_.erase(it);
    return true;
}

void UPowerWatcher::retire(std::vector<std::unique_ptr<Record>>::iterator it) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    wasUnread((*it)->path);
    // Its answer would be out of date; the object may be running the very handler that dropped
    // its record.
    (*it)->object->cancelRead();
    bus_.releaseLater(std::move((*it)->object));
    records_.erase(it);
}

void UPowerWatcher::forgetAll() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    enumeration_.cancel(); // its answer would be out of date
    listing_ = false;
    while (!records_.empty()) retire(records_.begin());
    scheduleReport();
}

void UPowerWatcher::scheduleReport() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_ || !reports_) return;
    // After a calm, the report runs once the connection has handled the messages already waiting
    // on it (up to a turn's worth of them): the signals of one UPower refresh, which come
    // together, make one report.
    if (!reports_->request()) {
        log::helperLog().error("cannot space out a storm of upower changes: {}", std::strerror(errno));
        reports_->run();
    }
}

bool UPowerWatcher::report() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return false;
    if (listing_ || !unread_.empty()) return false; // the listing's end reports
    const auto now = std::chrono::steady_clock::now();
    // Readings that changed in the same report (the devices of a listing) have the same order,
    // so that UPower's order never picks among them.
    const uint64_t order = ++reportsMade_;
    std::vector<UPowerView> rows;
    std::optional<std::chrono::steady_clock::time_point> heldUntil;
    for (auto& record : records_) {
        if (!record->loaded) continue;
        if (record->kindSettlesBy) {
            const auto& p = record->properties;
            const bool kindMayCome = p.type == upower_type::kBattery && !p.powerSupply.value_or(false);
            if (kindMayCome && now < *record->kindSettlesBy) {
                heldUntil = std::min(heldUntil.value_or(*record->kindSettlesBy), *record->kindSettlesBy);
                continue;
            }
            record->kindSettlesBy.reset(); // held once at most
        }
        // Devices that did not change since the last report are not mapped again.
        if (!record->mapping) {
            record->mapping = mapUPowerDevice(record->properties);
            if (const auto& d = record->mapping->device) {
                auto reading = std::tuple(d->batteryLevel(), d->batteryLevelKind(), d->isCharging(), d->isChargingKnown());
                if (reading != record->reading) {
                    record->reading = reading;
                    record->changeOrder = order;
                }
            }
        }
        const auto& mapping = *record->mapping;
        // A note is logged when it first applies, not at every report.
        for (const auto& note : mapping.notes) {
            if (std::find(record->notes.begin(), record->notes.end(), note) != record->notes.end()) continue;
            logNote(note);
        }
        record->notes = mapping.notes;
        if (!mapping.device) continue;
        // One device that UPower lists through several paths is one row, where it came first.
        UPowerView view{*mapping.device, mapping.throughBluez, record->changeOrder, record->path};
        auto same = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
            return row.device.identifier() == view.device.identifier();
        });
        if (same != rows.end()) *same = mergedUPowerViews(*same, view);
        else rows.push_back(std::move(view));
    }
    if (heldUntil && !reports_->requestBy(*heldUntil)) {
        log::helperLog().error("cannot wait for the kind of a new upower device: {}", std::strerror(errno));
        for (auto& record : records_) record->kindSettlesBy.reset();
        return report();
    }
    std::vector<ConcreteDevice> devices;
    devices.reserve(rows.size());
    for (auto& row : rows) devices.push_back(std::move(row.device));
    // No line of its own: the report's lines go out together, after its push.
    if (publish_(std::move(devices)) && changed_) changed_();
    return true;
}


} // namespace ampora::upower

#include "adapters/upower/UPowerDeviceProvider.h"

#include "BuildSettings.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/bus/NameOwner.h"
#include "core/devices/DeviceObserver.h"
#include "base/dispatch/Timer.h"
#include "base/log/Log.h"
#include "dbus/org.freedesktop.UPower.Device.proxy.h"
#include "dbus/org.freedesktop.UPower.proxy.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/ProxyInterfaces.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <tuple>

namespace ampora::upower {

using devices::ConcreteDevice;

namespace {

using ManagerProxy = org::freedesktop::UPower_proxy;
using DeviceProxy = org::freedesktop::UPower::Device_proxy;

constexpr const char* kService = "org.freedesktop.UPower";
constexpr const char* kManagerPath = "/org/freedesktop/UPower";
// sdbus-c++ keeps its Properties_proxy's INTERFACE_NAME private.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// While UPower's changes keep coming, at most one report per this interval; a change after a
// calm is reported at once.
constexpr auto kStormInterval = build::kUPowerStormInterval;
// A battery that UPower adds without a kind of its own (Type Battery, not the computer's) is
// held back this long, or until its kind is known: upowerd learns the kind of a Bluetooth HID
// battery from the input device beside it, which the kernel adds about half a second later.
// Reported with its kind from the start, a mouse that comes already low is told as a mouse.
constexpr auto kKindSettleTime = std::chrono::milliseconds(1500);

template <typename T> constexpr const char* expectedSignature();
template <> constexpr const char* expectedSignature<std::string>() { return "s"; }
template <> constexpr const char* expectedSignature<uint32_t>() { return "u"; }
template <> constexpr const char* expectedSignature<double>() { return "d"; }
template <> constexpr const char* expectedSignature<bool>() { return "b"; }

template <typename T>
void readField(std::optional<T>& field, UPowerDeviceProperties& p, const std::string& name,
               const sdbus::Variant& value) {
    auto wrong = std::find(p.wrongTypes.begin(), p.wrongTypes.end(), name);
    if (!value.isEmpty() && value.containsValueOfType<T>()) {
        field = value.get<T>();
        if (wrong != p.wrongTypes.end()) p.wrongTypes.erase(wrong);
        return;
    }
    field.reset();
    if (wrong == p.wrongTypes.end()) p.wrongTypes.push_back(name);
    log::helperLog().error("upower device {} property {} has type \"{}\" instead of \"{}\", ignored", p.objectPath,
                           name, value.isEmpty() ? std::string() : value.peekValueType(), expectedSignature<T>());
}

} // namespace

void applyUPowerProperties(UPowerDeviceProperties& p, const std::map<std::string, sdbus::Variant>& values) {
    for (const auto& [name, value] : values) {
        try {
            if (name == "NativePath") readField(p.nativePath, p, name, value);
            else if (name == "Vendor") readField(p.vendor, p, name, value);
            else if (name == "Model") readField(p.model, p, name, value);
            else if (name == "Serial") readField(p.serial, p, name, value);
            else if (name == "Type") readField(p.type, p, name, value);
            else if (name == "State") readField(p.state, p, name, value);
            else if (name == "Percentage") readField(p.percentage, p, name, value);
            else if (name == "BatteryLevel") readField(p.batteryLevel, p, name, value);
            else if (name == "IsPresent") readField(p.isPresent, p, name, value);
            else if (name == "PowerSupply") readField(p.powerSupply, p, name, value);
        } catch (const sdbus::Error& e) {
            log::helperLog().error("upower device {} property {} cannot be read: {}", p.objectPath, name,
                                   e.getMessage());
        }
    }
}

// The provider's table of UPower objects. Lives on the system-bus queue: every member below is
// used only there. Signal and reply handlers hold a plain pointer to it, which is safe because
// the match slots and the proxies that call them belong to it and are dropped by end(), on the
// queue, before it goes away.
class UPowerDeviceProvider::Watcher : public std::enable_shared_from_this<Watcher> {
public:
    using Publish = std::function<bool(std::vector<ConcreteDevice>)>;

    Watcher(bus::BusConnection& bus, Publish publish, std::function<void()> changed)
        : bus_(bus), publish_(std::move(publish)), changed_(std::move(changed)) {}

    void begin();
    void end();
    void busLost();

private:
    struct Record {
        std::string path;
        // Kept as long as the record: a proxy cancels its pending calls when destroyed.
        std::unique_ptr<sdbus::IProxy> proxy;
        UPowerDeviceProperties properties;
        // The mapping of properties as they are; reset wherever they change.
        std::optional<UPowerDeviceMapping> mapping;
        bool loaded = false; // the first GetAll has answered
        uint64_t readGeneration = 0;
        std::vector<UPowerMappingNote> notes; // what was last logged for it
        // Set for a device that UPower added (not listed) while its kind may still come.
        std::optional<std::chrono::steady_clock::time_point> kindSettlesBy;
        // The mapped reading (level, how it was read, charging) and the report at which it last
        // changed: of two objects for one device, the row may show the one that changed last.
        std::optional<std::tuple<uint16_t, devices::BatteryLevelKind, bool, bool>> reading;
        uint64_t changeOrder = 0;
    };
    enum class Presence { unknown, absent, present };

    class Manager;

    bool sentByOwner(const sdbus::Message& message) const;
    void subscribePropertiesChanged();
    void onPropertiesChanged(sdbus::Message& message);
    void onOwnerChanged(const std::string& oldOwner, const std::string& newOwner);

    void enumerate();
    void enumerated(const sdbus::Error* error, const std::vector<sdbus::ObjectPath>& paths);
    void addDevice(const std::string& path, bool added = false);
    void removeDevice(const std::string& path);
    void listed();
    bool wasUnread(const std::string& path);
    void read(Record& record);
    void answered(const std::string& path, uint64_t generation, const sdbus::Error* error,
                  const std::map<std::string, sdbus::Variant>& values);
    Record* find(const std::string& path);
    void retire(std::vector<std::unique_ptr<Record>>::iterator it);
    void forgetAll();

    void scheduleReport();
    bool scheduleReportAt(std::chrono::steady_clock::time_point deadline);
    void report();

    bus::BusConnection& bus_;
    Publish publish_;
    std::function<void()> changed_;
    bool ended_ = false;

    sdbus::Slot propertiesChangedSlot_;
    // UPower's owner on the bus: the only sender whose device signals are believed.
    std::unique_ptr<bus::NameOwner> owner_;
    std::unique_ptr<Manager> upower_;
    // The listing asked for last; an earlier one is cancelled, its answer out of date.
    sdbus::PendingAsyncCall enumeration_;
    // While a listing is asked for or its devices are still being read, nothing is reported:
    // the listing goes out whole, at once when its last device has been read.
    bool listing_ = false;
    std::vector<std::string> unread_; // devices of the listing whose first read is pending
    Presence presence_ = Presence::unknown;
    std::vector<std::unique_ptr<Record>> records_; // in the order UPower listed or added them
    // Proxies of dropped records; they may be running the very reply handler that dropped
    // them, so they go away in a later turn of the queue.
    std::vector<std::unique_ptr<sdbus::IProxy>> retired_;
    bool cleanupPosted_ = false;

    std::unique_ptr<dispatch::Timer> reportTimer_;
    uint64_t reports_ = 0; // reports made; a record's changeOrder is the one that saw its change
    bool reportArmed_ = false; // a report is on its way and covers every change until it runs
    std::chrono::steady_clock::time_point lastReport_;
};

// UPower's manager object: the device list and its DeviceAdded and DeviceRemoved signals, which
// it hands to its watcher on the bus queue. Its signal matches are added when it is made.
class UPowerDeviceProvider::Watcher::Manager final : public sdbus::ProxyInterfaces<ManagerProxy> {
public:
    Manager(sdbus::IConnection& connection, Watcher& watcher)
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

    Watcher& watcher_;
};

void UPowerDeviceProvider::Watcher::begin() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    reportTimer_ = std::make_unique<dispatch::Timer>(bus_.queue().context());
    // Every subscription is in place before the list is asked for, so no change is missed.
    try {
        upower_ = std::make_unique<Manager>(bus_.connection(), *this);
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot subscribe to upower's device signals: {}", e.getMessage());
    }
    subscribePropertiesChanged();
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

void UPowerDeviceProvider::Watcher::end() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    ended_ = true;
    enumeration_.cancel();
    propertiesChangedSlot_.reset();
    owner_.reset();
    if (reportTimer_) reportTimer_->cancel();
    reportTimer_.reset();
    records_.clear();
    retired_.clear();
    upower_.reset();
}

void UPowerDeviceProvider::Watcher::busLost() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    log::helperLog().info("upower devices are gone with the system bus connection");
    forgetAll();
}

bool UPowerDeviceProvider::Watcher::sentByOwner(const sdbus::Message& message) const {
    // Any account on the system bus can send UPower's signals straight to us.
    return owner_ && owner_->sentByOwner(message);
}

// One match for every device's PropertiesChanged, not one per device proxy.
void UPowerDeviceProvider::Watcher::subscribePropertiesChanged() {
    const std::string match = std::string("type='signal',sender='") + kService + "',interface='" +
                              kPropertiesInterface + "',member='PropertiesChanged',arg0='" +
                              DeviceProxy::INTERFACE_NAME + "'";
    try {
        propertiesChangedSlot_ = bus_.connection().addMatch(match, [this](sdbus::Message& message) {
            if (!sentByOwner(message)) return;
            try {
                onPropertiesChanged(message);
            } catch (const sdbus::Error& e) {
                log::helperLog().error("malformed {} signal from {}: {}", message.getMemberName(),
                                       message.getSender(), e.getMessage());
            }
        });
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot subscribe to {}: {}", match, e.getMessage());
    }
}

void UPowerDeviceProvider::Watcher::onPropertiesChanged(sdbus::Message& message) {
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    if (interface != DeviceProxy::INTERFACE_NAME) return;
    // Devices that are not tracked (the display device, one that failed to read) are ignored.
    auto* record = find(message.getPath());
    if (!record) return;
    applyUPowerProperties(record->properties, changed);
    record->mapping.reset();
    if (!invalidated.empty()) read(*record);
    scheduleReport();
}

void UPowerDeviceProvider::Watcher::onOwnerChanged(const std::string& oldOwner, const std::string& newOwner) {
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

void UPowerDeviceProvider::Watcher::enumerate() {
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

void UPowerDeviceProvider::Watcher::listed() {
    listing_ = false;
    if (unread_.empty()) scheduleReport();
}

void UPowerDeviceProvider::Watcher::enumerated(const sdbus::Error* error, const std::vector<sdbus::ObjectPath>& paths) {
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

void UPowerDeviceProvider::Watcher::addDevice(const std::string& path, bool added) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (path == kUPowerDisplayDevicePath || find(path)) return;
    auto record = std::make_unique<Record>();
    record->path = path;
    if (added) record->kindSettlesBy = std::chrono::steady_clock::now() + kKindSettleTime;
    record->properties.objectPath = path;
    try {
        record->proxy = sdbus::createProxy(bus_.connection(), kService, path);
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot read upower device {}: {}", path, e.getMessage());
        return;
    }
    records_.push_back(std::move(record));
    read(*records_.back());
}

void UPowerDeviceProvider::Watcher::removeDevice(const std::string& path) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r->path == path; });
    if (it == records_.end()) return;
    log::helperLog().debug("upower removed device {}", path);
    retire(it);
    scheduleReport();
}

void UPowerDeviceProvider::Watcher::read(Record& record) {
    const uint64_t generation = ++record.readGeneration;
    try {
        // One round trip for every property, not a generated getter each.
        record.proxy->callMethodAsync("GetAll")
            .onInterface(kPropertiesInterface)
            .withArguments(std::string(DeviceProxy::INTERFACE_NAME))
            .uponReplyInvoke([this, path = record.path, generation](const sdbus::Error* error,
                                                                    std::map<std::string, sdbus::Variant> values) {
                answered(path, generation, error, values);
            });
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot read upower device {}: {}", record.path, e.getMessage());
    }
}

void UPowerDeviceProvider::Watcher::answered(const std::string& path, uint64_t generation, const sdbus::Error* error,
                                             const std::map<std::string, sdbus::Variant>& values) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r->path == path; });
    if (it == records_.end() || (*it)->readGeneration != generation) return;
    if (error) {
        // Typically a device that went away before it could be read: nothing of it stays.
        log::helperLog().error("cannot read upower device {}: {}", path, error->getMessage());
        retire(it);
        scheduleReport();
        return;
    }
    UPowerDeviceProperties fresh;
    fresh.objectPath = path;
    applyUPowerProperties(fresh, values);
    (*it)->properties = std::move(fresh);
    (*it)->mapping.reset();
    (*it)->loaded = true;
    wasUnread(path);
    scheduleReport();
}

UPowerDeviceProvider::Watcher::Record* UPowerDeviceProvider::Watcher::find(const std::string& path) {
    for (auto& r : records_)
        if (r->path == path) return r.get();
    return nullptr;
}

bool UPowerDeviceProvider::Watcher::wasUnread(const std::string& path) {
    auto it = std::find(unread_.begin(), unread_.end(), path);
    if (it == unread_.end()) return false;
    unread_.erase(it);
    return true;
}

void UPowerDeviceProvider::Watcher::retire(std::vector<std::unique_ptr<Record>>::iterator it) {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    wasUnread((*it)->path);
    retired_.push_back(std::move((*it)->proxy));
    records_.erase(it);
    if (cleanupPosted_) return;
    cleanupPosted_ = true;
    std::weak_ptr<Watcher> weak = weak_from_this();
    bus_.async([weak] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->cleanupPosted_ = false;
        self->retired_.clear();
    });
}

void UPowerDeviceProvider::Watcher::forgetAll() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    enumeration_.cancel(); // its answer would be out of date
    listing_ = false;
    while (!records_.empty()) retire(records_.begin());
    scheduleReport();
}

void UPowerDeviceProvider::Watcher::scheduleReport() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_ || !reportTimer_ || reportArmed_) return;
    reportArmed_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= lastReport_ + kStormInterval) {
        // Runs once the connection has handled the messages already waiting on it (up to a
        // turn's worth of them): the signals of one UPower refresh, which come together, make
        // one report.
        std::weak_ptr<Watcher> weak = weak_from_this();
        bus_.async([weak] {
            if (auto self = weak.lock()) self->report();
        });
        return;
    }
    if (!scheduleReportAt(lastReport_ + kStormInterval)) {
        log::helperLog().error("cannot space out a storm of upower changes: {}", std::strerror(errno));
        report();
    }
}

bool UPowerDeviceProvider::Watcher::scheduleReportAt(std::chrono::steady_clock::time_point deadline) {
    std::weak_ptr<Watcher> weak = weak_from_this();
    return reportTimer_->schedule(deadline, [weak] {
        if (auto self = weak.lock()) self->report();
    });
}

void UPowerDeviceProvider::Watcher::report() {
    AMPORA_ASSERT_ON_QUEUE(bus_.queue());
    if (ended_) return;
    reportArmed_ = false;
    if (listing_ || !unread_.empty()) return; // the listing's end reports
    const auto now = std::chrono::steady_clock::now();
    lastReport_ = now;
    // Readings that changed in the same report (the devices of a listing) have the same order,
    // so that UPower's order never picks among them.
    const uint64_t order = ++reports_;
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
            if (note.level == log::Level::error) log::helperLog().error("{}", note.message);
            else if (note.level == log::Level::info) log::helperLog().info("{}", note.message);
            else log::helperLog().debug("{}", note.message);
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
    if (heldUntil && !scheduleReportAt(*heldUntil)) {
        log::helperLog().error("cannot wait for the kind of a new upower device: {}", std::strerror(errno));
        for (auto& record : records_) record->kindSettlesBy.reset();
        report();
        return;
    }
    std::vector<ConcreteDevice> devices;
    devices.reserve(rows.size());
    for (auto& row : rows) devices.push_back(std::move(row.device));
    // No line of its own: the report's lines go out together, after its push.
    if (!publish_(std::move(devices))) return;
    if (changed_) changed_();
}

UPowerDeviceProvider::UPowerDeviceProvider() = default;

UPowerDeviceProvider::~UPowerDeviceProvider() {
    stop();
    std::lock_guard lock(lifecycleMutex_);
    stoppedBus_.reset();
}

void UPowerDeviceProvider::start(std::function<void()> changed, std::shared_ptr<dispatch::SerialQueue> queue) {
    std::lock_guard lock(lifecycleMutex_);
    if (watcher_) return;
    stoppedBus_.reset();
    listed_ = false;
    auto bus = queue ? bus::BusConnection::open(bus::BusType::system, std::move(queue))
                     : bus::BusConnection::open(bus::BusType::system, "system bus");
    if (!bus) {
        log::helperLog().info("no upower devices without the system bus");
        listed_ = true; // there is nothing to wait for
        return;
    }
    bus_ = std::move(bus);
    watcher_ = std::make_shared<Watcher>(
        *bus_, [this](std::vector<ConcreteDevice> devices) { return publish(std::move(devices)); },
        std::move(changed));
    std::weak_ptr<Watcher> weak = watcher_;
    bus_->setDisconnectedHandler([weak] {
        if (auto watcher = weak.lock()) watcher->busLost();
    });
    bus_->async([weak] {
        if (auto watcher = weak.lock()) watcher->begin();
    });
    bus_->start();
}

void UPowerDeviceProvider::stop() {
    std::lock_guard lock(lifecycleMutex_);
    auto watcher = std::move(watcher_);
    auto bus = std::move(bus_);
    if (watcher && bus) {
        if (bus->queue().isCurrent()) watcher->end();
        else bus->queue().sync([&] { watcher->end(); });
    }
    {
        std::lock_guard devicesLock(devicesMutex_);
        devices_.clear();
    }
    watcher.reset();
    // A connection cannot be closed from its own queue; it then goes with the next start or
    // with the provider.
    if (bus && bus->queue().isCurrent()) stoppedBus_ = std::move(bus);
}

std::vector<ConcreteDevice> UPowerDeviceProvider::devices() const {
    std::lock_guard lock(devicesMutex_);
    return devices_;
}

bool UPowerDeviceProvider::publish(std::vector<ConcreteDevice> devices) {
    std::lock_guard lock(devicesMutex_);
    const bool first = !listed_;
    if (devices == devices_ && !first) return false;
    devices_ = std::move(devices);
    listed_ = true;
    return true;
}

std::vector<std::shared_ptr<devices::DeviceProvider>> defaultDeviceProviders() {
    return {std::make_shared<UPowerDeviceProvider>()};
}

} // namespace ampora::upower

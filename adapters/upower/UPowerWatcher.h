#pragma once
#include "adapters/upower/UPowerDeviceMapping.h"
#include "base/dispatch/RateLimiter.h"

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sdbus {
class Error;
class Message;
} // namespace sdbus

namespace ampora::bus {
class BusConnection;
class NameOwner;
} // namespace ampora::bus

namespace ampora::upower {

// UPower's objects as the provider sees them: the owner of org.freedesktop.UPower on the bus,
// its device list and signals, a table of its devices' properties, and the reports made from
// that table. Lives on the system-bus queue: every member below is used only there. The
// manager's handlers hold a plain reference to it, which is safe because the manager belongs
// to it and is dropped by end(), on the queue, before it goes away; a device object, which may
// be released later than that, holds a weak one.
class UPowerWatcher : public std::enable_shared_from_this<UPowerWatcher> {
public:
    using Publish = std::function<bool(std::vector<devices::ConcreteDevice>)>;

    UPowerWatcher(bus::BusConnection& bus, Publish publish, std::function<void()> changed);
    ~UPowerWatcher();

    void begin();
    void end();
    void busLost();

private:
    class Manager;
    class DeviceObject;

    struct Record {
        std::string path;
        // Kept as long as the record: its signal match and its read go with it.
        std::unique_ptr<DeviceObject> object;
        UPowerDeviceProperties properties;
        // The mapping of properties as they are; reset wherever they change.
        std::optional<UPowerDeviceMapping> mapping;
        bool loaded = false; // the first GetAll has answered
        std::vector<UPowerMappingNote> notes; // what was last logged for it
        // Set for a device that UPower added (not listed) while its kind may still come.
        std::optional<std::chrono::steady_clock::time_point> kindSettlesBy;
        // The mapped reading (level, how it was read, charging) and the report at which it last
        // changed: of two objects for one device, the row may show the one that changed last.
        std::optional<std::tuple<uint16_t, devices::BatteryLevelKind, bool, bool>> reading;
        uint64_t changeOrder = 0;
    };
    enum class Presence { unknown, absent, present };


    bool sentByOwner(const sdbus::Message& message) const;
    void propertiesChanged(const std::string& path, const std::string& interface,
                           const std::map<std::string, sdbus::Variant>& changed,
                           const std::vector<std::string>& invalidated);
    void onOwnerChanged(const std::string& oldOwner, const std::string& newOwner);

    void enumerate();
    void enumerated(const sdbus::Error* error, const std::vector<sdbus::ObjectPath>& paths);
    void addDevice(const std::string& path, bool added = false);
    void removeDevice(const std::string& path);
    void listed();
    bool wasUnread(const std::string& path);
    void read(Record& record);
    void answered(const std::string& path, const sdbus::Error* error,
                  const std::map<std::string, sdbus::Variant>& values);
    Record* find(const std::string& path);
    void retire(std::vector<std::unique_ptr<Record>>::iterator it);
    void forgetAll();

    void scheduleReport();
    // True when the report went out (it waits while a listing is read).
    bool report();

    bus::BusConnection& bus_;
    Publish publish_;
    std::function<void()> changed_;
    bool ended_ = false;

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

    // Paces the reports while UPower's changes keep coming, and wakes them for a held kind.
    std::unique_ptr<dispatch::RateLimiter> reports_;
    uint64_t reportsMade_ = 0; // a record's changeOrder is the report that saw its change
};

} // namespace ampora::upower

#include "adapters/bus/NameOwner.h"

#include "adapters/bus/DroppedSignals.h"
#include "base/log/Log.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::bus {
namespace {

constexpr const char* kDriverPath = "/org/freedesktop/DBus";
constexpr const char* kDriverInterface = "org.freedesktop.DBus";

// A signal not believed is logged at debug level, at most once a minute for each sender with
// the count of those between (DroppedSignals): another account can send them without end.
void logDropped(const void* bus, const std::string& sender, const std::function<std::string()>& line) {
    for (const auto& text : DroppedSignals::shared().dropped(bus, sender, line)) log::helperLog().debug("{}", text);
}

} // namespace

bool isNameAbsentError(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           errorName == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

NameOwner::NameOwner(sdbus::IConnection& connection, std::string name, Handlers handlers)
    : name_(std::move(name)), handlers_(std::move(handlers)), bus_(&connection) {
    // Only this one name's changes, so that other programs coming and going wake nobody. The
    // match is in place before GetNameOwner is sent, so no change slips between the two.
    match_ = connection.addMatch(std::string("type='signal',sender='") + kBusDriverName + "',path='" + kDriverPath +
                                     "',interface='" + kDriverInterface + "',member='NameOwnerChanged',arg0='" +
                                     name_ + "'",
                                 [this](sdbus::Message& message) { announced(message); });
    driver_ = sdbus::createProxy(connection, kBusDriverName, kDriverPath);
    driver_->finishRegistration();
    driver_->callMethodAsync("GetNameOwner")
        .onInterface(kDriverInterface)
        .withArguments(name_)
        .uponReplyInvoke([this](const sdbus::Error* error, std::string owner) {
            // NameHasNoOwner: nobody owns it now. Another error (the bus is going away) tells
            // nothing, and the owner stays unknown until the bus announces one.
            if (error && !isNameAbsentError(error->getName())) {
                log::helperLog().error("cannot ask the bus who owns {}: {}", name_, error->getMessage());
                return;
            }
            owner_ = error ? std::string() : owner;
            if (handlers_.answered) handlers_.answered(*owner_);
        });
}

NameOwner::~NameOwner() = default;

const std::string& NameOwner::owner() const {
    static const std::string none;
    return owner_ ? *owner_ : none;
}

bool NameOwner::sentByOwner(const sdbus::Message& message) const {
    if (owner_ && !owner_->empty() && message.getSender() == *owner_) return true;
    const auto sender = message.getSender();
    logDropped(bus_, sender, [&] {
        return fmt::format("ignored {} signal from {}, which does not own {}", message.getMemberName(), sender, name_);
    });
    return false;
}

void NameOwner::announced(sdbus::Message& message) {
    // Anyone can send a NameOwnerChanged straight to us; only the bus's own is true.
    if (const auto sender = message.getSender(); sender != kBusDriverName) {
        logDropped(bus_, sender, [&] {
            return fmt::format("ignored a NameOwnerChanged for {} sent by {}, not by the bus", name_, sender);
        });
        return;
    }
    std::string name, oldOwner, newOwner;
    try {
        message >> name >> oldOwner >> newOwner;
    } catch (const sdbus::Error& e) {
        log::helperLog().error("malformed NameOwnerChanged for {}: {}", name_, e.getMessage());
        return;
    }
    if (name != name_) return;
    owner_ = newOwner;
    if (handlers_.changed) handlers_.changed(oldOwner, newOwner);
}

} // namespace ampora::bus

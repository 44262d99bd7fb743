#pragma once
// Who owns one bus name now, and whether a message came from that owner.
//
// The bus delivers a signal addressed to a connection whatever that connection's match rules
// say, and a rule's sender='well.known.Name' also matches messages whose sender is a unique
// name: on the system bus any local account, and on the session bus any of the user's programs,
// can send UPower's, the notification server's or the bus's own signals straight to us. The one
// thing a peer cannot forge is the sender the bus stamps on a message. So the owner of a name is
// asked for once with GetNameOwner and then followed through NameOwnerChanged, believed only
// when the bus itself (org.freedesktop.DBus) sent it; a signal speaks for the name only when its
// sender is that owner.
//
// Made, used and destroyed on the queue of the connection it was made on; the handlers run
// there. Nothing it receives throws out of it: a malformed NameOwnerChanged is dropped.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sdbus {
class IConnection;
class IProxy;
class Message;
} // namespace sdbus

namespace ampora::bus {

// The bus daemon's own name, the only sender whose NameOwnerChanged is believed.
inline constexpr const char* kBusDriverName = "org.freedesktop.DBus";

// Whether a D-Bus error name says that nobody owns the name called (and nothing was started
// for it): the service is not on the bus.
bool isNameAbsentError(const std::string& errorName);

class NameOwner {
public:
    struct Handlers {
        // The bus announced a new owner (either side may be empty: the name came or went).
        std::function<void(const std::string& oldOwner, const std::string& newOwner)> changed;
        // The answer to GetNameOwner at the start (empty when nobody owns the name). The bus
        // answers it and announces changes in the order they happened, so it is newer than any
        // change heard before it. Optional.
        std::function<void(const std::string& owner)> answered;
    };

    // Subscribes to the bus's NameOwnerChanged for name and asks for its owner; throws
    // sdbus::Error when the subscription cannot be made.
    NameOwner(sdbus::IConnection& connection, std::string name, Handlers handlers);
    ~NameOwner();
    NameOwner(const NameOwner&) = delete;
    NameOwner& operator=(const NameOwner&) = delete;

    // The unique name that owns the name now; empty while unknown or when nobody does.
    const std::string& owner() const;
    // Whether message was sent by the name's current owner. False while the owner is unknown;
    // a message not believed is logged (debug) with its sender, at most once a minute for each
    // sender (DroppedSignals).
    bool sentByOwner(const sdbus::Message& message) const;

private:
    void announced(sdbus::Message& message);

    const std::string name_;
    Handlers handlers_;
    const void* const bus_; // the connection's identity, which keys its senders' drops
    std::optional<std::string> owner_;
    std::unique_ptr<void, std::function<void(void*)>> match_;
    std::unique_ptr<sdbus::IProxy> driver_; // GetNameOwner; the call ends with it
};

} // namespace ampora::bus

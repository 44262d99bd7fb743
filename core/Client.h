#pragma once
// A client of the agent's service as the central object sees it: accepted once, then held in the
// registry until it ends. The service's connections (service::ClientConnection) are the real ones.
// Every member is used on the clients' queue, which the registry shares (the session bus's).
#include "base/Error.h"
#include "core/devices/DeviceObserverRemote.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ampora::core {

class Client {
public:
    virtual ~Client() = default;
    // The name the client is known by where it comes from (its unique bus name): the registry
    // holds at most one client per name.
    virtual const std::string& name() const = 0;
    // The text form used in log lines.
    virtual std::string description() const = 0;

    // When the client was last heard from (a request, or a push answered): a full registry makes
    // room by dropping the client heard from least recently.
    virtual std::chrono::steady_clock::time_point lastHeard() const = 0;
    virtual void heardFrom() = 0;

    // What the client's program is to the agent. A full registry makes room among the clients of
    // the lowest standing present, so that a crowd of others never takes the place of the main
    // application or of the agent's own command-line client.
    enum class Standing { ordinary, control, mainApplication };
    virtual Standing standing() const = 0;
    // The id of the client's process, 0 while unknown: the clients of one process are one peer
    // when a full registry makes room; a client of unknown process is a peer of its own.
    virtual int processIdentifier() const = 0;

    // Sends one report's list; never waits for the client. A push that cannot be delivered (the
    // client is gone or does not answer in time, too many wait) reaches failed, on the clients'
    // queue, once.
    using PushFailed = std::function<void(const Error&)>;
    virtual void didUpdateDevices(const devices::SharedDevices& devices, const PushFailed& failed) = 0;

    // Called once when the client ends: it left, or was dropped.
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    // Ends the client: its invalidation handler runs, at once when called on the clients' queue.
    virtual void invalidate() = 0;
};

} // namespace ampora::core

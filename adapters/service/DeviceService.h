#pragma once
// The agent's service on the session bus: the well-known name (the agent's bundle
// identifier) and the object /com/ampora/DeviceObserver. Requests are taken from the moment
// the service exists, but none is handled before resume(): they wait, and are answered after.
#include "adapters/service/ClientConnection.h"
#include "adapters/service/DeviceServiceDelegate.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sdbus {
class Error;
class IProxy;
} // namespace sdbus

namespace ampora::bus {
class NameOwner;
}

namespace ampora::service {

class DeviceService : public std::enable_shared_from_this<DeviceService> {
public:
    // Owns serviceName on bus, a session-bus connection that is served already; none (logged)
    // without one or when the name is taken. A name that another connection holds is waited for
    // up to kNameWait, woken by the bus as soon as the name is free: a program that has just been
    // replaced by exec (the new version after an update) still holds it until the bus daemon has
    // seen its connection close.
    static std::shared_ptr<DeviceService> publish(std::shared_ptr<bus::BusConnection> bus,
                                                  const std::string& serviceName);
    static constexpr std::chrono::milliseconds kNameWait{2000};
    // How long the bus may take to tell a new client's process (nothing waits for it).
    static constexpr std::chrono::milliseconds kProcessLookupWait{2000};
    ~DeviceService();

    // The delegate is not owned: it holds the clients, and is asked for the client of each request.
    void setDelegate(std::weak_ptr<DeviceServiceDelegate> delegate);
    // The object that serves every accepted client's requests (not owned); a request that comes
    // while there is none is refused.
    void setRequestHandler(std::weak_ptr<devices::DeviceObserverRemote> handler);
    void resume();
    // Called once when the session bus is lost, or the name with it.
    void setBusLostHandler(std::function<void()> handler);

private:
    DeviceService(std::string serviceName, std::shared_ptr<bus::BusConnection> bus);
    bool registerService();
    bool registerServiceOnQueue();
    // On the bus queue: asks for the name without queueing for it.
    void requestName();
    void nameAnswered(const sdbus::Error* error, uint32_t reply);
    void nameOwnerChanged(const std::string& newOwner);
    // Waits, at most until deadline, for the name; gives it up when it comes later.
    bool acquireName(std::chrono::steady_clock::time_point deadline);

    // The exported object, generated from the interface XML.
    class ExportedObserver;
    // On the bus queue: runs handle with the request handler and the request's connection once
    // the service is resumed, or refuses the request when no connection was accepted.
    using Handle = std::function<void(devices::DeviceObserverRemote& handler, const core::Client& connection)>;
    template <typename Result> void handleRequest(std::shared_ptr<Result> result, Handle handle);
    void whenResumed(std::function<void()> request);
    // The registered connection of a client's name; a new one, offered to the delegate, when
    // there is none.
    std::shared_ptr<core::Client> connectionFor(const std::string& peer);
    // On the bus queue: asks the bus for an accepted client's process, and gives the connection
    // its process and standing when the answer comes. Nothing waits for the answer: until then
    // the client is an ordinary one of unknown process.
    void lookUpProcess(const std::shared_ptr<ClientConnection>& connection);
    std::shared_ptr<DeviceServiceDelegate> delegate();
    std::shared_ptr<devices::DeviceObserverRemote> requestHandler();

    const std::string serviceName_;
    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<ExportedObserver> object_;
    std::mutex mutex_; // guards delegate_ and requestHandler_
    std::weak_ptr<DeviceServiceDelegate> delegate_;
    std::weak_ptr<devices::DeviceObserverRemote> requestHandler_;
    const std::shared_ptr<Outbox> outbox_;
    // Used only on the bus queue: the requests that came before resume(), none once resumed.
    std::optional<std::deque<std::function<void()>>> waiting_{std::in_place};
    std::unique_ptr<sdbus::IProxy> busDriver_;
    sdbus::IProxy& busDriver();
    // The name, on the bus queue.
    enum class NameState { asking, waitingForRelease, owned, refused, gaveUp, lost };
    NameState nameState_ = NameState::asking;
    std::chrono::steady_clock::time_point nameDeadline_;
    std::function<void()> nameDecided_; // wakes acquireName
    std::unique_ptr<bus::NameOwner> nameWatch_; // the service's own name
    std::function<void()> busLost_;
};

} // namespace ampora::service

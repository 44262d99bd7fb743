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
#include <map>
#include <memory>
#include <mutex>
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
    // Owns serviceName on the process's session-bus connection; none (logged) when the bus
    // cannot be reached or the name is taken. A name that another connection holds is waited for
    // up to nameWait, woken by the bus as soon as the name is free: a program that has just been
    // replaced by exec (the new version after an update) still holds it until the bus daemon has
    // seen its connection close.
    static std::shared_ptr<DeviceService> publish(const std::string& serviceName);
    static constexpr std::chrono::milliseconds nameWait{2000};
    // At most this many clients at once. A new client past the bound takes the place of the one
    // heard from least recently, so that hung or idle connections never lock out a new one
    // (the main application).
    static constexpr std::size_t maxClients = 64;
    ~DeviceService();

    // The delegate is not owned.
    void setDelegate(std::weak_ptr<DeviceServiceDelegate> delegate);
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
    // On the bus queue: runs handle with the request handler of the request's connection once
    // the service is resumed, or refuses the request when no connection was accepted.
    template <typename Result>
    void handleRequest(std::shared_ptr<Result> result, std::function<void(devices::DeviceObserverRemote& handler)> handle);
    void whenResumed(std::function<void()> request);
    std::shared_ptr<ClientConnection> connectionFor(const std::string& peer);
    void watchPeer(const std::string& peer);
    void peerLeft(const std::string& peer);
    // Forgets the client's name; its connection has ended or is ending.
    void forgetPeer(const std::string& peer);
    void makeRoomForClient();

    const std::string serviceName_;
    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<ExportedObserver> object_;
    std::mutex mutex_; // guards delegate_
    std::weak_ptr<DeviceServiceDelegate> delegate_;
    // Used only on the bus queue: the table of client names.
    bool resumed_ = false;
    std::deque<std::function<void()>> waiting_;
    struct Peer {
        std::shared_ptr<ClientConnection> connection;
        std::unique_ptr<bus::NameOwner> nameWatch; // tells when the client leaves the bus
    };
    std::map<std::string, Peer> peers_;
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

#pragma once
// The agent's service on the session bus: the well-known name (the agent's bundle
// identifier) and the object /com/ampora/DeviceObserver. Requests are taken from the moment
// the listener exists, but none is handled before resume(): they wait, and are answered after.
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListenerDelegate.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sdbus {
class IObject;
class IProxy;
} // namespace sdbus

namespace ampora::xpc {

class XPCListener : public std::enable_shared_from_this<XPCListener> {
public:
    // Owns serviceName on the session bus; none (logged) when the bus cannot be reached or the
    // name is taken.
    static std::shared_ptr<XPCListener> initWithMachServiceName(const std::string& serviceName);
    ~XPCListener();

    // The delegate is not owned.
    void setDelegate(std::weak_ptr<XPCListenerDelegate> delegate);
    void resume();
    // Called once when the session bus is lost.
    void setBusLostHandler(std::function<void()> handler);

    const std::string& serviceName() const { return serviceName_; }

private:
    XPCListener(std::string serviceName, std::shared_ptr<bus::BusConnection> bus);
    bool registerService();

    // On the bus queue: runs handle with the exported object of the request's connection once
    // the listener is resumed, or refuses the request when no connection was accepted.
    template <typename Result>
    void handleRequest(std::shared_ptr<Result> result, std::function<void(devicekit::DeviceObserverRemote& exported)> handle);
    void whenResumed(std::function<void()> request);
    std::shared_ptr<XPCConnection> connectionFor(const std::string& peer);
    void watchPeer(const std::string& peer);
    void peerLeft(const std::string& peer);

    const std::string serviceName_;
    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_; // guards delegate_
    std::weak_ptr<XPCListenerDelegate> delegate_;
    // Used only on the bus queue: the table of client names.
    bool resumed_ = false;
    std::deque<std::function<void()>> waiting_;
    struct Peer {
        std::shared_ptr<XPCConnection> connection;
        std::unique_ptr<void, std::function<void(void*)>> nameWatch; // a match slot
    };
    std::map<std::string, Peer> peers_;
    std::unique_ptr<sdbus::IProxy> busDriver_;
};

} // namespace ampora::xpc

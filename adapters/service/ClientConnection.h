#pragma once
// One client of the agent: the messages of one unique bus name, from its first message until
// the name leaves the bus. Handlers and the error handlers of pushes run on the service's
// bus queue.
#include "base/Error.h"
#include "core/Client.h"
#include "core/devices/DeviceObserverRemote.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sdbus {
class IProxy;
class MethodCall;
} // namespace sdbus

namespace ampora::bus {
class BusConnection;
}

namespace ampora::service {

// What a client connection reports to its error handler, in the domain clientErrorDomain.
inline constexpr const char* clientErrorDomain = "com.ampora.client";
enum ClientError : int {
    // The client, or the bus connection to it, is gone: nothing more reaches it.
    clientGone = 4097,
    // Too many updates are waiting for the client's answers: it is dropped.
    clientBacklogged = 4099,
};

class ClientConnection : public core::Client, public std::enable_shared_from_this<ClientConnection> {
public:
    ~ClientConnection() override;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The client's unique bus name.
    const std::string& peerName() const { return peerName_; }
    // The text form used in log lines.
    std::string description() const override;

    void setInvalidationHandler(std::function<void()> handler) override;
    void setInterruptionHandler(std::function<void()> handler) override;
    void resume() override;
    // Ends the connection; the invalidation handler runs once, on the bus queue.
    void invalidate();
    // What the connection does when its peer is interrupted: the interruption handler runs on
    // the bus queue. The session bus reports a client that goes away as invalidation, so this
    // is reached only from here.
    void interrupt();
    bool isValid() const;

    // The object whose requests this connection serves (not owned).
    void setRequestHandler(std::weak_ptr<devices::DeviceObserverRemote> object);
    std::shared_ptr<devices::DeviceObserverRemote> requestHandler() const;

    // A proxy for the client's DeviceObserverRemoteDelegate. Sends never block the caller; a
    // send that fails (no such object, the client is gone or does not answer in time, too
    // many sends already waiting) reaches errorHandler on the bus queue.
    std::shared_ptr<devices::DeviceObserverRemoteDelegate>
    delegateProxy(std::function<void(const Error&)> errorHandler);

    // The connection whose request is being handled on this thread, if any.
    static std::shared_ptr<ClientConnection> currentConnection();

    // The fan-out of one report: devices to every connection as DidUpdateDevices, from one piece
    // of work on each bus queue, the list serialised once for all of them. Returns at once; a
    // push that fails (as for a proxy's send) reaches errorHandler, with the client's bus name,
    // on the bus queue, and does not hold back the others.
    using PushErrorHandler = std::function<void(const std::string& peerName, const Error& error)>;
    static void pushDidUpdateDevices(const std::vector<std::shared_ptr<ClientConnection>>& connections,
                                     devices::SharedDevices devices, PushErrorHandler errorHandler);

    // How long a push may wait for its answer, and how many may wait at once per client.
    static constexpr std::chrono::seconds kPushTimeout{5};
    static constexpr int kMaxPendingPushes = 8;
    // A client whose pushes end this many times in a row without an answer (none in time, or an
    // error) is dropped: it costs a log line per report and serves nobody. Its next message
    // makes it a client again. A push refused because too many wait is not counted: those that
    // wait decide.
    static constexpr int kMaxFailedPushesInARow = 3;

private:
    friend class DeviceService;
    friend class RemoteDelegateProxy;
    ClientConnection(std::weak_ptr<bus::BusConnection> bus, std::string peerName);

    // Runs fn with connection as the current connection of this thread.
    static void performAsCurrent(const std::shared_ptr<ClientConnection>& connection, const std::function<void()>& fn);
    void endOnBusQueue(bool interrupted);
    // On the bus queue.
    void endOnQueue(bool interrupted);
    void sendDidUpdateDevices(devices::SharedDevices devices, std::function<void(const Error&)> errorHandler);
    struct Push {
        std::weak_ptr<ClientConnection> connection;
        devices::SharedDevices devices;
        std::function<void(const Error&)> errorHandler;
    };
    // The push path is written by hand rather than through the DelegateProxy generated from the
    // interface XML (RemoteProtocol.h), which cannot do what it does: serialise a device list
    // once for all the clients of a report, give each call its own time-out (kPushTimeout)
    // and bound the calls waiting per client (kMaxPendingPushes). Its interface name
    // comes from the generated code; the member name is checked against the XML by the tests.
    // On the bus queue: sends each push, serialising each device list once for all of them.
    static void sendPushes(bus::BusConnection& bus, std::vector<Push>& pushes);
    // On the bus queue: one call to the client with a copy of body, a sealed message.
    void sendPush(sdbus::MethodCall& body, const std::function<void(const Error&)>& errorHandler);
    // On the bus queue: the client was heard from (a request, or a push answered).
    void heardFrom() { lastHeard_ = std::chrono::steady_clock::now(); }
    // On the bus queue: counts a push's outcome, and drops the client after a run of failures.
    void pushEnded(bool answered);

    std::weak_ptr<bus::BusConnection> bus_;
    const std::string peerName_;
    mutable std::mutex mutex_; // guards the handlers, requestHandler_ and valid_
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::weak_ptr<devices::DeviceObserverRemote> requestHandler_;
    bool valid_ = true;
    bool resumed_ = false;
    // Used only on the bus queue.
    std::unique_ptr<sdbus::IProxy> proxy_;
    int pendingPushes_ = 0;
    int failedPushesInARow_ = 0;
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
    // Told when the connection ends, so that the service forgets the client's name.
    std::function<void()> ended_;
};

// Makes an accepted connection serve the remote device protocol through requestHandler and
// reach the client as a DeviceObserverRemoteDelegate.
void configureServerConnection(ClientConnection& connection, std::weak_ptr<devices::DeviceObserverRemote> requestHandler);

} // namespace ampora::service

#pragma once
// One client of the agent: the messages of one unique bus name, from its first message until
// the name leaves the bus. It is used on the service's bus queue, where its handlers and the
// error handlers of its pushes run; the registry of clients (core::ConnectionCenter) holds it.
#include "adapters/service/RemoteProtocol.h"
#include "base/Error.h"
#include "core/Client.h"
#include "core/devices/DeviceObserverRemote.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ampora::bus {
class BusConnection;
class NameOwner;
} // namespace ampora::bus

namespace ampora::service {

// What a client connection reports to its error handler, in the domain kClientErrorDomain.
inline constexpr const char* kClientErrorDomain = "com.ampora.client";
enum ClientError : int {
    // The client, or the bus connection to it, is gone: nothing more reaches it.
    clientGone = 4097,
    // Too many updates are waiting for the client's answers: it is dropped.
    clientBacklogged = 4099,
};

class Outbox;

class ClientConnection final : public core::Client, public std::enable_shared_from_this<ClientConnection> {
public:
    ~ClientConnection() override;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The client's unique bus name.
    const std::string& name() const override { return peerName_; }
    std::string description() const override;

    // On the bus queue.
    std::chrono::steady_clock::time_point lastHeard() const override;
    void heardFrom() override;
    // Ordinary, of unknown process, until the bus has told the client's process (DeviceService
    // asks for it when the client comes).
    Standing standing() const override;
    int processIdentifier() const override;
    void setProcess(int processIdentifier, Standing standing);

    // DidUpdateDevices to the client, through the service's outbox. A push waits at most
    // kPushTimeout for its answer and at most kMaxPendingPushes wait at once; one that fails
    // reaches failed, on the bus queue, and holds back no other.
    void didUpdateDevices(const devices::SharedDevices& devices, const PushFailed& failed) override;
    // On the bus queue: one DidUpdateDevices call to the client with the list that wire makes
    // (asked for only when the call goes), or failed with why it cannot go.
    void push(const std::function<const DeviceList&()>& wire, const PushFailed& failed);

    void setInvalidationHandler(std::function<void()> handler) override;
    // Ends the connection; the invalidation handler runs once, on the bus queue.
    void invalidate() override;
    bool isValid() const;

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
    ClientConnection(std::shared_ptr<bus::BusConnection> bus, std::string peerName, std::shared_ptr<Outbox> outbox);

    // On the bus queue: follows the client's unique name, and ends the connection when it leaves
    // the bus (or had left before the watch was in place).
    void watchName();
    // On the bus queue.
    void end();
    // The push path is written by hand rather than through the DelegateProxy generated from the
    // interface XML (RemoteProtocol.h), which cannot do what it does: take the wire list made
    // once for all the clients of a report, give each call its own time-out (kPushTimeout) and
    // bound the calls waiting per client (kMaxPendingPushes). Its interface name comes from the
    // generated code; the member name is checked against the XML by the tests.
    // On the bus queue: one call to the client with the list.
    void sendDidUpdateDevices(const DeviceList& devices, const PushFailed& failed);
    // On the bus queue: counts a push's outcome, and drops the client after a run of failures.
    void pushEnded(bool answered);

    // Held, so that the connection's bus objects can always go back to its queue to end.
    const std::shared_ptr<bus::BusConnection> bus_;
    const std::string peerName_;
    mutable std::mutex mutex_; // guards invalidationHandler_ and valid_
    std::function<void()> invalidationHandler_;
    bool valid_ = true;
    const std::shared_ptr<Outbox> outbox_;
    // Used only on the bus queue: the connection's bus objects, and its pushes' state.
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<bus::NameOwner> nameWatch_;
    int pendingPushes_ = 0;
    int failedPushesInARow_ = 0;
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
    int processIdentifier_ = 0;
    Standing standing_ = Standing::ordinary;
};

} // namespace ampora::service

/*
 * Publishes the agent's object and name on the session bus and passes each client request to the
 * request handler. Start-up exports the object, watches the name, then asks for it and waits until
 * a deadline; nameState_ records where that stands. A request goes through handleRequest, waits in
 * waiting_ until resume(), gets its ClientConnection from the delegate or a new one, and only then
 * reaches the handler. Bus objects, name state and waiting requests are touched on the bus queue,
 * while the delegate and request handler are weak references under the mutex.
 */
#include "adapters/service/DeviceService.h"

#include "adapters/bus/NameOwner.h"

#include "adapters/bus/BusConnection.h"
#include "base/log/Log.h"
#include "adapters/service/DeviceWire.h"
#include "adapters/service/Outbox.h"

#include <sdbus-c++/sdbus-c++.h>

#include <future>
#include <type_traits>

namespace ampora::service {

// The exported object /com/ampora/DeviceObserver: its interfaces, members and signatures are
// those of the adaptors generated from dbus/com.ampora.DeviceObserverRemote.xml and
// dbus/com.ampora.DeviceReadings.xml. Every method answers later (Method.Async in the XML):
// Devices and Readings from the device observer, and each request waits until the service is
// resumed.
class DeviceService::ExportedObserver final : public sdbus::AdaptorInterfaces<ObserverAdaptor, ReadingsAdaptor> {
public:
    ExportedObserver(sdbus::IConnection& connection, std::weak_ptr<DeviceService> service)
        : AdaptorInterfaces(connection, kObserverPath), service_(std::move(service)) {
        registerAdaptor();
    }
    // Unregistered here, while service_ and the overrides still exist, so that no call can arrive
    // at a half-destroyed object.
    ~ExportedObserver() { unregisterAdaptor(); }

    // Inside a method handler: the unique name of the client that sent the request.
    std::string sender() { return getObject().getCurrentlyProcessedMessage()->getSender(); }

private:
    void Devices(sdbus::Result<bool, DeviceList, ErrorInfo>&& r) override { answerWithDevices(std::move(r), toWire); }
    void Readings(sdbus::Result<bool, ReadingList, ErrorInfo>&& r) override {
        answerWithDevices(std::move(r), toReadings);
    }

    // Answers with the observer's reply to this request, its devices made into List by toList:
    // Devices and Readings take the same road (the client's connection, the agent's error as
    // the error dictionary), so that they list the same devices in the same order.
    template <typename List>
    void answerWithDevices(sdbus::Result<bool, List, ErrorInfo>&& r,
                           std::type_identity_t<List> (*toList)(const std::vector<devices::ConcreteDevice>&)) {
        using Result = sdbus::Result<bool, List, ErrorInfo>;
        auto service = service_.lock(); // the object may outlive the service briefly
        if (!service) return;
        // Shared because the waiting request, the observer's reply and the answer posted to the
        // queue all need the same Result, and std::function can hold only what can be copied.
        auto result = std::make_shared<Result>(std::move(r));
        // Weak, so that a reply the observer has yet to give does not keep the bus connection
        // open.
        std::weak_ptr<bus::BusConnection> bus = service->bus_;
        service->handleRequest(result, [bus, result, toList](devices::DeviceObserverRemote& handler,
                                                             const core::Client& connection) {
            log::helperLog().debug("returning list of devices on connection {}", connection.description());
            auto answered = std::make_shared<std::atomic<bool>>(false);
            handler.replyWithDevices(
                [bus, result, toList, answered](std::optional<std::vector<devices::ConcreteDevice>> devices,
                                                std::optional<Error> error) {
                    // The first caller swaps false for true and goes on; a later one finds true
                    // and stops. Atomic, because the observer may reply on a thread other than the
                    // bus queue's.
                    if (answered->exchange(true)) return; // one answer per request
                    // The flag tells an empty list from no list: an empty vector gives true with
                    // an empty List, while nullopt gives false with an empty List. The observer's
                    // error travels as data in the dictionary, which stays empty when there is
                    // none, and not as a failed method call.
                    auto wire = std::make_shared<List>(devices ? toList(*devices) : List{});
                    bool hasDevices = devices.has_value();
                    // Variants belong to the bus thread: build them there.
                    auto reply = [result, wire, hasDevices, error] {
                        ErrorInfo errorInfo;
                        if (error) {
                            errorInfo["domain"] = sdbus::Variant(error->domain);
                            errorInfo["code"] = sdbus::Variant(error->code);
                            errorInfo["description"] = sdbus::Variant(error->localizedDescription);
                        }
                        result->returnResults(hasDevices, *wire, errorInfo);
                    };
                    auto b = bus.lock();
                    if (!b) return;
                    if (b->queue().isCurrent())
                        reply();
                    else
                        b->async(reply);
                });
        });
    }

    void CheckForUpdates(sdbus::Result<>&& r) override {
        auto service = service_.lock();
        if (!service) return;
        auto result = std::make_shared<sdbus::Result<>>(std::move(r));
        service->handleRequest(result, [result](devices::DeviceObserverRemote& handler, const core::Client&) {
            // Answered before the check starts, so the reply confirms that the request was taken
            // and says nothing of the check's outcome.
            result->returnResults(); // the client gets no other answer
            handler.checkForUpdates();
        });
    }

    // Weak, since the service owns this object through object_.
    std::weak_ptr<DeviceService> service_;
};

// The deadline is taken first, so time spent registering counts against kNameWait. The object is
// exported before the name is requested: whoever finds the name finds the object too. On failure
// the last reference goes here, and the destructor hands the bus objects back to the queue.
std::shared_ptr<DeviceService> DeviceService::publish(std::shared_ptr<bus::BusConnection> bus,
                                                      const std::string& serviceName) {
    auto deadline = std::chrono::steady_clock::now() + kNameWait;
    if (!bus) return nullptr; // the bus's opening has logged why
    auto service = std::shared_ptr<DeviceService>(new DeviceService(serviceName, std::move(bus)));
    if (!service->registerService() || !service->acquireName(deadline)) return nullptr;
    return service;
}

DeviceService::DeviceService(std::string serviceName, std::shared_ptr<bus::BusConnection> bus)
    : serviceName_(std::move(serviceName)), bus_(std::move(bus)), outbox_(std::make_shared<Outbox>()) {}

// The bus objects are destroyed in a later turn of the queue, so their handlers may still fire
// after this; each locks a weak reference to the service first and does nothing once it is gone.
DeviceService::~DeviceService() {
    bus_->releaseLater(std::move(object_), std::move(busDriver_), std::move(nameWatch_));
}

bool DeviceService::registerService() {
    // The connection is served already: set up on its queue.
    return bus_->queue().sync([this] { return registerServiceOnQueue(); });
}

bool DeviceService::registerServiceOnQueue() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    std::weak_ptr<DeviceService> weak = weak_from_this();
    try {
        object_ = std::make_unique<ExportedObserver>(bus_->connection(), weak);
        // Only this one name's changes; the match is in place before the name is asked for, so
        // that its release cannot slip by.
        nameWatch_ = std::make_unique<bus::NameOwner>(
            bus_->connection(), serviceName_,
            bus::NameOwner::Handlers{.changed = [weak](const std::string&, const std::string& newOwner) {
                if (auto self = weak.lock()) self->nameOwnerChanged(newOwner);
            }});
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot serve {} on the session bus: {}", serviceName_, e.getMessage());
        return false;
    }
    return true;
}

// Made on first use, and on the service's own connection: the bus grants a name to the connection
// that asks for it.
sdbus::IProxy& DeviceService::busDriver() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    if (!busDriver_) busDriver_ = sdbus::createProxy(bus_->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return *busDriver_;
}

// Call this off the bus queue: it blocks while the queue asks for the name and handles the answer.
bool DeviceService::acquireName(std::chrono::steady_clock::time_point deadline) {
    // Shared with the queue, because the answer may come after this function has stopped waiting
    // and returned.
    auto decided = std::make_shared<std::promise<void>>();
    auto woken = decided->get_future();
    std::weak_ptr<DeviceService> weak = weak_from_this();
    bus_->async([weak, decided, deadline] {
        auto self = weak.lock();
        if (!self) return;
        self->nameDeadline_ = deadline;
        self->nameDecided_ = [decided] { decided->set_value(); };
        self->requestName();
    });
    // Bounded: the bus answers at once, and waits for a holder no longer than the deadline.
    woken.wait_until(deadline);
    // The state decides, not whether the wait timed out: a grant handled just after the deadline
    // but before this turn still counts as success. Otherwise asking or waitingForRelease becomes
    // gaveUp, which makes nameAnswered return a late grant; refused has been logged already.
    return bus_->queue().sync([this] {
        if (nameState_ == NameState::owned) return true;
        if (nameState_ != NameState::refused) {
            log::helperLog().error("cannot serve {} on the session bus: the name is taken", serviceName_);
            nameState_ = NameState::gaveUp;
        }
        nameDecided_ = nullptr;
        return false;
    });
}

void DeviceService::requestName() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    constexpr uint32_t kDoNotQueue = 4; // DBUS_NAME_FLAG_DO_NOT_QUEUE
    std::weak_ptr<DeviceService> weak = weak_from_this();
    // Set before the call, because a throw leads straight to nameAnswered, which sets the final
    // state; setting it afterwards would overwrite that.
    nameState_ = NameState::asking;
    try {
        busDriver()
            .callMethodAsync("RequestName")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kNameWait)
            .withArguments(serviceName_, kDoNotQueue)
            .uponReplyInvoke([weak](const sdbus::Error* error, uint32_t reply) {
                if (auto self = weak.lock()) self->nameAnswered(error, reply);
            });
    } catch (const sdbus::Error& e) {
        nameAnswered(&e, 0);
    }
}

// Reply 1 or 4 means the name is ours. Reply 3 at 500 ms of the 2000 ms wait gives
// waitingForRelease and leaves acquireName asleep; the same reply after the deadline, or an error
// at any time, gives refused. Only owned and refused wake acquireName.
void DeviceService::nameAnswered(const sdbus::Error* error, uint32_t reply) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    constexpr uint32_t kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;
    const bool owned = !error && (reply == kPrimaryOwner || reply == kAlreadyOwner);
    if (nameState_ == NameState::gaveUp) {
        // Came after start-up stopped waiting: nobody serves it, so it goes back.
        if (owned) busDriver().callMethodAsync("ReleaseName").onInterface("org.freedesktop.DBus")
                       .withArguments(serviceName_).uponReplyInvoke([](const sdbus::Error*, uint32_t) {});
        return;
    }
    if (owned) {
        nameState_ = NameState::owned;
    } else if (!error && reply == kExists && std::chrono::steady_clock::now() < nameDeadline_) {
        nameState_ = NameState::waitingForRelease; // NameOwnerChanged tells when it is free
        return;
    } else {
        if (error) log::helperLog().error("cannot serve {} on the session bus: {}", serviceName_, error->getMessage());
        else log::helperLog().error("cannot serve {} on the session bus: the name is taken", serviceName_);
        nameState_ = NameState::refused;
    }
    if (auto decided = std::move(nameDecided_)) decided();
}

// While waiting, an empty owner means the name is free and is asked for again; if another program
// gets there first, nameAnswered returns to waiting until the deadline. Once owned, a change that
// names our own unique name is just our acquisition and is ignored. In the other states changes
// have no effect.
void DeviceService::nameOwnerChanged(const std::string& newOwner) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    if (nameState_ == NameState::waitingForRelease && newOwner.empty()) {
        requestName();
    } else if (nameState_ == NameState::owned && newOwner != bus_->uniqueName()) {
        // Nobody can reach the agent any more: end, as when the bus is lost.
        nameState_ = NameState::lost;
        log::helperLog().error("lost the name {} on the session bus", serviceName_);
        if (busLost_) busLost_();
    }
}

// The sender is read at once and kept as a string: a request that waits for resume() runs when its
// message is no longer the one being processed.
template <typename Result> void DeviceService::handleRequest(std::shared_ptr<Result> result, Handle handle) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    // On the bus queue, inside the method handler: the sender is the client.
    std::string peer = object_->sender();
    std::weak_ptr<DeviceService> weak = weak_from_this();
    whenResumed([weak, peer, result, handle = std::move(handle)] {
        auto self = weak.lock();
        if (!self) return;
        // Looked up when the request runs, not when it arrived, so clients that called before
        // resume() are offered to the delegate only then. The strong references taken here keep
        // the connection and handler alive through the call to handle.
        auto connection = self->connectionFor(peer);
        if (connection) connection->heardFrom();
        auto handler = connection ? self->requestHandler() : nullptr;
        // A refused client and an absent request handler get the same error.
        if (!handler) {
            result->returnError(
                sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "the connection was not accepted"));
            return;
        }
        handle(*handler, *connection);
    });
}

void DeviceService::setDelegate(std::weak_ptr<DeviceServiceDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Returns a strong reference, so the delegate cannot vanish between the check and its use, and
// callers use it with the mutex released.
std::shared_ptr<DeviceServiceDelegate> DeviceService::delegate() {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void DeviceService::setRequestHandler(std::weak_ptr<devices::DeviceObserverRemote> handler) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(handler);
}

std::shared_ptr<devices::DeviceObserverRemote> DeviceService::requestHandler() {
    std::lock_guard lock(mutex_);
    return requestHandler_.lock();
}

// The handler is stored twice: busLost_ serves the loss of the name, the bus's own handler the
// loss of the connection. busLost_ is set on the queue, where it is read; the closure copies the
// handler before the last line moves it.
void DeviceService::setBusLostHandler(std::function<void()> handler) {
    std::weak_ptr<DeviceService> weak = weak_from_this();
    bus_->async([weak, handler] {
        if (auto self = weak.lock()) self->busLost_ = handler;
    });
    bus_->setDisconnectedHandler(std::move(handler));
}

void DeviceService::resume() {
    std::weak_ptr<DeviceService> weak = weak_from_this();
    bus_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->waiting_) return;
        // The list is taken out and waiting_ reset before the requests run, in order of arrival. A
        // request that comes in meanwhile runs directly instead of growing the deque being walked.
        // A second resume() finds no list and does nothing.
        auto waiting = std::move(*self->waiting_);
        self->waiting_.reset();
        for (auto& request : waiting) request();
    });
}

// The presence of the list is the paused flag, not its contents: an empty deque still means not
// resumed.
void DeviceService::whenResumed(std::function<void()> request) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    if (waiting_)
        waiting_->push_back(std::move(request));
    else
        request();
}

// The delegate's registry is asked first, so a client has one connection for all its requests. A
// refused connection gets no watch and no process lookup, and the same client is offered afresh
// with its next request.
std::shared_ptr<core::Client> DeviceService::connectionFor(const std::string& peer) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto delegate = this->delegate();
    if (!delegate) return nullptr;
    if (auto connection = delegate->connectionNamed(peer)) return connection;

    auto connection = std::shared_ptr<ClientConnection>(new ClientConnection(bus_, peer, outbox_));
    if (!delegate->shouldAcceptNewConnection(*this, connection)) return nullptr;
    // Watched only after the delegate has had the chance to set an invalidation handler: the first
    // answer may already tell that the client has left.
    connection->watchName();
    lookUpProcess(connection);
    return connection;
}

void DeviceService::lookUpProcess(const std::shared_ptr<ClientConnection>& connection) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    std::weak_ptr<DeviceService> weak = weak_from_this();
    std::weak_ptr<ClientConnection> weakConnection = connection;
    // Serves both the bus's reply and a call that could not be sent, so either failure is logged
    // and leaves the connection ordinary, with process 0.
    auto answered = [weak, weakConnection](const sdbus::Error* error, uint32_t pid) {
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection) return;
        // A client that has already left has no process to tell (NameHasNoOwner).
        if (error) {
            log::helperLog().debug("cannot learn the process of {}: {}", connection->description(), error->getMessage());
            return;
        }
        auto delegate = self->delegate();
        // The bus sends an unsigned 32-bit number. 4242 passes unchanged, while 0 and values above
        // 2147483647, which turn negative here, are dropped. Without a delegate the process is
        // still recorded, as ordinary.
        const int processIdentifier = static_cast<int>(pid);
        if (processIdentifier <= 0) return;
        auto standing = delegate ? delegate->standingOfProcess(processIdentifier) : core::Client::Standing::ordinary;
        connection->setProcess(processIdentifier, standing);
    };
    try {
        busDriver()
            .callMethodAsync("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kProcessLookupWait)
            .withArguments(connection->name())
            .uponReplyInvoke(answered);
    } catch (const sdbus::Error& e) {
        answered(&e, 0);
    }
}

} // namespace ampora::service

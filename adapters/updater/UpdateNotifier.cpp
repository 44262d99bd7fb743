#include "adapters/updater/UpdateNotifier.h"

#include "BuildSettings.h"
#include "adapters/bus/BusConnection.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"
#include "adapters/notifications/NotificationServer.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <thread>

namespace ampora::updater {
namespace {
constexpr const char* serverInterface = desktopnotifications::NotificationServer::interfaceName;
constexpr std::chrono::seconds callTimeout{25};
} // namespace

struct UpdateNotifier::Impl {
    std::unique_ptr<desktopnotifications::NotificationServer> server; // passes on only its owner's signals
    uint32_t shownId = 0;            // what the server shows for us now, 0 for nothing
    ResponseHandler shownHandler;    // the handler of that notification
};

std::shared_ptr<UpdateNotifier> UpdateNotifier::open() {
    auto bus = bus::BusConnection::session();
    if (!bus) return nullptr;
    std::shared_ptr<UpdateNotifier> notifier(new UpdateNotifier(bus));
    std::weak_ptr<UpdateNotifier> weak = notifier;
    bus->async([weak] {
        if (auto self = weak.lock()) self->connect();
    });
    return notifier;
}

UpdateNotifier::UpdateNotifier(std::shared_ptr<bus::BusConnection> bus)
    : bus_(std::move(bus)), impl_(std::make_unique<Impl>()) {}

UpdateNotifier::~UpdateNotifier() {
    // The proxy belongs to the bus's queue, and a connection (this may be its last holder) is
    // never closed from its own queue: when the last reference goes there, a short-lived thread
    // retires both.
    bool onQueue = bus_->queue().isCurrent();
    auto retire = [bus = std::move(bus_), impl = std::move(impl_)]() mutable {
        bus->queue().sync([&impl] { impl.reset(); });
        bus.reset();
    };
    if (onQueue)
        std::thread(std::move(retire)).detach();
    else
        retire();
}

void UpdateNotifier::connect() {
    std::weak_ptr<UpdateNotifier> weak = weak_from_this();
    try {
        desktopnotifications::NotificationServer::Handlers handlers;
        handlers.actionInvoked = [weak](uint32_t id, const std::string& key) {
            if (auto self = weak.lock()) self->responded(id, key);
        };
        handlers.notificationClosed = [weak](uint32_t id, uint32_t) {
            if (auto self = weak.lock()) self->responded(id, "");
        };
        impl_->server = std::make_unique<desktopnotifications::NotificationServer>(bus_->connection(), std::move(handlers));
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot set up update notifications: {}", e.getMessage());
    }
}

void UpdateNotifier::show(std::string title, std::string body, std::vector<Action> actions,
                          ResponseHandler onResponse) {
    auto self = shared_from_this();
    bus_->async([self, title = std::move(title), body = std::move(body), actions = std::move(actions),
                 onResponse = std::move(onResponse)]() mutable {
        self->post(std::move(title), std::move(body), std::move(actions), std::move(onResponse));
    });
}

void UpdateNotifier::post(std::string title, std::string body, std::vector<Action> actions,
                          ResponseHandler onResponse) {
    auto& impl = *impl_;
    if (!impl.server) {
        log::helperLog().error("cannot show the update notification \"{}\": not connected to the notification server",
                               title);
        return;
    }
    std::vector<std::string> flatActions;
    for (auto& action : actions) {
        flatActions.push_back(action.key);
        flatActions.push_back(action.label);
    }
    std::map<std::string, sdbus::Variant> hints{
        {"desktop-entry", sdbus::Variant(std::string(build::mainApplicationBundleIdentifier))}};
    // The notification replaced by this one will not answer any more.
    uint32_t replaces = impl.shownId;
    impl.shownHandler = {};
    auto self = shared_from_this();
    impl.server->proxy().callMethodAsync("Notify")
        .onInterface(serverInterface)
        .withTimeout(callTimeout)
        .withArguments(std::string(build::mainApplicationName), replaces, std::string(), title, body, flatActions,
                       hints, int32_t{-1})
        .uponReplyInvoke([self, title, onResponse = std::move(onResponse)](const sdbus::Error* error, uint32_t id) {
            if (error) {
                log::helperLog().error("cannot show the update notification \"{}\": {}", title, error->getMessage());
                return;
            }
            self->impl_->shownId = id;
            self->impl_->shownHandler = onResponse;
        });
}

void UpdateNotifier::responded(uint32_t notificationId, const std::string& actionKey) {
    auto& impl = *impl_;
    // The server tells every client about every notification: answer only for ours.
    if (notificationId == 0 || notificationId != impl.shownId) return;
    auto handler = std::move(impl.shownHandler);
    impl.shownHandler = {};
    if (actionKey.empty()) impl.shownId = 0; // closed: nothing to replace any more
    if (!handler) return;
    dispatch::mainQueue().async([handler = std::move(handler), actionKey] { handler(actionKey); });
}

} // namespace ampora::updater

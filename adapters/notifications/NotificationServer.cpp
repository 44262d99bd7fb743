#include "adapters/notifications/NotificationServer.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::desktopnotifications {
namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";
constexpr const char* driverInterface = "org.freedesktop.DBus";

} // namespace

bool isNoServerError(const Error& error) {
    const std::string& name = error.domain;
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0; // activation found no server to start
}

NotificationServer::NotificationServer(sdbus::IConnection& connection, Handlers handlers)
    : handlers_(std::move(handlers)) {
    proxy_ = sdbus::createProxy(connection, busName, objectPath);
    proxy_->uponSignal("ActionInvoked").onInterface(interfaceName).call([this](uint32_t id, std::string key) {
        if (fromOwner() && handlers_.actionInvoked) handlers_.actionInvoked(id, key);
    });
    proxy_->uponSignal("NotificationClosed").onInterface(interfaceName).call([this](uint32_t id, uint32_t reason) {
        if (fromOwner() && handlers_.notificationClosed) handlers_.notificationClosed(id, reason);
    });
    proxy_->finishRegistration();

    // Only this one name's changes, so that other clients coming and going wake nobody. The
    // match is in place before GetNameOwner is sent, and the bus answers both in the order its
    // changes happened, so the last of them to arrive is the current owner.
    ownerMatch_ = connection.addMatch(std::string("type='signal',sender='") + driverName + "',path='" + driverPath +
                                          "',interface='" + driverInterface + "',member='NameOwnerChanged',arg0='" +
                                          busName + "'",
                                      [this](sdbus::Message& message) {
                                          // A client can address a forged NameOwnerChanged to us too.
                                          if (message.getSender() != driverName) return;
                                          std::string name, oldOwner, newOwner;
                                          try {
                                              message >> name >> oldOwner >> newOwner;
                                          } catch (const sdbus::Error&) {
                                              return;
                                          }
                                          if (name == busName) ownerChanged(newOwner);
                                      });
    busProxy_ = sdbus::createProxy(connection, driverName, driverPath);
    busProxy_->finishRegistration();
    busProxy_->callMethodAsync("GetNameOwner")
        .onInterface(driverInterface)
        .withArguments(std::string(busName))
        .uponReplyInvoke([this](const sdbus::Error* error, std::string owner) {
            // NameHasNoOwner: no server yet. The proxy, and with it this call, ends with us.
            owner_ = error ? std::string() : owner;
        });
}

NotificationServer::~NotificationServer() = default;

void NotificationServer::ownerChanged(const std::string& newOwner) {
    owner_ = newOwner;
    if (!newOwner.empty() && handlers_.appeared) handlers_.appeared();
}

bool NotificationServer::fromOwner() const {
    const auto* message = proxy_->getCurrentlyProcessedMessage();
    return message && !owner_.empty() && message->getSender() == owner_;
}

} // namespace ampora::desktopnotifications

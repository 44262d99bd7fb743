#pragma once
// The agent's D-Bus contract as C++ sees it, for the agent and for its clients alike. Its one
// source is the interface XML in dbus/: the interface names, members and signatures come from
// the adaptors and proxies that sdbus-c++-xml2cpp generates from it at build time (targets that
// include this link ampora_dbus). Written here is only what interface XML does not hold: the
// object paths.
#include "dbus/com.ampora.DeviceObserverRemote.adaptor.h"
#include "dbus/com.ampora.DeviceObserverRemote.proxy.h"
#include "dbus/com.ampora.DeviceObserverRemoteDelegate.adaptor.h"
#include "dbus/com.ampora.DeviceObserverRemoteDelegate.proxy.h"
#include "dbus/com.ampora.DeviceReadings.adaptor.h"
#include "dbus/com.ampora.DeviceReadings.proxy.h"

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ampora::service {

// The agent's object, on its well-known name (the agent's bundle identifier).
inline constexpr const char* kObserverPath = "/com/ampora/DeviceObserver";
// The object a client that wants pushes exports on its own connection.
inline constexpr const char* kDelegatePath = "/com/ampora/DeviceObserverRemoteDelegate";

using ObserverAdaptor = com::ampora::DeviceObserverRemote_adaptor;
using ObserverProxy = com::ampora::DeviceObserverRemote_proxy;
using DelegateAdaptor = com::ampora::DeviceObserverRemoteDelegate_adaptor;
using DelegateProxy = com::ampora::DeviceObserverRemoteDelegate_proxy;
// Served beside ObserverAdaptor on the same object.
using ReadingsAdaptor = com::ampora::DeviceReadings_adaptor;
using ReadingsProxy = com::ampora::DeviceReadings_proxy;

inline constexpr const char* kObserverInterface = ObserverProxy::INTERFACE_NAME;
inline constexpr const char* kDelegateInterface = DelegateProxy::INTERFACE_NAME;
inline constexpr const char* kReadingsInterface = ReadingsProxy::INTERFACE_NAME;

// Devices() -> (b has_devices, a(ssqbyuss) devices, a{sv} error), as the generated proxy returns it.
using DevicesReply = decltype(std::declval<ObserverProxy&>().Devices());
// a(ssqbyuss): identifier, name, batteryLevel, isCharging, kind, sortOrder, preferenceIdentifier,
// preferenceName.
using DeviceList = std::tuple_element_t<1, DevicesReply>;
using DeviceStruct = DeviceList::value_type;
// a{sv}: empty, or domain (s), code (x) and description (s).
using ErrorInfo = std::tuple_element_t<2, DevicesReply>;

// Readings() -> (b has_devices, a(ssb) readings, a{sv} error): the devices of Devices(), in the
// same order, each as (identifier, level kind's name, charging known).
using ReadingsReply = decltype(std::declval<ReadingsProxy&>().Readings());
using ReadingList = std::tuple_element_t<1, ReadingsReply>;
using ReadingStruct = ReadingList::value_type;
static_assert(std::is_same_v<std::tuple_element_t<2, ReadingsReply>, ErrorInfo>);

// The error of a call to a member that the object does not serve: what an agent that predates an
// interface answers (sd-bus and GDBus name it one way or the other).
inline bool isUnknownMemberError(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
           errorName == "org.freedesktop.DBus.Error.UnknownInterface";
}

// A client's proxy for the agent's object, both of its interfaces (calls wait for their answer:
// the connection's method call time-out bounds them). An agent older than the readings
// interface answers Readings() with isUnknownMemberError.
class ObserverClient final : public sdbus::ProxyInterfaces<ObserverProxy, ReadingsProxy> {
public:
    ObserverClient(sdbus::IConnection& connection, std::string serviceName)
        : ProxyInterfaces(connection, std::move(serviceName), kObserverPath) {
        registerProxy();
    }
    ~ObserverClient() { unregisterProxy(); }
};

// A client's exported delegate: each push reaches onPush on the connection's event loop.
class DelegateObject final : public sdbus::AdaptorInterfaces<DelegateAdaptor> {
public:
    using PushHandler = std::function<void(const DeviceList& devices)>;
    DelegateObject(sdbus::IConnection& connection, PushHandler onPush)
        : AdaptorInterfaces(connection, kDelegatePath), onPush_(std::move(onPush)) {
        registerAdaptor();
    }
    ~DelegateObject() { unregisterAdaptor(); }

private:
    void DidUpdateDevices(const DeviceList& devices) override { onPush_(devices); }
    PushHandler onPush_;
};

} // namespace ampora::service

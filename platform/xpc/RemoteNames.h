#pragma once
// Object paths and interface names of the remote device protocol on the session bus.
namespace ampora::xpc {
inline constexpr const char* kObserverPath = "/com/ampora/DeviceObserver";
inline constexpr const char* kObserverInterface = "com.ampora.DeviceObserverRemote";
inline constexpr const char* kDelegatePath = "/com/ampora/DeviceObserverRemoteDelegate";
inline constexpr const char* kDelegateInterface = "com.ampora.DeviceObserverRemoteDelegate";
} // namespace ampora::xpc

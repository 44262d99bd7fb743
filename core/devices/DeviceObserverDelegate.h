#pragma once

namespace ampora::devices {

class DeviceObserver;

class DeviceObserverDelegate {
public:
    virtual ~DeviceObserverDelegate() = default;
    // Called on the observer's own serial queue, never twice at once.
    virtual void deviceObserverDidUpdateDevices(DeviceObserver& observer) = 0;
};

} // namespace ampora::devices

#pragma once
#include <memory>

namespace ampora::xpc {

class XPCListener;
class XPCConnection;

class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;
    // Offered every new client connection, on the listener's bus queue. Answer true to serve it.
    virtual bool shouldAcceptNewConnection(XPCListener& listener, std::shared_ptr<XPCConnection> connection) = 0;
};

} // namespace ampora::xpc

#pragma once
// A client of the agent's service as the central object sees it: accepted once, then registered
// until it ends. The service's connections (service::ClientConnection) are the real ones.
#include <functional>
#include <string>

namespace ampora::core {

class Client {
public:
    virtual ~Client() = default;
    // The text form used in log lines.
    virtual std::string description() const = 0;
    // Called once when the client ends (it left, or was dropped) or is interrupted.
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    virtual void setInterruptionHandler(std::function<void()> handler) = 0;
    // Starts serving the client's requests.
    virtual void resume() = 0;
};

} // namespace ampora::core

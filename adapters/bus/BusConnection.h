#pragma once
// A D-Bus connection served on its own labelled serial queue: the queue's thread is the
// connection's only user. Handlers of incoming messages, replies and signals run there, and
// every other thread reaches the connection by posting work with async(). Nothing on the
// queue ever waits for a peer. A turn of the queue handles at most kMessagesPerTurn incoming
// messages: work posted meanwhile (a report's pushes) runs before the rest, so a peer that
// floods the connection with calls holds the others up by one turn at most.
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"

#include <sdbus-c++/IConnection.h>

#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace ampora::bus {

enum class BusType { session, system };

class BusConnection : public std::enable_shared_from_this<BusConnection> {
public:
    // Opens the bus (DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS are honoured); none,
    // logged, when it cannot be reached.
    static std::shared_ptr<BusConnection> open(BusType type, std::string label);
    // The same, served on a queue that other work shares (the device observer's, for the
    // system bus): one thread for the bus and for what its messages lead to.
    static std::shared_ptr<BusConnection> open(BusType type, std::shared_ptr<dispatch::SerialQueue> queue);
    ~BusConnection();

    // Runs fn on the connection's queue. Exceptions thrown by fn are logged, never passed on.
    void async(std::function<void()> fn);
    // Begins serving the connection on its queue.
    void start();
    // Called once, on the queue, when the connection to the bus is lost (at once when it already
    // is).
    void setDisconnectedHandler(std::function<void()> handler);

    // Hands things that belong to the queue (proxies, match slots, exported objects, name
    // watches) back to it, to go in a later turn: never inside the work that runs now, which may
    // be a handler of the very object released, and always before the connection closes (a
    // released connection closes after the work already waiting on its queue). Any thread, the
    // queue's own included.
    template <typename... Things> void releaseLater(Things... things) {
        auto held = std::make_shared<std::tuple<Things...>>(std::move(things)...);
        queue_->async([held = std::move(held)] {});
    }

    // Use only on the queue (or before start()).
    sdbus::IConnection& connection() { return *connection_; }
    dispatch::SerialQueue& queue() { return *queue_; }
    const std::string& label() const { return queue_->label(); }
    std::string uniqueName() const;

    // A few milliseconds of calls at most (each takes tens of microseconds), and few enough
    // turns that a flood costs one post per turn more.
    static constexpr int kMessagesPerTurn = 64;

private:
    BusConnection(std::unique_ptr<sdbus::IConnection> connection, std::shared_ptr<dispatch::SerialQueue> queue,
                  bool ownsQueue);
    void arm();
    void armDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    void process();
    void continueLater();
    void lost(const std::string& why);

    // Declared first, destroyed last: work still waiting on the queue when it ends may hold
    // proxies and objects of this connection.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    const bool ownsQueue_; // false when the queue is shared and outlives the connection
    // Everything below is used only on queue_.
    // Waits on a duplicate of sd-bus's descriptor: sd-bus closes its own when the bus goes
    // away, and the number may be reused by another thread before we stop waiting on it.
    std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
    int watchedFd_ = -1; // sd-bus's descriptor that descriptor_ duplicates
    // sd-bus's own deadline (time-outs of pending calls): set only when the deadline moves, and
    // disarmed when there is none.
    std::unique_ptr<dispatch::Timer> deadlineTimer_;
    std::optional<std::chrono::steady_clock::time_point> armedDeadline_; // CLOCK_MONOTONIC, as sd-bus gives it
    bool waitingRead_ = false;
    bool waitingWrite_ = false;
    bool continuing_ = false; // a turn that handles the messages left over is posted
    bool disconnected_ = false;
    std::function<void()> disconnectedHandler_;
};

} // namespace ampora::bus

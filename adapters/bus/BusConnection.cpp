#include "adapters/bus/BusConnection.h"

#include "base/log/Log.h"

#include <sdbus-c++/Error.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ampora::bus {

namespace {
// libsystemd sets the hash key that all its small hash maps share without a lock, when the
// process makes its first hash map: two bus threads making their first ones at once can both
// write it, and a map hashed with the first key is then looked up with the second. Make that
// first map here, once, before any connection (and so any bus thread) exists.
void setLibsystemdHashKeyOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return;
        static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus, &slot, "/", "com.ampora.Unused", vtable, nullptr) >= 0)
            sd_bus_slot_unref(slot);
        sd_bus_unref(bus);
    });
}

std::unique_ptr<sdbus::IConnection> connect(BusType type) {
    setLibsystemdHashKeyOnce();
    try {
        return type == BusType::system ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot connect to the {} bus: {}", type == BusType::system ? "system" : "session",
                               e.getMessage());
        return nullptr;
    }
}
} // namespace

std::shared_ptr<BusConnection> BusConnection::open(BusType type, std::string label) {
    auto connection = connect(type);
    if (!connection) return nullptr;
    return std::shared_ptr<BusConnection>(
        new BusConnection(std::move(connection), std::make_shared<dispatch::SerialQueue>(std::move(label)), true));
}

std::shared_ptr<BusConnection> BusConnection::open(BusType type, std::shared_ptr<dispatch::SerialQueue> queue) {
    auto connection = connect(type);
    if (!connection) return nullptr;
    return std::shared_ptr<BusConnection>(new BusConnection(std::move(connection), std::move(queue), false));
}

BusConnection::BusConnection(std::unique_ptr<sdbus::IConnection> connection,
                             std::shared_ptr<dispatch::SerialQueue> queue, bool ownsQueue)
    : connection_(std::move(connection)), queue_(std::move(queue)), ownsQueue_(ownsQueue) {}

BusConnection::~BusConnection() {
    if (ownsQueue_ && !queue_->isCurrent()) {
        // The queue ends with the connection: what still waits on it is dropped before the
        // connection closes (connection_ is destroyed last).
        queue_->sync([this] {
            deadlineTimer_.reset();
            descriptor_.reset();
        });
        return;
    }
    // The queue goes on serving other work, or is running the work that releases this one: work
    // already waiting on it may hold proxies and objects of the connection, so the connection
    // goes after that work, not before.
    if (queue_->isCurrent()) {
        deadlineTimer_.reset();
        descriptor_.reset();
    } else {
        releaseLater(std::move(descriptor_), std::move(deadlineTimer_));
    }
    releaseLater(std::move(connection_));
}

std::string BusConnection::uniqueName() const {
    try {
        return connection_->getUniqueName();
    } catch (const sdbus::Error&) {
        return {};
    }
}

void BusConnection::setDisconnectedHandler(std::function<void()> handler) {
    async([this, handler = std::move(handler)]() mutable {
        // Lost before the handler came (the bus went away during start-up): it is told now.
        if (disconnected_) {
            if (handler) handler();
            return;
        }
        disconnectedHandler_ = std::move(handler);
    });
}

void BusConnection::start() {
    async([] {});
}

void BusConnection::async(std::function<void()> fn) {
    std::weak_ptr<BusConnection> weak = weak_from_this();
    queue_->async([weak, fn = std::move(fn)] {
        auto self = weak.lock();
        if (!self) return;
        try {
            fn();
        } catch (const sdbus::Error& e) {
            log::helperLog().error("{}: bus operation failed: {}", self->label(), e.getMessage());
        } catch (const std::exception& e) {
            log::helperLog().error("{}: bus operation failed: {}", self->label(), e.what());
        }
        // Work may have queued outgoing messages or pending calls: wait for what sd-bus wants now.
        self->process();
    });
}

void BusConnection::process() {
    if (disconnected_) return;
    try {
        for (int handled = 0; connection_->processPendingRequest();) {
            if (++handled == kMessagesPerTurn) {
                continueLater();
                return;
            }
        }
    } catch (const sdbus::Error& e) {
        lost(e.getMessage());
        return;
    } catch (const std::exception& e) {
        // A handler threw: sd-bus has already consumed that message; go on with the next.
        log::helperLog().error("{}: bus handler failed: {}", label(), e.what());
    }
    arm();
}

void BusConnection::continueLater() {
    // Behind the work already waiting: that runs first. No waiting on the descriptor meanwhile;
    // the turn posted waits again once sd-bus has nothing left to handle.
    if (continuing_) return;
    continuing_ = true;
    std::weak_ptr<BusConnection> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->continuing_ = false;
        self->process();
    });
}

void BusConnection::lost(const std::string& why) {
    if (disconnected_) return;
    disconnected_ = true;
    deadlineTimer_.reset();
    descriptor_.reset();
    log::helperLog().error("lost the connection to the {}: {}", label(), why);
    if (disconnectedHandler_) disconnectedHandler_();
}

void BusConnection::arm() {
    if (disconnected_) return;
    auto poll = connection_->getEventLoopPollData();
    if (!descriptor_ || watchedFd_ != poll.fd) {
        descriptor_.reset();
        int fd = ::fcntl(poll.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            lost(std::string("cannot watch the bus connection: ") + std::strerror(errno));
            return;
        }
        descriptor_ = std::make_unique<asio::posix::stream_descriptor>(queue_->context(), fd);
        watchedFd_ = poll.fd;
        waitingRead_ = waitingWrite_ = false;
    }
    // A wait for each direction that sd-bus asks for, armed once: waiting is the flag that tells.
    using Descriptor = asio::posix::stream_descriptor;
    auto waitFor = [this, weak = weak_from_this()](Descriptor::wait_type direction,
                                                   bool BusConnection::*waiting) {
        if (this->*waiting) return;
        this->*waiting = true;
        descriptor_->async_wait(direction, [weak, waiting](const asio::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            (*self).*waiting = false;
            if (ec != asio::error::operation_aborted) self->process();
        });
    };
    if (poll.events & POLLIN) waitFor(Descriptor::wait_read, &BusConnection::waitingRead_);
    if (poll.events & POLLOUT) waitFor(Descriptor::wait_write, &BusConnection::waitingWrite_);
    // sd-bus speaks µs since CLOCK_MONOTONIC's epoch (steady_clock's), and UINT64_MAX for none.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (poll.timeout_usec != UINT64_MAX) deadline = std::chrono::steady_clock::time_point(poll.getAbsoluteTimeout());
    armDeadline(deadline);
}

void BusConnection::armDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Most turns leave sd-bus's deadline where it was: then nothing is touched.
    if (deadline == armedDeadline_) return;
    if (!deadlineTimer_) deadlineTimer_ = std::make_unique<dispatch::Timer>(queue_->context());
    armedDeadline_ = deadline;
    if (!deadline) {
        deadlineTimer_->cancel();
        return;
    }
    // An absolute time; one already past (the epoch is "now") expires at once.
    std::weak_ptr<BusConnection> weak = weak_from_this();
    if (!deadlineTimer_->schedule(*deadline, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->armedDeadline_.reset(); // expired, so no longer armed
            self->process();
        }))
        lost(std::string("cannot set the bus connection's timer: ") + std::strerror(errno));
}

} // namespace ampora::bus

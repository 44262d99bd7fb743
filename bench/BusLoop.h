#pragma once
// One thread serving many sd-bus connections through epoll, plus the benchmark's stdin (a
// line-based command channel from the driver). Each connection is processed only when its
// socket is ready, so a wake-up costs the same with 1 or 500 connections.
#include "adapters/service/RemoteProtocol.h"

#include <sdbus-c++/sdbus-c++.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace fanout {

// The agent's contract, from the code generated from its interface XML: the device struct
// (ssqbyuss), the object paths and the interface names.
using Device = ampora::service::DeviceStruct;
using ampora::service::kDelegateInterface;
using ampora::service::kDelegatePath;
inline constexpr const char* kBaselinePath = "/com/ampora/bench/Baseline";
inline constexpr const char* kBaselineInterface = "com.ampora.bench.Baseline";
inline constexpr const char* kBaselineMember = "DevicesChanged";

inline int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class BusLoop {
public:
    // crossTalk: handlers of one connection send on another, so after any processing every
    // connection's interest in writability is brought up to date (for a few connections only).
    explicit BusLoop(bool crossTalk = false) : crossTalk_(crossTalk), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
        watch(STDIN_FILENO, kStdin, EPOLLIN);
    }
    ~BusLoop() { ::close(epoll_); }
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    void add(sdbus::IConnection& connection) {
        auto index = static_cast<uint32_t>(entries_.size());
        entries_.push_back({&connection, connection.getEventLoopPollData().fd, 0});
        update(index);
    }

    // Runs until onLine returns false or stdin closes. onLine gets each line read from stdin.
    void run(const std::function<bool(const std::string&)>& onLine) {
        for (uint32_t i = 0; i < entries_.size(); ++i) process(i); // what came in during set-up
        std::string pending;
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(epoll_, events, 64, timeoutMs());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("epoll_wait failed");
            }
            if (n == 0) { // a deadline: let sd-bus handle it
                for (uint32_t i = 0; i < entries_.size(); ++i) process(i);
                continue;
            }
            for (int k = 0; k < n; ++k) {
                if (events[k].data.u32 != kStdin) {
                    process(events[k].data.u32);
                    continue;
                }
                char buf[4096];
                ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
                if (got <= 0) return;
                pending.append(buf, static_cast<size_t>(got));
                for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                    std::string line = pending.substr(0, eol);
                    pending.erase(0, eol + 1);
                    if (!onLine(line)) return;
                }
            }
        }
    }

private:
    static constexpr uint32_t kStdin = UINT32_MAX;
    struct Entry {
        sdbus::IConnection* connection;
        int fd;
        uint32_t events;
    };

    // The wait up to sd-bus's next deadline (a call's time-out), asked of each connection; none
    // when there is none, so that a quiet loop does not wake, or its CPU would count in the
    // baseline's rounds. With many connections (the clients, which make no calls) a second.
    int timeoutMs() const {
        if (!crossTalk_) return 1000;
        std::optional<std::chrono::microseconds> least;
        for (const auto& e : entries_)
            if (auto t = e.connection->getEventLoopPollData().getRelativeTimeout(); t && (!least || *t < *least))
                least = t;
        if (!least) return -1;
        return static_cast<int>((least->count() + 999) / 1000);
    }

    void watch(int fd, uint32_t tag, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = tag;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll_ctl failed");
    }

    void process(uint32_t index) {
        while (entries_[index].connection->processPendingRequest()) {
        }
        if (!crossTalk_) return update(index);
        for (uint32_t i = 0; i < entries_.size(); ++i) update(i);
    }

    // Asks for writability only while sd-bus has output waiting.
    void update(uint32_t index) {
        Entry& e = entries_[index];
        auto poll = e.connection->getEventLoopPollData();
        uint32_t wanted = EPOLLIN | ((poll.events & POLLOUT) ? EPOLLOUT : 0u);
        if (wanted == e.events) return;
        epoll_event ev{};
        ev.events = wanted;
        ev.data.u32 = index;
        if (epoll_ctl(epoll_, e.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.fd, &ev) != 0)
            throw std::runtime_error("epoll_ctl failed");
        e.events = wanted;
    }

    bool crossTalk_;
    int epoll_;
    std::vector<Entry> entries_;
};

} // namespace fanout

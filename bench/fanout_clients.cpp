// N clients of the agent in one process, each on its own session-bus connection (its own
// unique name): each exports the push delegate, listens for the baseline signal, and asks the
// agent for its devices once, which makes it a client of the agent.
//
//     fanout_clients N AGENT_NAME TRACKED_IDENTIFIER [REACHED]
//
// Every push and every baseline signal is stamped with CLOCK_MONOTONIC on arrival. A round is
// keyed by the battery level of the tracked device in the payload; once all N connections have
// had the baseline's message of a round, or REACHED of them (default N: the agent keeps a bounded
// registry of clients) its push, one line goes to stdout:
//
//     push <level> <first ns> <last ns>
//     baseline <level> <first ns> <last ns>
//
// A DidUpdateDevices call that does not come from the agent (the baseline that calls each
// client instead of signalling) counts as the baseline's.
//
// Before that: one "device\t<8 fields>" line per device of the first answer, one
// "client <unique name>" line per connection, then "ready N". stdin: "quit" (or end of file)
// ends the program after a "totals <pushes> <baseline messages>" line.
#include "BusLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

using namespace fanout;

namespace {

enum Path { kPush = 0, kBaseline = 1 };

struct Round {
    int count[2] = {0, 0};
    int64_t first[2] = {INT64_MAX, INT64_MAX};
    int64_t last[2] = {0, 0};
    std::vector<uint8_t> seen; // per connection: bit 0 push, bit 1 baseline
};

class Clients {
public:
    Clients(size_t n, size_t reached, std::string tracked) : n_(n), reached_(reached), tracked_(std::move(tracked)) {}

    void arrived(size_t connection, Path path, const std::vector<Device>& devices) {
        const int64_t now = monotonicNanos();
        ++totals_[path];
        int key = -1;
        for (auto& d : devices)
            if (d.get<0>() == tracked_) key = d.get<2>();
        Round& r = rounds_[key];
        if (r.seen.empty()) r.seen.assign(n_, 0);
        const uint8_t bit = uint8_t(1u << path);
        if (r.seen[connection] & bit) return; // a second report with the same level: not this round's
        r.seen[connection] |= bit;
        ++r.count[path];
        r.first[path] = std::min(r.first[path], now);
        r.last[path] = std::max(r.last[path], now);
        if (size_t(r.count[path]) == (path == kPush ? reached_ : n_)) {
            std::printf("%s %d %lld %lld\n", path == kPush ? "push" : "baseline", key, (long long)r.first[path],
                        (long long)r.last[path]);
            std::fflush(stdout);
            // Done on this road: the level may come back in a later round.
            r.count[path] = 0;
            r.first[path] = INT64_MAX;
            r.last[path] = 0;
            for (auto& seen : r.seen) seen &= uint8_t(~bit);
            if (r.count[kPush] == 0 && r.count[kBaseline] == 0) rounds_.erase(key);
        }
    }

    void printTotals() const {
        std::printf("totals %llu %llu\n", (unsigned long long)totals_[kPush], (unsigned long long)totals_[kBaseline]);
        std::fflush(stdout);
    }

private:
    size_t n_;
    size_t reached_;
    std::string tracked_;
    std::map<int, Round> rounds_;
    uint64_t totals_[2] = {0, 0};
};

// The push delegate, as generated from the interface XML; the sender of each call tells the
// agent's pushes from the baseline's calls.
class Delegate final : public sdbus::AdaptorInterfaces<ampora::service::DelegateAdaptor> {
public:
    using Handler = std::function<void(const std::string& sender, const std::vector<Device>& devices)>;
    Delegate(sdbus::IConnection& connection, Handler handler)
        : AdaptorInterfaces(connection, kDelegatePath), handler_(std::move(handler)) {
        registerAdaptor();
    }
    ~Delegate() { unregisterAdaptor(); }

private:
    void DidUpdateDevices(const std::vector<Device>& devices) override {
        handler_(getObject().getCurrentlyProcessedMessage()->getSender(), devices);
    }
    Handler handler_;
};

struct Client {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<Delegate> delegate;
    sdbus::Slot baseline;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s N AGENT_NAME TRACKED_IDENTIFIER [REACHED]\n", argv[0]);
        return 2;
    }
    const size_t n = std::strtoul(argv[1], nullptr, 10);
    const size_t reached = argc == 5 ? std::min<size_t>(n, std::strtoul(argv[4], nullptr, 10)) : n;
    const std::string agent = argv[2];
    Clients clients(n, reached, argv[3]);
    std::vector<Client> all(n);
    std::string agentName;
    BusLoop loop;
    const std::string baselineRule = std::string("type='signal',path='") + kBaselinePath + "',interface='" +
                                     kBaselineInterface + "',member='" + kBaselineMember + "'";
    try {
        for (size_t i = 0; i < n; ++i) {
            Client& c = all[i];
            c.connection = sdbus::createSessionBusConnection();
            // A slow agent answers its many first requests late.
            c.connection->setMethodCallTimeout(std::chrono::seconds(30));
            c.delegate = std::make_unique<Delegate>(
                *c.connection, [&clients, &agentName, i](const std::string& sender, const std::vector<Device>& devices) {
                    clients.arrived(i, sender == agentName ? kPush : kBaseline, devices);
                });
            c.baseline = c.connection->addMatch(baselineRule, [&clients, i](sdbus::Message& message) {
                std::vector<Device> devices;
                message >> devices;
                clients.arrived(i, kBaseline, devices);
            });
            loop.add(*c.connection);
        }
        // The agent's unique name tells its pushes from the baseline's calls.
        auto driver = sdbus::createProxy(*all[0].connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        driver->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(agent).storeResultsTo(
            agentName);
        // Each connection's first message to the agent makes it a client.
        for (size_t i = 0; i < n; ++i) {
            ampora::service::ObserverClient proxy(*all[i].connection, agent);
            auto devices = std::get<1>(proxy.Devices());
            if (i == 0) {
                for (auto& d : devices)
                    std::printf("device\t%s\t%s\t%u\t%d\t%u\t%u\t%s\t%s\n", d.get<0>().c_str(), d.get<1>().c_str(),
                                unsigned(d.get<2>()), d.get<3>() ? 1 : 0, unsigned(d.get<4>()), unsigned(d.get<5>()),
                                d.get<6>().c_str(), d.get<7>().c_str());
            }
        }
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "fanout_clients: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
    for (auto& c : all) std::printf("client %s\n", c.connection->getUniqueName().c_str());
    std::printf("ready %zu\n", n);
    std::fflush(stdout);

    loop.run([](const std::string& line) { return line != "quit"; });
    clients.printTotals();
    return 0;
}

#pragma once
// How often a signal dropped for its sender is logged.
//
// Another account can send the agent signals as fast as the bus passes them on, and a line for
// each would fill the user's journal: journald's per-unit rate limit would then drop the agent's
// other lines too. So a sender's first drop is logged at once and opens a minute; the drops within
// it are only counted, and the count goes out with the sender's first drop after the minute, which
// opens the next one. At most one line per sender and minute, and no timer: a count still pending
// when its sender goes quiet is logged when the sender's place in the table is taken, or never.
//
// The table keeps at most maxSenders senders. A new sender when it is full takes the place of one
// whose minute is over (whose pending count is logged then); when every sender's minute is still
// running, the newcomers share one place, with one line a minute between them.
//
// Safe to use from any thread (the agent's two bus queues share one): the table is guarded by
// mutex_ and owned by the object.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ampora::bus {

class DroppedSignals {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxSenders = 256;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);

    explicit DroppedSignals(std::function<Clock::time_point()> now = Clock::now, size_t maxSenders = kMaxSenders,
                            Clock::duration window = kWindow);

    // One signal from sender on bus was dropped; line says which. Returns the lines to log now
    // (none while the sender's minute runs), each ending in the count of the sender's drops that
    // had no line of their own, when there were any.
    std::vector<std::string> dropped(const void* bus, const std::string& sender,
                                     const std::function<std::string()>& line);

    // The agent's one table.
    static DroppedSignals& shared();

private:
    struct Sender {
        Clock::time_point opened; // when its minute began
        size_t unlogged = 0;      // drops since its last line
    };
    using Key = std::pair<const void*, std::string>; // an empty name: the newcomers past the bound

    void makeRoom(Clock::time_point now, std::vector<std::string>& lines);

    const std::function<Clock::time_point()> now_;
    const size_t maxSenders_;
    const Clock::duration window_;
    std::mutex mutex_;
    std::map<Key, Sender> senders_; // under mutex_
};

} // namespace ampora::bus

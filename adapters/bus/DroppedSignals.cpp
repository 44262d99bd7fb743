/*
 * Turns each dropped signal into log lines that are due now, or into a count kept for later.
 * dropped() finds the sender's entry under mutex_, lets makeRoom() clear ended windows when a new
 * sender meets a full table, and hands the lines back for its caller to log once the lock is
 * released.
 */
#include "adapters/bus/DroppedSignals.h"

#include <fmt/format.h>

namespace ampora::bus {
namespace {

// Who a count is about: a sender, or the newcomers that shared one place past the bound.
std::string who(const std::string& sender) { return sender.empty() ? "senders past the table's bound" : sender; }

std::string withCount(std::string line, size_t unlogged, const std::string& sender) {
    if (unlogged == 0) return line;
    return fmt::format("{}; {} more from {} dropped since the last line about it", line, unlogged, who(sender));
}

} // namespace

DroppedSignals::DroppedSignals(std::function<Clock::time_point()> now, size_t maxSenders, Clock::duration window)
    : now_(std::move(now)), maxSenders_(maxSenders), window_(window) {}

DroppedSignals& DroppedSignals::shared() {
    static DroppedSignals table;
    return table;
}

std::vector<std::string> DroppedSignals::dropped(const void* bus, const std::string& sender,
                                                 const std::function<std::string()>& line) {
    // Read before the lock, so another thread may have opened the entry slightly later: the
    // difference below is then negative and still counts as within the window.
    const auto now = now_();
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    Key key{bus, sender};
    auto found = senders_.find(key);
    if (found == senders_.end()) {
        if (senders_.size() >= maxSenders_) makeRoom(now, lines);
        // Still full: an empty name makes this bus's newcomers share one entry, kept beyond the
        // bound. With maxSenders_ 2 and A and B still running, C opens that entry and D is counted
        // in it.
        if (senders_.size() >= maxSenders_) key.second.clear();
        found = senders_.find(key);
    }
    if (found == senders_.end()) {
        senders_.emplace(key, Sender{now, 0});
        // line() runs only when its text is due, and under mutex_, so it must not call back into
        // this table.
        lines.push_back(line());
    } else if (now - found->second.opened < window_) {
        ++found->second.unlogged;
    } else {
        lines.push_back(withCount(line(), found->second.unlogged, key.second));
        found->second = Sender{now, 0};
    }
    return lines;
}

// Under mutex_. Senders whose minute is over leave, with a line for what they have pending.
void DroppedSignals::makeRoom(Clock::time_point now, std::vector<std::string>& lines) {
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (now - it->second.opened < window_) {
            ++it;
            continue;
        }
        if (it->second.unlogged)
            lines.push_back(fmt::format("{} more signals from {} dropped since the last line about it",
                                        it->second.unlogged, who(it->first.second)));
        it = senders_.erase(it);
    }
}

} // namespace ampora::bus

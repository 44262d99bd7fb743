#pragma once
// The helper's one log channel. Lines go to the journal when stderr is connected to it
// (systemd sets JOURNAL_STREAM), otherwise one line per message on stderr:
//   <ISO-8601 time> <level> <message>
// Safe to use from any thread.
//
// A line's arguments are formatted by one function for every call site (the arguments travel
// type-erased), so a log call costs its caller a few instructions, not a copy of the formatter.
#include <fmt/core.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ampora::log {

enum class Level { debug, info, error };

class LinesAfter;

class Channel {
public:
    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::debug, f, fmt::make_format_args(args...));
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::info, f, fmt::make_format_args(args...));
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::error, f, fmt::make_format_args(args...));
    }

    // Lines below lowest are dropped; none at all with nullopt.
    void setLowestLevel(std::optional<Level> lowest);
    // Waits until every line logged so far is in the sinks' hands (before an exec).
    void flush();

private:
    friend Channel& helperLog();
    Channel() = default;
    void write(Level level, fmt::string_view format, fmt::format_args args);
};

// From its making until write(), the lines that this thread logs are kept, each with its time,
// and then written in their order, in one write where the sink allows: for work whose log lines
// need not go out before its result does. One made while another is open on the thread adds to
// that one (its write() leaves the lines to the outer one). Ending without write() writes them.
class LinesAfter {
public:
    LinesAfter();
    ~LinesAfter();
    void write();
    LinesAfter(const LinesAfter&) = delete;
    LinesAfter& operator=(const LinesAfter&) = delete;

private:
    friend class Channel;
    struct Line {
        std::chrono::system_clock::time_point time;
        Level level;
        std::string message;
    };
    bool open_ = false; // false when it only adds to an outer one
    std::vector<Line> lines_;
};

// The helperLog channel.
Channel& helperLog();

} // namespace ampora::log

#pragma once
// The helper's one log channel. Lines go to the journal when stderr is connected to it
// (systemd sets JOURNAL_STREAM), otherwise one line per message on stderr:
//   <ISO-8601 time> <level> <message>
// Safe to use from any thread.
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ampora::log {

enum class Level { debug, info, error };

class LinesAfter;

class Channel {
public:
    explicit Channel(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::info, f, std::forward<Args>(args)...);
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::err, f, std::forward<Args>(args)...);
    }

    spdlog::logger& logger() { return *logger_; }

private:
    template <typename... Args>
    void emit(spdlog::level::level_enum level, fmt::format_string<Args...> f, Args&&... args) {
        if (holdsLines()) {
            hold(level, fmt::format(f, std::forward<Args>(args)...));
            return;
        }
        logger_->log(level, f, std::forward<Args>(args)...);
    }
    static bool holdsLines();
    static void hold(spdlog::level::level_enum level, std::string message);

    std::shared_ptr<spdlog::logger> logger_;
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
        spdlog::log_clock::time_point time;
        spdlog::level::level_enum level;
        std::string message;
    };
    bool open_ = false; // false when it only adds to an outer one
    std::vector<Line> lines_;
};

// The helperLog channel.
Channel& helperLog();

// Sinks that see every line the channel writes, beside its own output (the tests' log capture
// is one). Attaching and detaching is safe while other threads log.
void attachSink(std::shared_ptr<spdlog::sinks::sink> sink);
void detachSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

} // namespace ampora::log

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

class Channel {
public:
    explicit Channel(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        logger_->debug(f, std::forward<Args>(args)...);
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        logger_->info(f, std::forward<Args>(args)...);
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        logger_->error(f, std::forward<Args>(args)...);
    }

    spdlog::logger& logger() { return *logger_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// The helperLog channel.
Channel& helperLog();

// A record kept by a CaptureSink.
struct Record {
    Level level;
    std::string message;
};

// Collects every line logged while it is installed; for tests.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    size_t count(const std::string& message) const;
    bool contains(const std::string& message) const { return count(message) > 0; }
    void clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace ampora::log

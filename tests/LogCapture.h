/*
 * Attaches an in-memory sink to the log channel on construction and detaches it on destruction.
 * The sink stores the level and text of each message under its mutex, and the accessors work on
 * copies taken under the same mutex, so a test may read while other threads log.
 */
#pragma once
// For tests: collects every line the helper's log channel writes while it lives.
#include "base/log/LogSinks.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ampora::test {

struct LogRecord {
    log::Level level;
    std::string message;
};

class LogCapture {
public:
    LogCapture() { log::attachSink(sink_); }
    ~LogCapture() { log::detachSink(sink_); }
    // A copy would share sink_, and the first of the two to be destroyed would detach it for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.message);
        return out;
    }
    size_t count(const std::string& message) const {
        auto rs = records();
        return static_cast<size_t>(
            std::count_if(rs.begin(), rs.end(), [&](const LogRecord& r) { return r.message == message; }));
    }
    bool contains(const std::string& message) const { return count(message) > 0; }
    void clear() { sink_->clear(); }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        // Returns a copy because a reference would be read after the lock is gone.
        std::vector<LogRecord> records() {
            std::lock_guard lock(mutex_);
            return records_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            records_.clear();
        }

    protected:
        // Under mutex_.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The payload is a view that is valid only during this call, so its text is copied; it
            // is the bare message, without a formatted time or level.
            records_.push_back({level(msg.level), std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}

    private:
        // Folds trace into debug, and everything above info, warnings included, into error.
        static log::Level level(spdlog::level::level_enum l) {
            switch (l) {
            case spdlog::level::trace:
            case spdlog::level::debug: return log::Level::debug;
            case spdlog::level::info: return log::Level::info;
            default: return log::Level::error;
            }
        }
        std::vector<LogRecord> records_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

} // namespace ampora::test

/*
 * Builds one spdlog logger on first use, writing to the journal or to stderr, and shares it
 * through helperLog(). A CaptureSink adds a recording sink to that same logger for as long as it
 * lives, and its queries work on copies of the records.
 */
#include "platform/log/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace ampora::log {
namespace {

// JOURNAL_STREAM is "<dev>:<inode>" of the stream systemd connected to stderr; only trust it
// when stderr still is that stream.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(2, &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

std::shared_ptr<spdlog::logger> makeLogger() {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (stderrIsJournal()) {
        // The journal keeps its own time stamp; the level becomes the priority (7, 6, 3).
        sink = std::make_shared<spdlog::sinks::systemd_sink_mt>("", false);
        sink->set_pattern("%v");
    } else {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %v");
    }
    auto logger = std::make_shared<spdlog::logger>("helperLog", sink);
    // spdlog starts at info, which would drop the debug lines.
    logger->set_level(spdlog::level::debug);
    // Flushing from the lowest level in use writes out each line at once, which matters because
    // the channel is never destroyed and so gets no final flush.
    logger->flush_on(spdlog::level::debug);
    return logger;
}

Level toLevel(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    // Warnings and critical messages count as errors too.
    default: return Level::error;
    }
}

} // namespace

Channel& helperLog() {
    // Never destroyed: threads that outlive main's statics (bus queues, the device observer)
    // may still log while the process ends.
    static Channel* channel = new Channel(makeLogger());
    return *channel;
}

struct CaptureSink::Impl : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;

    // base_sink calls this with mutex_ held, so it must not lock again; snapshot() and reset() are
    // called from outside and take the lock themselves. The payload only views the logger's
    // buffer, hence the copy.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({toLevel(msg.level), std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
    // spdlog does not guard the list of sinks, so a capture must be installed and removed while no
    // other thread is logging.
    helperLog().logger().sinks().push_back(impl_);
}

CaptureSink::~CaptureSink() {
    auto& sinks = helperLog().logger().sinks();
    // Compares pointers, so other captures installed at the same time stay in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_), sinks.end());
}

std::vector<Record> CaptureSink::records() const { return impl_->snapshot(); }

std::vector<std::string> CaptureSink::messages() const {
    std::vector<std::string> out;
    for (auto& r : impl_->snapshot()) out.push_back(r.message);
    return out;
}

size_t CaptureSink::count(const std::string& message) const {
    auto rs = impl_->snapshot();
    return static_cast<size_t>(
        std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.message == message; }));
}

void CaptureSink::clear() { impl_->reset(); }

} // namespace ampora::log

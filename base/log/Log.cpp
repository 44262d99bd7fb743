#include "base/log/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace ampora::log {

struct CaptureSink::Impl {
    std::mutex mutex;
    std::vector<Record> records;
};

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

Level toLevel(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    default: return Level::error;
    }
}

// Hands every line to the captures installed at the moment. It is one of the logger's sinks
// from the start, so that a capture comes and goes without touching the logger's list of
// sinks, which every logging thread reads without a lock.
class CaptureHub final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void add(std::shared_ptr<CaptureSink::Impl> capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(std::move(capture));
    }
    void remove(const std::shared_ptr<CaptureSink::Impl>& capture) {
        std::lock_guard lock(mutex_);
        captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
    }

protected:
    // Under mutex_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (captures_.empty()) return;
        Record record{toLevel(msg.level), std::string(msg.payload.begin(), msg.payload.end())};
        for (auto& capture : captures_) {
            std::lock_guard lock(capture->mutex);
            capture->records.push_back(record);
        }
    }
    void flush_() override {}

private:
    std::vector<std::shared_ptr<CaptureSink::Impl>> captures_;
};

// Never destroyed, like the channel.
const std::shared_ptr<CaptureHub>& captureHub() {
    static auto* hub = new std::shared_ptr<CaptureHub>(std::make_shared<CaptureHub>());
    return *hub;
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
    auto logger = std::make_shared<spdlog::logger>("helperLog", spdlog::sinks_init_list{sink, captureHub()});
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    return logger;
}

} // namespace

namespace {
thread_local LinesAfter* openLinesOnThread = nullptr;
} // namespace

bool Channel::holdsLines() { return openLinesOnThread != nullptr; }

void Channel::hold(spdlog::level::level_enum level, std::string message) {
    openLinesOnThread->lines_.push_back({spdlog::log_clock::now(), level, std::move(message)});
}

LinesAfter::LinesAfter() {
    if (openLinesOnThread) return;
    openLinesOnThread = this;
    open_ = true;
}

LinesAfter::~LinesAfter() {
    if (!open_) return;
    openLinesOnThread = nullptr;
    auto& logger = helperLog().logger();
    for (auto& line : lines_) logger.log(line.time, spdlog::source_loc{}, line.level, line.message);
}

Channel& helperLog() {
    // Never destroyed: threads that outlive main's statics (bus queues, the device observer)
    // may still log while the process ends.
    static Channel* channel = new Channel(makeLogger());
    return *channel;
}

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
    helperLog(); // the hub is part of the channel's logger
    captureHub()->add(impl_);
}

CaptureSink::~CaptureSink() { captureHub()->remove(impl_); }

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<std::string> CaptureSink::messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
}

size_t CaptureSink::count(const std::string& message) const {
    auto rs = records();
    return static_cast<size_t>(
        std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.message == message; }));
}

void CaptureSink::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

} // namespace ampora::log

#include "base/log/Log.h"
#include "base/log/LogSinks.h"
#include "base/io/FileWrite.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/systemd_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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

// Lines on a descriptor (stderr), each written whole with one write(2) as it comes, and the
// held lines of a LinesAfter in one write together. Nothing is buffered in the process: a line
// that has been logged is in the descriptor.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}

    void logAll(const std::vector<spdlog::details::log_msg>& lines) {
        std::lock_guard lock(mutex_);
        spdlog::memory_buf_t text;
        for (auto& line : lines)
            if (should_log(line.level)) formatter_->format(line, text);
        writeAll(text);
    }

protected:
    // Under mutex_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        writeAll(text);
    }
    void flush_() override {}

private:
    // A line that cannot be written (stderr closed) is lost.
    void writeAll(const spdlog::memory_buf_t& text) { io::writeAll(fd_, std::string_view(text.data(), text.size())); }
    const int fd_;
};

// The attached sinks. It is one of the logger's sinks from the start, so that a sink comes and
// goes without touching the logger's list of sinks, which every logging thread reads without a
// lock. Never destroyed, like the channel.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& attachedSinks() {
    static auto* sinks = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(std::make_shared<spdlog::sinks::dist_sink_mt>());
    return *sinks;
}

std::shared_ptr<spdlog::logger> makeLogger() {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (stderrIsJournal()) {
        // The journal keeps its own time stamp; the level becomes the priority (7, 6, 3).
        sink = std::make_shared<spdlog::sinks::systemd_sink_mt>("", false);
        sink->set_pattern("%v");
    } else {
        sink = std::make_shared<DescriptorSink>(STDERR_FILENO);
        sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %v");
    }
    auto logger = std::make_shared<spdlog::logger>("helperLog", spdlog::sinks_init_list{sink, attachedSinks()});
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    return logger;
}

spdlog::level::level_enum levelOf(Level level) {
    switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::error: break;
    }
    return spdlog::level::err;
}

// The channel's logger: made with the channel, never destroyed (threads that outlive main's
// statics, the bus queues and the device observer, may still log while the process ends).
spdlog::logger& logger() {
    static auto* made = new std::shared_ptr<spdlog::logger>(makeLogger());
    return **made;
}

thread_local LinesAfter* openLinesOnThread = nullptr;

} // namespace

void Channel::write(Level level, fmt::string_view format, fmt::format_args args) {
    auto& out = logger();
    const auto spdLevel = levelOf(level);
    if (!openLinesOnThread && !out.should_log(spdLevel)) return;
    // fmt's own compiled formatter: no copy of it in this program.
    std::string text;
    try {
        text = fmt::vformat(format, args);
    } catch (const std::exception& e) {
        // A line that cannot be formatted still says where it came from.
        text = "cannot format log line \"" + std::string(format.data(), format.size()) + "\": " + e.what();
    }
    if (openLinesOnThread) {
        openLinesOnThread->lines_.push_back({spdlog::log_clock::now(), level, std::move(text)});
        return;
    }
    out.log(spdLevel, spdlog::string_view_t(text));
}

void Channel::setLowestLevel(std::optional<Level> lowest) {
    logger().set_level(lowest ? levelOf(*lowest) : spdlog::level::off);
}

void Channel::flush() { logger().flush(); }

LinesAfter::LinesAfter() {
    if (openLinesOnThread) return;
    openLinesOnThread = this;
    open_ = true;
}

LinesAfter::~LinesAfter() { write(); }

void LinesAfter::write() {
    if (!open_) return;
    open_ = false;
    openLinesOnThread = nullptr;
    if (lines_.empty()) return;
    auto& out = logger();
    std::vector<spdlog::details::log_msg> messages;
    messages.reserve(lines_.size());
    for (auto& line : lines_)
        if (out.should_log(levelOf(line.level)))
            messages.emplace_back(line.time, spdlog::source_loc{}, out.name(), levelOf(line.level), line.message);
    // The logger's sinks are fixed once it is made (see attachedSinks): read without a lock.
    for (auto& sink : out.sinks()) {
        if (auto* descriptor = dynamic_cast<DescriptorSink*>(sink.get())) {
            descriptor->logAll(messages);
            continue;
        }
        for (auto& message : messages)
            if (sink->should_log(message.level)) sink->log(message);
        sink->flush();
    }
    lines_.clear();
}

Channel& helperLog() {
    static Channel channel; // holds no state: the logger is never destroyed
    return channel;
}

void attachSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    logger(); // the attached sinks are part of the channel's logger
    attachedSinks()->add_sink(std::move(sink));
}

void detachSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { attachedSinks()->remove_sink(sink); }

} // namespace ampora::log

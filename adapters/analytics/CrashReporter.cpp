// Fatal-signal handler. Everything the handler needs is prepared at installation; the handler
// itself uses only async-signal-safe calls (open, write, close, clock_gettime, getpid,
// sigaction, raise, nanosleep) and backtrace(), whose library is loaded beforehand.
#include "adapters/analytics/AnalyticsClient.h"
#include "base/dispatch/SignalStack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::analytics {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct CrashState {
    char directory[PATH_MAX] = {};
    char version[64] = {};
    std::atomic<bool> handling{false};
};
CrashState crashState;

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void writeText(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Decimal digits of value into buffer (at least 24 bytes); returns buffer.
char* formatNumber(long long value, char* buffer) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 22);
    int i = 0;
    if (negative) buffer[i++] = '-';
    while (n) buffer[i++] = digits[--n];
    buffer[i] = '\0';
    return buffer;
}

void append(char* buffer, size_t size, const char* text) {
    size_t used = std::strlen(buffer);
    size_t room = size - used - 1;
    size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(buffer + used, text, n);
    buffer[used + n] = '\0';
}

void writeReport(int signal) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char number[24];
    char path[PATH_MAX + 64] = {};
    append(path, sizeof path, crashState.directory);
    append(path, sizeof path, "/");
    append(path, sizeof path, formatNumber(now.tv_sec, number));
    append(path, sizeof path, "-");
    append(path, sizeof path, formatNumber(getpid(), number));
    append(path, sizeof path, ".crash");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeText(fd, "crash report\nsignal: ");
    writeText(fd, formatNumber(signal, number));
    writeText(fd, " (");
    writeText(fd, signalName(signal));
    writeText(fd, ")\ntime: ");
    writeText(fd, formatNumber(now.tv_sec, number));
    writeText(fd, "\nversion: ");
    writeText(fd, crashState.version);
    writeText(fd, "\npid: ");
    writeText(fd, formatNumber(getpid(), number));
    writeText(fd, "\nbacktrace:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int signal, siginfo_t*, void*) {
    if (!crashState.handling.exchange(true)) {
        writeReport(signal);
    } else {
        // Another thread is writing its report and will end the process; give it time.
        timespec wait{5, 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Delivered with the default action once this handler returns: the process dies of the
    // original signal, so its exit status and core dump are what they would have been.
    raise(signal);
}

} // namespace

bool installCrashHandlers(const std::filesystem::path& crashDirectory, const std::string& appVersion) {
    std::error_code ec;
    std::filesystem::create_directories(crashDirectory, ec);
    if (ec || ::chmod(crashDirectory.c_str(), 0700) != 0) return false;
    auto directory = crashDirectory.string();
    if (directory.size() >= sizeof crashState.directory) return false;
    std::memset(crashState.directory, 0, sizeof crashState.directory);
    std::memcpy(crashState.directory, directory.data(), directory.size());
    std::memset(crashState.version, 0, sizeof crashState.version);
    std::memcpy(crashState.version, appVersion.data(), std::min(appVersion.size(), sizeof crashState.version - 1));

    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* frames[2];
    backtrace(frames, 2);

    // An alternate stack, so that a stack overflow on this thread can still be reported (each
    // thread the agent starts gives itself one).
    dispatch::giveThreadSignalStack();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    bool ok = true;
    for (int signal : kFatalSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

} // namespace ampora::analytics

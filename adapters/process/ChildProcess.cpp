#include "adapters/process/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ampora::process {

namespace {

// A descriptor closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A close-on-exec copy of fd numbered above 3, so that the child's dup2 onto 0 to 3 always makes
// a fresh, inheritable descriptor, whatever numbers this process had free.
Descriptor highCopy(int fd) { return Descriptor(fcntl(fd, F_DUPFD_CLOEXEC, 4)); }

struct Pipe {
    Descriptor read, write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        Descriptor low[2] = {Descriptor(fds[0]), Descriptor(fds[1])};
        read = highCopy(fds[0]);
        write = highCopy(fds[1]);
        return read.get() >= 0 && write.get() >= 0;
    }
};

// The spawn attributes every child gets: no blocked signals, every disposition back to default.
class SpawnSetup {
public:
    explicit SpawnSetup(short extraFlags = 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Closes in the child every descriptor above last, after the ones set up before: a file this
    // process (or a library in it) opened without O_CLOEXEC must not reach a program it starts.
    void closeAbove(int last) { posix_spawn_file_actions_addclosefrom_np(&actions, last + 1); }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A write that cannot end this process with SIGPIPE when the child has gone: the signal is
// blocked in this thread for the call and a pending one taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t n = ::write(fd, data, size);
    int error = errno;
    if (n < 0 && error == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// Reads what is there from fd into sink, keeping at most limit bytes; false at end of file.
bool drain(int fd, std::string& sink, size_t limit, bool& overflowed) {
    char buffer[16384];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    size_t room = limit - std::min(limit, sink.size());
    if (static_cast<size_t>(n) > room) overflowed = true;
    sink.append(buffer, std::min(room, static_cast<size_t>(n)));
    return true;
}

// A started child and this process's ends of its standard streams.
struct Spawned {
    pid_t pid = -1;
    Descriptor input;  // its standard input, when it is given any; non-blocking
    Descriptor output; // its standard output
    Descriptor errors; // its standard error

    void closeStreams() {
        input.reset();
        output.reset();
        errors.reset();
    }
};

// Starts the program on fresh pipes (and descriptor 3 when given), keeping this process's ends
// in child. Why it could not be started, or nothing.
std::optional<std::string> spawn(const ChildProcess::Options& options, Spawned& child) {
    const auto& args = options.argv;
    if (args.empty() || args[0].empty() || args[0][0] != '/') return "the program is not named by an absolute path";
    Pipe in, out, err;
    if ((!options.input.empty() && !in.open()) || !out.open() || !err.open()) return std::strerror(errno);
    Descriptor three;
    if (options.descriptor3 >= 0) {
        three = highCopy(options.descriptor3);
        if (three.get() < 0) return std::strerror(errno);
    }
    SpawnSetup setup;
    if (options.input.empty())
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
    if (three.get() >= 0) posix_spawn_file_actions_adddup2(&setup.actions, three.get(), 3);
    setup.closeAbove(three.get() >= 0 ? 3 : 2);

    auto argv = pointers(args);
    auto envp = pointers(options.environment);
    int rc = posix_spawn(&child.pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return std::strerror(rc);
    if (in.write.get() >= 0) fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    child.input = std::move(in.write);
    child.output = std::move(out.read);
    child.errors = std::move(err.read);
    return std::nullopt;
}

// The child's time limit, counted from its construction.
class Deadline {
public:
    explicit Deadline(std::optional<std::chrono::milliseconds> limit)
        : limit_(limit), at_(std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0))) {}

    // How long poll may wait: -1 without a limit, none once the limit has passed.
    std::optional<int> pollTimeout() const {
        if (!limit_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        return static_cast<int>(std::min<int64_t>(left.count(), 24 * 3600 * 1000));
    }

private:
    std::optional<std::chrono::milliseconds> limit_;
    std::chrono::steady_clock::time_point at_;
};

// Writes to the child's standard input what it takes now; closes it once all is written or the
// child stopped reading (or has gone): the rest is not needed.
void feed(Descriptor& input, const std::string& data, size_t& written) {
    ssize_t n = writeWithoutSigpipe(input.get(), data.data() + written, data.size() - written);
    if (n > 0) written += static_cast<size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) input.reset();
}

// Feeds the child its input and collects its output until both its outputs have ended and it
// has exited, or it reaches its time limit or writes more than it may (then result says so).
void exchange(const ChildProcess::Options& options, Spawned& child, ChildProcess::Result& result) {
    // The child's end is seen through a pidfd, so that the time limit holds even when it has
    // closed its output. Without one (a kernel before 5.3) the wait for its exit is unbounded.
    // (glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.)
    Descriptor exitWatch(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
    size_t inputWritten = 0;
    bool outOpen = true, errOpen = true, exited = false, errorsOverflowed = false;
    const Deadline deadline(options.timeLimit);

    while (outOpen || errOpen || (!exited && exitWatch.get() >= 0)) {
        // Checked on every turn: a child that writes without pause never lets poll time out.
        auto timeout = deadline.pollTimeout();
        if (!timeout) {
            result.timedOut = true;
            return;
        }
        pollfd fds[4] = {{outOpen ? child.output.get() : -1, POLLIN, 0},
                         {errOpen ? child.errors.get() : -1, POLLIN, 0},
                         {exited ? -1 : exitWatch.get(), POLLIN, 0},
                         {child.input.get(), POLLOUT, 0}};
        int ready = poll(fds, 4, *timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) {
            result.timedOut = true;
            return;
        }
        if (fds[3].revents) feed(child.input, options.input, inputWritten);
        if (fds[0].revents) {
            outOpen = drain(child.output.get(), result.output, options.maxOutput, result.outputOverflowed);
            if (result.outputOverflowed) return;
        }
        if (fds[1].revents) errOpen = drain(child.errors.get(), result.errors, options.maxErrors, errorsOverflowed);
        if (fds[2].revents) exited = true;
    }
}

// Waits for the child's end and records how it ended.
void reap(pid_t pid, ChildProcess::Result& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

} // namespace

ChildProcess::Result ChildProcess::run(const Options& options) {
    Result result;
    Spawned child;
    if (auto error = spawn(options, child)) {
        result.startError = std::move(error);
        return result;
    }
    exchange(options, child, result);
    if (result.timedOut || result.outputOverflowed) kill(child.pid, SIGKILL);
    child.closeStreams();
    reap(child.pid, result);
    return result;
}

ChildProcess::Launched ChildProcess::launch(const std::vector<std::string>& args) {
    Launched launched;
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        launched.error = "the program is not named by an absolute path";
        return launched;
    }
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    setup.closeAbove(2);
    auto argv = pointers(args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0)
        launched.error = std::strerror(rc);
    else
        launched.pid = pid;
    return launched;
}

std::string ChildProcess::firstLine(const std::string& text) {
    auto line = text.substr(0, std::min<size_t>(text.find('\n'), 300));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return line;
}

} // namespace ampora::process

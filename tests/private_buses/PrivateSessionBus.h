#pragma once
// A private session bus for tests: its own dbus-daemon in a temporary directory, made the
// process's session bus (DBUS_SESSION_BUS_ADDRESS) for as long as the object lives, and mock
// services from python3-dbusmock's templates on it. The destructor kills every process it
// started and puts the environment back; if the test dies first, the kernel ends them (make the
// bus on the thread that runs the test: the children follow that thread).
#include "adapters/bus/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ampora::test {

// A connection to the process's session bus (a PrivateSessionBus while one lives), served as the
// agent serves its own, on a queue of its own.
inline std::shared_ptr<bus::BusConnection> servedSessionConnection() {
    auto connection = bus::BusConnection::open(bus::BusType::session, "session bus");
    if (connection) connection->start();
    return connection;
}

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        try {
            start();
        } catch (...) {
            cleanUp();
            throw;
        }
    }
    ~PrivateSessionBus() { cleanUp(); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

    // The test's own connection to the bus, for synchronous calls from the test thread.
    sdbus::IConnection& client() { return *client_; }

    // Starts `python3 -m dbusmock --template <name>` and waits until it owns busName.
    void startMock(const std::string& templateName, const std::string& busName) {
        auto log = dir_ / ("mock-" + std::to_string(mocks_.size()) + ".log");
        int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) throw std::runtime_error("cannot open " + log.string());
        try {
            mocks_.push_back(spawn({AMPORA_PYTHON3, "-m", "dbusmock", "--template", templateName}, logFd, logFd));
        } catch (...) {
            close(logFd);
            throw;
        }
        close(logFd);
        if (!waitForName(busName, std::chrono::seconds(15)))
            throw std::runtime_error("mock " + templateName + " did not take " + busName);
    }

    // Ends the mock started index-th (from 0).
    void stopMock(size_t index) {
        stop(mocks_.at(index));
        mocks_.at(index) = 0;
    }

    bool hasOwner(const std::string& busName) {
        bool owned = false;
        sdbus::createProxy(*client_, "org.freedesktop.DBus", "/org/freedesktop/DBus")
            ->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(busName)
            .storeResultsTo(owned);
        return owned;
    }

    // The mock's record of the calls of one method: the arguments of each call, oldest first.
    std::vector<std::vector<sdbus::Variant>> methodCalls(const std::string& busName, const std::string& path,
                                                         const std::string& method) {
        std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
        mockProxy(busName, path)
            ->callMethod("GetMethodCalls")
            .onInterface(kMockInterface)
            .withArguments(method)
            .storeResultsTo(calls);
        std::vector<std::vector<sdbus::Variant>> out;
        for (auto& call : calls) out.push_back(std::get<1>(call));
        return out;
    }

    // Makes the mock emit a signal with these arguments (signature, e.g. "us").
    void emitSignal(const std::string& busName, const std::string& path, const std::string& interface,
                    const std::string& name, const std::string& signature, const std::vector<sdbus::Variant>& args) {
        mockProxy(busName, path)
            ->callMethod("EmitSignal")
            .onInterface(kMockInterface)
            .withArguments(interface, name, signature, args);
    }

    // Replaces (or adds) a method of the mock; code is Python run by the mock.
    void addMethod(const std::string& busName, const std::string& path, const std::string& interface,
                   const std::string& name, const std::string& inSignature, const std::string& outSignature,
                   const std::string& code) {
        mockProxy(busName, path)
            ->callMethod("AddMethod")
            .onInterface(kMockInterface)
            .withArguments(interface, name, inSignature, outSignature, code);
    }

private:
    static constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

    void start() {
        char dirTemplate[] = "/tmp/ampora-bus-XXXXXX";
        if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot make a temporary directory");
        dir_ = dirTemplate;
        auto config = dir_ / "session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <listen>unix:dir="
                              << dir_.string()
                              << "</listen>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        try {
            daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                            out[1], -1);
        } catch (...) {
            close(out[0]);
            close(out[1]);
            throw;
        }
        close(out[1]);
        address_ = readLine(out[0], std::chrono::seconds(10));
        close(out[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");

        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        environmentSet_ = true;
        client_ = sdbus::createSessionBusConnectionWithAddress(address_);
    }

    void cleanUp() {
        client_.reset();
        for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it) stop(*it);
        mocks_.clear();
        stop(daemon_);
        daemon_ = 0;
        if (environmentSet_) {
            if (previousAddress_)
                setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
            environmentSet_ = false;
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::unique_ptr<sdbus::IProxy> mockProxy(const std::string& busName, const std::string& path) {
        return sdbus::createProxy(*client_, busName, path);
    }

    // Starts a child that the kernel ends (SIGTERM) if the calling thread dies first, so that a
    // crashed test leaves no bus behind. stdoutFd and stderrFd replace the child's, when >= 0.
    static pid_t spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            if (stdoutFd >= 0) dup2(stdoutFd, 1);
            if (stderrFd >= 0) dup2(stderrFd, 2);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        return pid;
    }

    static void stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    static std::string readLine(int fd, std::chrono::milliseconds timeout) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    bool waitForName(const std::string& busName, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hasOwner(busName)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::string address_;
    std::optional<std::string> previousAddress_;
    bool environmentSet_ = false;
    pid_t daemon_ = 0;
    std::vector<pid_t> mocks_;
    std::unique_ptr<sdbus::IConnection> client_;
};

// Polls until done() holds or the time is up; gives done()'s last answer.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ampora::test

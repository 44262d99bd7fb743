// The fan-out benchmark's baseline: the least a watcher can do for N clients. It follows one
// UPower device's PropertiesChanged on the system bus and, on each, sends the whole device list
// (a(ssqbyuss)) on the session bus, the tracked device's battery level taken from the change,
// in one of two ways:
//
//   signal  ONE signal, which the bus daemon delivers to every subscriber;
//   calls   one DidUpdateDevices call to each client, all sent in one go from the same payload,
//           replies awaited: what the agent's contract asks for, without the agent around it;
//   floor   the calls, after a durable replacement of a file of the preference file's size in
//           its folder, made as the agent makes it: under a lock file, a temporary file written,
//           synced and renamed over the file (the file replaced held open), the folder synced
//           and the replaced file released after the calls. The least a report that changes the
//           preferences file can cost, to read the agent's CPU per report against.
//
//     fanout_baseline UPOWER_DEVICE_PATH TRACKED_INDEX
//
// stdin: the device list, one "device\t<8 fields>" line per device, and one
// "client <unique name>" line per client (as fanout_clients prints them), then "end"; "ready"
// goes to stdout once the baseline can go out. Later: "signal", "calls", "floor" or "off"
// (nothing sent) chooses the way for the next changes (signal at first); "write FOLDER SIZE"
// names the folder and the size of floor's file (floor sends the calls alone until then); "quit"
// (or end of file) ends the program.
#include "BusLoop.h"
#include "base/io/FileWrite.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fanout;

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

// floor's file: replaced before the calls, its folder synced and the replaced file released
// after them. Failures end the program: a floor that skipped a step would be no floor.
class FloorWrite {
public:
    void target(const std::string& folder, size_t size) {
        folder_ = folder;
        file_ = folder + "/.fanout-floor.plist";
        bytes_.assign(size, 'x');
    }
    bool armed() const { return !file_.empty(); }

    void replace() {
        int lock = check(::open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), "lock");
        check(::flock(lock, LOCK_EX | LOCK_NB), "flock");
        struct stat st {};
        ::lstat(file_.c_str(), &st); // the agent's check that the file is as it last saw it
        // The agent's own temporary file: created, written whole, synced, closed.
        auto temporary = ampora::io::writeTemporaryFile(file_ + ".XXXXXX", bytes_);
        if (temporary.failedStep) {
            errno = temporary.error;
            check(-1, temporary.failedStep);
        }
        replaced_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        check(::rename(temporary.path.c_str(), file_.c_str()), "rename");
        ::close(lock);
    }

    void settle() {
        int dir = check(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "folder");
        check(::fsync(dir), "folder fsync");
        ::close(dir);
        if (replaced_ >= 0) ::close(replaced_);
        replaced_ = -1;
    }

private:
    static int check(int result, const char* step) {
        if (result < 0) {
            std::perror(step);
            std::exit(1);
        }
        return result;
    }

    std::string folder_, file_, bytes_;
    int replaced_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s UPOWER_DEVICE_PATH TRACKED_INDEX\n", argv[0]);
        return 2;
    }
    const std::string devicePath = argv[1];
    const size_t tracked = std::strtoul(argv[2], nullptr, 10);

    std::vector<Device> payload;
    std::vector<std::string> clientNames;
    for (std::string line; std::getline(std::cin, line) && line != "end";) {
        if (line.rfind("client ", 0) == 0) {
            clientNames.push_back(line.substr(7));
            continue;
        }
        auto f = split(line, '\t');
        if (f.size() != 9 || f[0] != "device") {
            std::fprintf(stderr, "fanout_baseline: bad device line: %s\n", line.c_str());
            return 2;
        }
        payload.emplace_back(f[1], f[2], uint16_t(std::stoul(f[3])), f[4] == "1", uint8_t(std::stoul(f[5])),
                             uint32_t(std::stoul(f[6])), f[7], f[8]);
    }
    if (tracked >= payload.size()) {
        std::fprintf(stderr, "fanout_baseline: tracked index %zu outside a list of %zu\n", tracked, payload.size());
        return 2;
    }

    enum class Way { signal, calls, floor, off } way = Way::signal;
    FloorWrite floorWrite;
    try {
        auto system = sdbus::createSystemBusConnection();
        auto session = sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*session, kBaselinePath);
        object->registerSignal(kBaselineMember).onInterface(kBaselineInterface).withParameters<std::vector<Device>>(
            "devices");
        object->finishRegistration();
        std::vector<std::unique_ptr<sdbus::IProxy>> clients;
        for (auto& name : clientNames) clients.push_back(sdbus::createProxy(*session, name, kDelegatePath));
        auto slot = system->addMatch(
            "type='signal',sender='org.freedesktop.UPower',path='" + devicePath +
                "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
            [&](sdbus::Message& message) {
                std::string interface;
                std::map<std::string, sdbus::Variant> changed;
                std::vector<std::string> invalidated;
                message >> interface >> changed >> invalidated;
                auto level = changed.find("Percentage");
                if (level != changed.end() && level->second.containsValueOfType<double>())
                    payload[tracked].get<2>() = uint16_t(std::lround(level->second.get<double>()));
                if (way == Way::off) return;
                if (way == Way::signal) {
                    object->emitSignal(kBaselineMember).onInterface(kBaselineInterface).withArguments(payload);
                    return;
                }
                const bool writes = way == Way::floor && floorWrite.armed();
                if (writes) floorWrite.replace();
                for (auto& client : clients)
                    client->callMethodAsync("DidUpdateDevices")
                        .onInterface(kDelegateInterface)
                        .withArguments(payload)
                        .uponReplyInvoke([](const sdbus::Error* error) {
                            if (error) std::fprintf(stderr, "fanout_baseline: %s\n", error->getMessage().c_str());
                        });
                if (writes) floorWrite.settle(); // sd-bus has sent the calls already
            });
        BusLoop loop(true);
        loop.add(*system);
        loop.add(*session);
        std::printf("ready\n");
        std::fflush(stdout);
        loop.run([&way, &floorWrite](const std::string& line) {
            if (line == "signal") way = Way::signal;
            if (line == "calls") way = Way::calls;
            if (line == "floor") way = Way::floor;
            if (line == "off") way = Way::off;
            if (line.rfind("write ", 0) == 0) {
                auto f = split(line, ' ');
                if (f.size() == 3) floorWrite.target(f[1], std::strtoul(f[2].c_str(), nullptr, 10));
            }
            return line != "quit";
        });
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "fanout_baseline: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
    return 0;
}

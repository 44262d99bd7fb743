// ampora-ctl: talks to the running agent on the session bus.
#include "BuildSettings.h"
#include "tools/DeviceReply.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

using namespace ampora::ctl;

namespace {

constexpr const char* kObserverPath = "/com/ampora/DeviceObserver";
constexpr const char* kObserverInterface = "com.ampora.DeviceObserverRemote";
// Exported by this process while watching; the observer path above is the one it calls on the
// agent.
constexpr const char* kDelegatePath = "/com/ampora/DeviceObserverRemoteDelegate";
constexpr const char* kDelegateInterface = "com.ampora.DeviceObserverRemoteDelegate";
// In microseconds, so 10 seconds for each call.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// Unscoped, so that the values convert to the int that main returns. They must agree with the exit
// status list in the help text.
enum Exit { ok = 0, agentError = 1, usage = 2, notRunning = 3, busError = 4 };

// Used as a printf format whose one %s takes the default bus name, so a literal percent sign added
// here must be doubled.
const char* kHelp = R"(usage: ampora-ctl [--service NAME] COMMAND [--json]

Talks to the ampora helper agent on the session bus.

commands:
  devices          list the devices the agent sees (a table; --json for one JSON array)
  watch            print the list once, then every update the agent pushes, until interrupted
                   (--json: one JSON array per line)
  check-updates    ask the agent for an interactive update check; returns at once
  help             this text

options:
  --service NAME   the agent's bus name (default: %s)
  --json           machine-readable output
  --version        print the version

exit status:
  0  success
  1  the agent answered with an error
  2  wrong usage
  3  the agent is not running (its name is not on the session bus)
  4  the session bus cannot be reached, or another D-Bus failure
)";

// Splits D-Bus failures by error name: the two that mean nobody owns the bus name give 3, anything
// else, a timeout included, gives 4.
int failure(const sdbus::Error& e, const std::string& service) {
    std::string name = e.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        std::fprintf(stderr, "ampora-ctl: the agent is not running (%s is not on the session bus)\n", service.c_str());
        return notRunning;
    }
    std::fprintf(stderr, "ampora-ctl: %s: %s\n", name.c_str(), e.getMessage().c_str());
    return busError;
}

void print(const std::vector<DeviceRow>& devices, bool json) {
    if (json)
        std::cout << formatJSON(devices) << "\n";
    else
        std::cout << formatTable(devices);
    // Output to a pipe is buffered in blocks, so without the flush a reader of watch would see
    // updates late, and an interrupt could lose them.
    std::cout.flush();
}

// Calls Devices(); prints the list, or the agent's error.
int devices(sdbus::IProxy& proxy, bool json) {
    bool hasDevices = false;
    std::vector<DeviceStruct> devices;
    ErrorInfo error;
    // Blocks until the reply or the timeout and throws sdbus::Error on failure, which main turns
    // into an exit status. The order and types of the three results must match the method's reply.
    proxy.callMethod("Devices").onInterface(kObserverInterface).withTimeout(kCallTimeoutUsec).storeResultsTo(hasDevices, devices, error);
    auto answer = decodeDevicesReply(hasDevices, devices, error);
    switch (answer.kind) {
    case DevicesAnswer::Kind::agentError:
        std::fprintf(stderr, "ampora-ctl: the agent reported an error: %s\n", answer.error.c_str());
        return agentError;
    case DevicesAnswer::Kind::noList:
        std::fprintf(stderr, "ampora-ctl: the agent has no device list\n");
        return agentError;
    case DevicesAnswer::Kind::devices: break;
    }
    // An empty list that decodes as devices is a success: it prints "no devices" or [] and exits
    // with 0.
    print(answer.devices, json);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::string service = ampora::build::agentBundleIdentifier;
    std::string command;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--service" && i + 1 < argc) {
            // Takes the next argument whatever it looks like, even one with leading dashes. As the
            // last argument, --service has no value and ends in the usage error below.
            service = argv[++i];
        } else if (arg == "--help" || arg == "-h" || arg == "help") {
            // Answers at once, so arguments after it are not checked, and "devices help" prints
            // this text too.
            std::printf(kHelp, ampora::build::agentBundleIdentifier);
            return ok;
        } else if (arg == "--version") {
            std::printf("ampora-ctl %s\n", ampora::build::version);
            return ok;
        } else if (command.empty() && arg[0] != '-') {
            // Only the first plain word becomes the command; a second one is a usage error.
            command = arg;
        } else {
            std::fprintf(stderr, "ampora-ctl: unexpected argument '%s' (see ampora-ctl --help)\n", arg.c_str());
            return usage;
        }
    }
    // Checked before connecting, so a mistyped command gives 2 even where there is no session bus.
    if (command != "devices" && command != "watch" && command != "check-updates") {
        std::fprintf(stderr, command.empty() ? "ampora-ctl: no command given (see ampora-ctl --help)\n"
                                             : "ampora-ctl: unknown command '%s' (see ampora-ctl --help)\n",
                     command.c_str());
        return usage;
    }

    try {
        // Declared before the proxy and the delegate, which refer to it, so that it is destroyed
        // after them.
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, service, kObserverPath);
        if (command == "devices") return devices(*proxy, json);
        if (command == "check-updates") {
            // With no results to store, the call is made as this temporary is destroyed at the end
            // of the statement. It still waits for the reply, and an error thrown there skips the
            // message below.
            proxy->callMethod("CheckForUpdates").onInterface(kObserverInterface).withTimeout(kCallTimeoutUsec);
            std::printf("update check requested\n");
            return ok;
        }
        // watch: export the delegate first so that no push is missed, then ask once.
        auto delegate = sdbus::createObject(*connection, kDelegatePath);
        delegate->registerMethod("DidUpdateDevices")
            .onInterface(kDelegateInterface)
            .withInputParamNames("devices")
            .implementedAs([json](const std::vector<DeviceStruct>& devices) {
                // The time line is for the table only; with --json it would break the rule of one
                // array per line.
                if (!json) {
                    std::time_t now = std::time(nullptr);
                    char stamp[32];
                    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
                    std::cout << "-- update at " << stamp << "\n";
                }
                print(deviceRows(devices), json);
            });
        delegate->finishRegistration();
        // An agent error on the first list ends watch with status 1 instead of waiting for
        // updates.
        if (int status = devices(*proxy, json); status != ok) return status;
        // Runs the handler above on this thread, so an update is never printed in the middle of
        // the first list. Nothing here leaves the loop; an interrupt ends the process.
        connection->enterEventLoop();
        return ok;
    } catch (const sdbus::Error& e) {
        return failure(e, service);
    }
}

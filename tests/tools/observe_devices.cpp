// Runs a device observer with the default device providers and prints, on stdout, one JSON
// line when it has started and one per delegate call with allConnectedDevices at that moment:
//   {"event":"started"}
//   {"event":"report","report":1,"devices":[{"identifier":"...","name":"...","batteryLevel":15,
//     "isCharging":false,"kind":1,"sortOrder":1,"preferenceIdentifier":"...","preferenceName":"..."}]}
// Log lines go to stderr. SIGTERM or SIGINT stops the observer and ends the program.
#include "adapters/bus/BusConnection.h"
#include "core/devices/DeviceObserver.h"
#include "adapters/upower/UPowerDeviceProvider.h"
#include "base/text/JSON.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>

using namespace ampora::devices;
using namespace ampora::upower;

namespace {

std::string json(const Device& d) {
    return ampora::text::JSONObject()
        .string("identifier", d.identifier())
        .string("name", d.name())
        .number("batteryLevel", d.batteryLevel())
        .boolean("isCharging", d.isCharging())
        .number("kind", static_cast<int>(d.kind()))
        .number("sortOrder", static_cast<uint32_t>(d.sortOrder()))
        .string("preferenceIdentifier", d.preferenceIdentifier())
        .string("preferenceName", d.preferenceName())
        .text();
}

std::mutex outputMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PrintingDelegate : public DeviceObserverDelegate {
public:
    void deviceObserverDidUpdateDevices(DeviceObserver& observer) override {
        std::string devices;
        for (const auto& device : observer.allConnectedDevices()) {
            if (!devices.empty()) devices += ",";
            devices += json(*device);
        }
        printLine("{\"event\":\"report\",\"report\":" + std::to_string(++reports_) + ",\"devices\":[" + devices + "]}");
    }

private:
    int reports_ = 0; // only touched on the observer's queue
};

} // namespace

int main() {
    // Every thread started from here on inherits the blocked signals; the main thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto delegate = std::make_shared<PrintingDelegate>();
    // The system bus is served on the observer's queue, as in the agent.
    auto queue = std::make_shared<ampora::dispatch::SerialQueue>("device observer");
    auto observer = DeviceObserver::init(queue);
    observer->setDelegate(delegate);
    auto systemBus = ampora::bus::BusConnection::open(ampora::bus::BusType::system, queue);
    for (auto& provider : defaultDeviceProviders(systemBus)) observer->registerDeviceProvider(provider);
    observer->start();
    printLine("{\"event\":\"started\"}");

    int received = 0;
    sigwait(&signals, &received);
    observer->stop();
    printLine("{\"event\":\"stopped\"}");
    return 0;
}

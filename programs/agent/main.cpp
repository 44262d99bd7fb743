// The agent's entry point: builds the process-wide objects in their fixed order and gives the
// main thread to the main loop.
#include "programs/agent/Agent.h"
#include "programs/agent/CenterEnvironment.h"
#include "adapters/bundle/Bundle.h"
#include "base/dispatch/Application.h"
#include "base/log/Log.h"
#include "adapters/service/DeviceService.h"
#include "adapters/service/UpdateRequests.h"
#include "core/ConnectionCenter.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sysexits.h>

using namespace ampora;

namespace {
// The process-wide objects; made once, never released.
std::shared_ptr<core::ConnectionCenter> connectionCenter;
std::shared_ptr<agent::ClientAcceptance> clientAcceptance;
std::string serviceName;
std::shared_ptr<service::DeviceService> deviceService;
std::unique_ptr<service::UpdateRequests> updateRequests;
std::shared_ptr<agent::Agent> appDelegate;

// Process-wide objects are not torn down: the device observer's and the buses' threads keep
// running until the process is gone, so no destructor of a static (the log channel's
// included) may run under them. Every way out of main goes through here.
[[noreturn]] void end(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
} // namespace

int main() {
    // One malloc arena for the whole process: the agent's few threads allocate little, rarely
    // at the same moment, and an arena per thread keeps pages of its own touched for good.
    mallopt(M_ARENA_MAX, 1);
    connectionCenter = core::ConnectionCenter::create(agent::centerEnvironment());

    auto own = bundle::Bundle::ofRunningProgram();
    auto identifier = own ? own->bundleIdentifier() : std::nullopt;
    if (!identifier) {
        log::helperLog().error("cannot start: the agent's bundle has no bundle identifier");
        end(EX_CONFIG);
    }
    serviceName = *identifier;

    // Exported before the name is owned: a request that activated the agent finds it.
    updateRequests = service::UpdateRequests::publish([]() -> std::optional<std::string> {
        auto updater = appDelegate ? appDelegate->updater() : nullptr;
        if (!updater) return "this agent has no software updater";
        return updater->installOfferedUpdate();
    });
    deviceService = service::DeviceService::publish(serviceName);
    if (!deviceService) end(EX_UNAVAILABLE);
    clientAcceptance = std::make_shared<agent::ClientAcceptance>(connectionCenter);
    deviceService->setDelegate(clientAcceptance);
    // Without the session bus nobody can reach the agent: end, and let the service manager
    // start it again.
    deviceService->setBusLostHandler([] { dispatch::Application::shared().terminate(EX_UNAVAILABLE); });

    auto& application = dispatch::Application::shared();
    appDelegate = std::make_shared<agent::Agent>(agent::Agent::defaultEnvironment([] { deviceService->resume(); }));
    application.setDelegate(appDelegate);
    connectionCenter->setInteractiveUpdateCheck([] { appDelegate->requestInteractiveUpdateCheck(); });

    end(application.run());
}

// The agent's entry point: builds the process-wide objects in their fixed order and gives the
// main thread to the main loop.
#include "programs/agent/Agent.h"
#include "programs/agent/CenterEnvironment.h"
#include "adapters/bundle/Bundle.h"
#include "base/dispatch/Application.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/i18n/Translation.h"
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
// The pause between the loss of the session bus and the end; main thread.
std::unique_ptr<dispatch::Timer> busLostEnd;

// Without the session bus nobody can reach the agent: it ends, and the service manager starts
// it again. Not at once: the bus and the agent learn of the loss in the same instant, and a
// systemd user manager (252, Debian 12) that sees the agent's unit fail before it has reaped
// the bus believes the bus still runs, connects to the bus's socket, which only it could serve,
// and stands still for the sd-bus authentication time-out (90 s). A second is ample for it to
// reap the bus first.
constexpr auto busLostPause = std::chrono::seconds(1);

void endForLostBus() {
    dispatch::mainQueue().async([] {
        if (busLostEnd) return;
        busLostEnd = std::make_unique<dispatch::Timer>(dispatch::mainQueue().context());
        if (!busLostEnd->scheduleAfter(busLostPause, [] { dispatch::Application::shared().terminate(EX_UNAVAILABLE); }))
            dispatch::Application::shared().terminate(EX_UNAVAILABLE);
    });
}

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
    // Before any thread: the notifications' texts in the user's language, from the bundle's own
    // catalogues or the installed ones.
    i18n::setUpTexts({"../Resources/locale", AMPORA_INSTALLED_CATALOGUES});
    connectionCenter = core::ConnectionCenter::create(agent::centerEnvironment());

    auto own = bundle::Bundle::ofRunningProgram();
    auto identifier = own ? own->bundleIdentifier() : std::nullopt;
    if (!identifier) {
        log::helperLog().error("cannot start: the agent's bundle has no bundle identifier");
        end(EX_CONFIG);
    }
    serviceName = *identifier;

    // Exported before the name is owned: a request that activated the agent finds it.
    updateRequests = service::UpdateRequests::publish([]() -> std::optional<updater::InstallRefusal> {
        auto updater = appDelegate ? appDelegate->updater() : nullptr;
        if (!updater)
            return updater::InstallRefusal{updater::InstallRefusal::Reason::nothingOffered,
                                           "this agent has no software updater"};
        return updater->installOfferedUpdate();
    });
    deviceService = service::DeviceService::publish(serviceName);
    if (!deviceService) end(EX_UNAVAILABLE);
    // Only a folder that is a bundle with an executable holds the main application: an agent run
    // from elsewhere (a build tree) keeps no place for the programs four folders above it.
    auto mainBundle = bundle::Bundle::at(agent::Agent::mainApplicationFolder(*own));
    clientAcceptance = std::make_shared<agent::ClientAcceptance>(
        connectionCenter,
        agent::ClientAcceptance::KnownPrograms{mainBundle && mainBundle->executablePath() ? mainBundle->directory()
                                                                                           : bundle::Path{},
                                               AMPORA_INSTALLED_CTL});
    deviceService->setDelegate(clientAcceptance);
    deviceService->setRequestHandler(connectionCenter);
    deviceService->setBusLostHandler(endForLostBus);

    auto& application = dispatch::Application::shared();
    appDelegate = std::make_shared<agent::Agent>(agent::Agent::defaultEnvironment([] { deviceService->resume(); }));
    application.setDelegate(appDelegate);
    connectionCenter->setInteractiveUpdateCheck([] { appDelegate->requestInteractiveUpdateCheck(); });

    end(application.run());
}

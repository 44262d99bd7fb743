/*
 * Turns the updater's outcome into the bus answer: a refusal's reason becomes an error name and
 * its message is passed on, while no refusal becomes an empty result.
 */
#include "programs/agent/InstallRequest.h"

#include "adapters/updater/check/SoftwareUpdater.h"

namespace ampora::agent {
namespace {

const char* errorName(updater::InstallRefusal::Reason reason) {
    using Reason = updater::InstallRefusal::Reason;
    switch (reason) {
    case Reason::declined: return service::kDeclinedError;
    case Reason::expired: return service::kExpiredError;
    case Reason::failed: return service::kFailedError;
    case Reason::installing: return service::kInstallingError;
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumerators.
    case Reason::nothingOffered: break;
    }
    return service::kNothingOfferedError;
}

} // namespace

std::optional<service::InstallRefusal> answerInstallRequest(updater::SoftwareUpdater* updater) {
    if (!updater)
        return service::InstallRefusal{service::kNothingOfferedError, "this agent has no software updater"};
    auto refused = updater->installOfferedUpdate();
    if (!refused) return std::nullopt;
    return service::InstallRefusal{errorName(refused->reason), std::move(refused->message)};
}

} // namespace ampora::agent

#pragma once
// The answer to the install request on the bus (service::UpdateRequests): the updater's own
// refusal, told with the request's error names.
#include "adapters/service/UpdateRequests.h"

#include <optional>

namespace ampora::updater {
class SoftwareUpdater;
}

namespace ampora::agent {

// Installs the update that updater has offered: none once the install has started, otherwise
// why nothing is installed. Without an updater nothing is on offer. On the main queue.
std::optional<service::InstallRefusal> answerInstallRequest(updater::SoftwareUpdater* updater);

} // namespace ampora::agent

/*
 * Ties the bus service to the connection center, which is held weakly, so both connection calls
 * lock it first and answer with no client or a refusal once it is gone. A client's standing takes
 * another path: from process number to executable, then to a comparison with the known programs.
 */
#include "programs/agent/ClientAcceptance.h"

#include "adapters/process/RunningProgram.h"
#include "adapters/service/ClientConnection.h"

#include <algorithm>

namespace ampora::agent {

std::shared_ptr<core::Client> ClientAcceptance::connectionNamed(const std::string& peerName) {
    auto center = center_.lock();
    return center ? center->connectionNamed(peerName) : nullptr;
}

bool ClientAcceptance::shouldAcceptNewConnection(service::DeviceService&,
                                                 std::shared_ptr<service::ClientConnection> connection) {
    auto center = center_.lock();
    if (!center) return false;
    center->acceptClient(std::move(connection));
    return true;
}

core::Client::Standing ClientAcceptance::standingOfProcess(int processIdentifier) {
    // On the bus queue; procfs answers at once.
    auto executable = process::RunningProgram::executableOf(processIdentifier);
    // A process whose executable cannot be told gets the ordinary standing.
    return executable ? standingOfExecutable(*executable, known_) : core::Client::Standing::ordinary;
}

core::Client::Standing ClientAcceptance::standingOfExecutable(const std::filesystem::path& executable,
                                                              const KnownPrograms& known) {
    // Both paths are the kernel's (no link, no "..") or fixed at build time: compared as text.
    const auto& folder = known.mainApplicationFolder;
    // Compares whole path components: with folder /opt/app, /opt/app/bin/x uses up the folder and
    // leaves bin, so it is inside. /opt/app-x/y differs at app-x, and /opt/app itself leaves
    // nothing over.
    auto [end, inside] = std::mismatch(folder.begin(), folder.end(), executable.begin(), executable.end());
    if (!folder.empty() && end == folder.end() && inside != executable.end())
        return core::Client::Standing::mainApplication;
    if (!known.controlProgram.empty() && executable == known.controlProgram) return core::Client::Standing::control;
    return core::Client::Standing::ordinary;
}

} // namespace ampora::agent

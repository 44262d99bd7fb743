#pragma once
// Bundles that the system's package manager installed. Their files belong to a package, so the
// updater leaves them to it: it never downloads an update for them nor swaps one in.
#include "adapters/updater/check/SoftwareUpdater.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ampora::updater {

// packageName when the dpkg database in dpkgInfo lists bundlePath, or a file inside it, as part
// of that package; none otherwise. Reads the one file list of that package, nothing else.
std::optional<std::string> owningPackage(const std::filesystem::path& bundlePath, const std::string& packageName,
                                         const std::filesystem::path& dpkgInfo = "/var/lib/dpkg/info");

// The updater for a bundle that packageName owns: it makes no checks of its own, reads no feed
// and installs nothing. A check that the user asks for is answered with a notification that
// updates come with the package. Used on the main queue.
std::shared_ptr<SoftwareUpdater> packageManagedUpdater(std::string packageName, UpdaterHost host);

} // namespace ampora::updater

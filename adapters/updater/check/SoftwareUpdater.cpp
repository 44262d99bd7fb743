/*
 * Chooses which updater serves a bundle and holds the parts common to the updaters. With no bundle
 * there is none; a bundle owned by the distribution package gets the passive updater, and another
 * gets the feed-reading Updater. Ownership is tested first, so no Updater, with its worker queue,
 * is created for a packaged bundle.
 */
#include "adapters/updater/check/SoftwareUpdater.h"

#include "BuildSettings.h"
#include "base/log/Log.h"
#include "adapters/updater/check/FeedReadRecord.h"
#include "adapters/updater/check/PackageManaged.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/check/Updater.h"

namespace ampora::updater {

std::optional<std::string> SoftwareUpdater::parseFeedURL(const std::string& text) {
    std::string why;
    auto checked = checkURL(text, &why);
    if (!checked) {
        log::helperLog().error("the update feed address cannot be used: {}", why);
        return std::nullopt;
    }
    return checked->url;
}

// The default for an updater that makes no offers; Updater overrides it.
std::optional<InstallRefusal> SoftwareUpdater::installOfferedUpdate() {
    return InstallRefusal{InstallRefusal::Reason::nothingOffered, "no update is on offer"};
}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::updaterForBundle(const std::optional<bundle::Bundle>& bundle,
                                                                   UpdaterHost host) {
    if (!bundle) {
        log::helperLog().error("no application bundle to update: no software updater");
        return nullptr;
    }
    // The package manager updates what it installed: the updater does not fight it.
    if (auto package = owningPackage(bundle->directory(), build::kPackageName)) {
        log::helperLog().info("{} belongs to the package {}: updates come from the package manager, not from the update feed",
                              bundle->path(), *package);
        return packageManagedUpdater(*package, std::move(host));
    }
    auto updater = Updater::create(*bundle, std::move(host));
    // With an empty path, as when there is no home folder, the updater neither consults nor writes
    // a record.
    updater->setFeedReadRecord(defaultFeedReadRecord());
    return updater;
}

} // namespace ampora::updater

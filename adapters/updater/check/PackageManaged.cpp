/*
 * Tells whether a Debian package owns a bundle, by searching that package's dpkg file list, and
 * supplies the passive updater used for such a bundle. That updater drops the delegate, feed
 * address and automatic settings it is given, and its background check does nothing. A check the
 * user asks for only posts a notification naming the package, and an install request is refused
 * with the same advice.
 */
#include "adapters/updater/check/PackageManaged.h"

#include "BuildSettings.h"
#include "base/dispatch/SerialQueue.h"
#include "base/i18n/Translation.h"
#include "adapters/updater/check/UpdateNotifier.h"

#include <fmt/format.h>

#include <fstream>

namespace ampora::updater {
namespace {

class PackageManagedUpdater final : public SoftwareUpdater {
public:
    PackageManagedUpdater(std::string packageName, UpdaterHost host)
        : packageName_(std::move(packageName)), host_(std::move(host)) {}

    void setDelegate(std::weak_ptr<UpdaterDelegate>) override {}
    void setFeedURL(std::optional<std::string>) override {}
    void setAutomaticallyDownloadsUpdates(bool) override {}
    void setAutomaticallyChecksForUpdates(bool) override {}
    void checkForUpdatesInBackground() override {}

    void checkForUpdates() override {
        AMPORA_ASSERT_ON_QUEUE(*host_.mainQueue);
        // Opened at the first check and kept for later ones. Without a notification client this
        // stays null, so the check ends silently.
        if (!notifier_) notifier_ = UpdateNotifier::open(host_.notifications, *host_.mainQueue);
        if (!notifier_) return;
        const std::string app = build::kMainApplicationName;
        notifier_->show(i18n::trFormat("{} is updated by the package manager", app),
                        // TRANSLATORS: the application's name, then the name of its Debian package.
                        i18n::trFormat("Updates of {} come with the package {}: install them with the system's "
                                       "package manager.", app, packageName_));
    }

    std::optional<InstallRefusal> installOfferedUpdate() override {
        return InstallRefusal{
            InstallRefusal::Reason::nothingOffered,
            fmt::format("updates of {} come with the package {}: install them with the system's package manager",
                           build::kMainApplicationName, packageName_)};
    }

private:
    std::string packageName_;
    const UpdaterHost host_;
    std::shared_ptr<UpdateNotifier> notifier_; // on the main queue
};

} // namespace

std::optional<std::string> owningPackage(const std::filesystem::path& bundlePath, const std::string& packageName,
                                         const std::filesystem::path& dpkgInfo) {
    // A list that is missing or cannot be opened yields no lines, so the bundle counts as not
    // owned by the package.
    std::ifstream list(dpkgInfo / (packageName + ".list"));
    // Normalizing keeps a trailing slash, which would defeat the comparison below: "/opt/app/" has
    // to become "/opt/app".
    std::string bundle = bundlePath.lexically_normal().string();
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    std::string line;
    while (std::getline(list, line)) {
        // The character after the prefix must be a slash: for "/opt/app", the line
        // "/opt/app/bin/x" matches but "/opt/app2/x" does not.
        if (line == bundle || (line.size() > bundle.size() && line.compare(0, bundle.size(), bundle) == 0 &&
                               line[bundle.size()] == '/'))
            return packageName;
    }
    return std::nullopt;
}

std::shared_ptr<SoftwareUpdater> packageManagedUpdater(std::string packageName, UpdaterHost host) {
    return std::make_shared<PackageManagedUpdater>(std::move(packageName), std::move(host));
}

} // namespace ampora::updater

#pragma once
// The software updater: keeps a bundle up to date from an update feed (docs/update-feed.md).
// It is used on the main queue and calls its delegate's hooks there; its network transfers run
// on a queue of its own. Checks compare the feed's build versions with the bundle's
// CFBundleVersion. Automatic checks run every 24 hours. A background check reports a found
// update only through onUpdateFound; an interactive check shows desktop notifications (update
// available with Install / Not Now, up to date, or check failed; the same result at most once a
// minute), and an interactive request made while a check runs joins that check. Install downloads and verifies the archive, calls
// onRelaunchForUpdate, ends the running application (asked first, killed after 5 s), swaps the
// bundle (and starts the old application again when that fails), launches relaunchPathForUpdate and ends the agent.
#include "adapters/bundle/Bundle.h"
#include "adapters/updater/feed/Feed.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ampora::desktopnotifications {
class NotificationClient;
}
namespace ampora::dispatch {
class SerialQueue;
}

namespace ampora::updater {

class SoftwareUpdater;

// Why an install request installs nothing.
struct InstallRefusal {
    enum class Reason {
        nothingOffered, // no update on offer (none found, no check yet, or the package manager updates)
        declined,       // the user chose "Not Now" on the offer
        expired,        // the offer left the screen more than kOfferLifetime after it was made
        failed,         // the offered version failed to install; the next feed read may offer it again
        installing,     // an install runs already
    };
    Reason reason;
    std::string message; // in English, for the log and the requester
};

// How long an offer that has left the screen (closed or expired without a choice) can still be
// installed on request.
inline constexpr std::chrono::hours kOfferLifetime{1};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The path to launch after an update has been installed, or none.
    virtual std::optional<std::string> relaunchPathForUpdate() = 0;
    // A valid update was found.
    virtual void onUpdateFound(SoftwareUpdater& updater, const UpdateItem& update) = 0;
    // The updater is about to relaunch.
    virtual void onRelaunchForUpdate() = 0;
};

// What the program that runs an updater gives it.
struct UpdaterHost {
    // The queue the updater lives on (the main thread's): its operations are called there, and
    // its timer, its delegate's hooks and its notifications' answers run there. Outlives it.
    dispatch::SerialQueue* mainQueue = nullptr;
    // The client its notifications are posted through; none: it shows none.
    std::shared_ptr<desktopnotifications::NotificationClient> notifications;
    // Ends the program's main loop with that exit status: how the agent makes way for its new
    // version when the service manager restarts it (Successor.h). Any thread.
    std::function<void(int status)> terminate;
};

class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;

    // The updater for a bundle, or none (logged) when there is no bundle to update.
    static std::shared_ptr<SoftwareUpdater> updaterForBundle(const std::optional<bundle::Bundle>& bundle,
                                                             UpdaterHost host);
    // A feed URL the updater can read (https, or http to a loopback host), or none, logged,
    // when text is not one.
    static std::optional<std::string> parseFeedURL(const std::string& text);

    virtual void setDelegate(std::weak_ptr<UpdaterDelegate> delegate) = 0;
    virtual void setFeedURL(std::optional<std::string> url) = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // A check without user interface; a found update reaches only the delegate's onUpdateFound.
    virtual void checkForUpdatesInBackground() = 0;
    // A user-facing check that shows the updater's own interface.
    virtual void checkForUpdates() = 0;
    // Installs the update that the last interactive check offered, as its Install button does,
    // while the offer is on screen or was made within kOfferLifetime and not put off. None once
    // the install has started; otherwise why nothing is installed.
    virtual std::optional<InstallRefusal> installOfferedUpdate();
};

} // namespace ampora::updater

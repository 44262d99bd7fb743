/*
 * Runs the whole life of an update: a check reads the feed, its outcome is shown or handed to the
 * delegate, and an accepted update is prepared, swapped in and launched. State lives on the main
 * queue; blocking work goes to one serial worker queue, which gets copies of what it needs and
 * posts results back through weak pointers, so a late result finds either a live updater or
 * nothing. A check passes from startCheck through readFeed and feedFetched to finishCheck; an
 * install passes from installUpdate through installPrepared to termination or installFailed. The
 * flags checking_ and installing_ keep either from running twice at once.
 */
#include "adapters/updater/check/Updater.h"

#include "BuildSettings.h"
#include "base/i18n/Translation.h"
#include "base/log/Log.h"
#include "adapters/updater/check/FeedReadRecord.h"
#include "adapters/updater/feed/FeedText.h"
#include "adapters/updater/install/Installer.h"
#include "adapters/updater/install/Successor.h"
#include "adapters/updater/check/Transfer.h"
#include "adapters/updater/check/UpdateNotifier.h"
#include "adapters/updater/feed/Version.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ampora::updater {
namespace {
constexpr std::chrono::seconds kFeedTimeout{60};
constexpr const char* kInstallAction = "install";
constexpr const char* kDismissAction = "dismiss";
} // namespace

std::shared_ptr<Updater> Updater::create(bundle::Bundle bundle, UpdaterHost host) {
    // Comes before the constructor, which starts the worker queue.
    prepareTransfers();
    return std::shared_ptr<Updater>(new Updater(std::move(bundle), std::move(host)));
}

Updater::Updater(bundle::Bundle bundle, UpdaterHost host)
    : host_(std::move(host)), main_(*host_.mainQueue), bundlePath_(bundle.directory()),
      applicationEndGrace_(kApplicationEndGrace), timer_(main_.context(), dispatch::Timer::Clock::boottime),
      worker_(std::make_unique<dispatch::SerialQueue>("updater")) {
    // Where this program lies now: once an update is in place, the new version is there. And how
    // it was started, which decides how it makes way for that version.
    runsAsAgentUnit();
    terminate_ = [this, executable = ownExecutable()] {
        if (!makeWayForNewVersion(executable, host_.terminate)) installing_ = false;
    };
    // The queue is serial and this is its first task, so the cleanup is over before any update is
    // prepared and cannot remove the staging of a new one.
    worker_->async([path = bundlePath_] { removeLeftoverStaging(path); });
}

Updater::~Updater() { timer_.cancel(); }

void Updater::setDelegate(std::weak_ptr<UpdaterDelegate> delegate) { delegate_ = std::move(delegate); }

void Updater::setFeedURL(std::optional<std::string> url) {
    feedURL_ = std::move(url);
    if (feedURL_) log::helperLog().debug("update feed is {}", *feedURL_);
    else log::helperLog().error("no update feed is set: update checks will fail");
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) { automaticDownloads_ = on; }

// Switching on starts the countdown and does not check at once: the first automatic check comes
// one full interval later.
void Updater::setAutomaticallyChecksForUpdates(bool on) {
    automaticChecks_ = on;
    if (on)
        scheduleAutomaticCheck();
    else
        timer_.cancel();
}

void Updater::scheduleAutomaticCheck() {
    std::weak_ptr<Updater> weak = weak_from_this();
    // On a clock that goes on while the system sleeps, so that a laptop asleep most of the day
    // still checks daily.
    bool scheduled = timer_.scheduleAfter(kDefaultCheckInterval, [weak] {
        auto self = weak.lock();
        // The setting is tested again when the timer fires, so a firing that comes after automatic
        // checks were turned off neither checks nor schedules another.
        if (!self || !self->automaticChecks_) return;
        self->checkForUpdatesInBackground();
        // Each firing arms the next one, whatever becomes of the check just started; without this
        // there would be a single automatic check.
        self->scheduleAutomaticCheck();
    });
    if (!scheduled)
        log::helperLog().error("cannot schedule the daily update check: {}", std::strerror(errno));
}

void Updater::checkForUpdatesInBackground() { startCheck(false); }

void Updater::checkForUpdates() { startCheck(true); }

// Looks the bundle up at its path on each call, since an update or a manual replacement can change
// what lies there while the updater runs.
std::optional<bundle::Bundle> Updater::currentBundle() const { return bundle::Bundle::at(bundlePath_); }

std::string Updater::installedDisplayVersion() const {
    auto bundle = currentBundle();
    if (!bundle) return "?";
    // For display only: the short version, else the build version, else "?". The comparison with
    // the feed uses CFBundleVersion alone.
    return bundle->infoString("CFBundleShortVersionString").value_or(bundle->infoString("CFBundleVersion").value_or("?"));
}

void Updater::startCheck(bool interactive) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    if (installing_) {
        log::helperLog().info("an update is being installed: no new check");
        return;
    }
    if (checking_) {
        // Joins the running check: its result is shown when it ends.
        if (interactive && !checkInteractive_) log::helperLog().debug("update check joins the running one");
        checkInteractive_ = checkInteractive_ || interactive;
        return;
    }
    checking_ = true;
    // Records how the check began, and a request that joins later leaves it unchanged. So a
    // background check that turns interactive still tells the delegate about an update and also
    // shows its result.
    checkStartedInBackground_ = !interactive;
    checkInteractive_ = interactive;
    std::weak_ptr<Updater> weak = weak_from_this();
    if (lastFeedOutcome_ && now_() - lastFeedOutcomeAt_ < minimumFeedInterval_) {
        log::helperLog().info("checking for updates ({}): the feed was read less than {} seconds ago",
                              interactive ? "interactive" : "background",
                              std::chrono::ceil<std::chrono::seconds>(minimumFeedInterval_).count());
        // Replays the last outcome through the queue, so this check too ends after startCheck has
        // returned, and requests made before then join it. A replay does not pass through
        // feedFetched, so a version that failed to install stays blocked.
        main_.async([weak, outcome = *lastFeedOutcome_] {
            if (auto self = weak.lock()) self->finishCheck(outcome);
        });
        return;
    }
    log::helperLog().info("checking for updates ({})", interactive ? "interactive" : "background");
    // The user's request reads the feed even when an earlier run read it a moment ago: this run
    // has no result of its own to answer with.
    readFeed(!interactive);
}

void Updater::readFeed(bool skipAfterRecentRead) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    std::weak_ptr<Updater> weak = weak_from_this();
    if (!feedURL_) {
        // Posted, not called directly, so that a missing address is reported in the same order as
        // a fetch result: after the caller has returned.
        main_.async([weak] {
            if (auto self = weak.lock()) self->feedFetched("no update feed is set", {});
        });
        return;
    }
    worker_->async([weak, &main = main_, url = *feedURL_, record = feedReadRecord_,
                    interval = minimumFeedInterval_, skipAfterRecentRead] {
        // Wall-clock time, because the record is compared across runs of the process; the limit
        // within one run uses now_ instead.
        auto now = std::chrono::system_clock::now();
        if (!record.empty() && skipAfterRecentRead) {
            auto last = readFeedReadTime(record, now);
            // With an interval of 60 seconds and a read recorded at 12:00:00, a background check
            // at 12:00:20 is skipped with ago = 20, while one at 12:01:00 reads the feed, as 60 is
            // not less than 60.
            if (last && now - *last < interval) {
                auto ago = std::chrono::floor<std::chrono::seconds>(now - *last);
                main.async([weak, ago] {
                    if (auto self = weak.lock()) self->feedReadRecently(ago);
                });
                return;
            }
        }
        // Kept before the read: a read that ends the agent counts too.
        if (!record.empty()) writeFeedReadTime(record, now);
        auto fetched = fetchFeed(url, kFeedTimeout);
        main.async([weak, fetched = std::move(fetched)]() mutable {
            if (auto self = weak.lock()) self->feedFetched(std::move(fetched.error), std::move(fetched.parsed));
        });
    });
}

void Updater::feedReadRecently(std::chrono::seconds ago) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    // A request of the user's joined the check meanwhile: it gets a read of the feed.
    if (checkInteractive_) {
        // checking_ is still set, so this goes on with the same check. Passing false bypasses the
        // record, which would otherwise lead straight back here.
        readFeed(false);
        return;
    }
    log::helperLog().info("update check skipped: an earlier run of the agent read the feed {} seconds ago",
                          ago.count());
    CheckOutcome outcome;
    // The skipped outcome is not kept in lastFeedOutcome_: it says nothing about the feed, and a
    // later interactive check must not be answered with it.
    outcome.skipped = true;
    finishCheck(std::move(outcome));
}

void Updater::feedFetched(std::optional<std::string> fetchError, FeedParseResult parsed) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    CheckOutcome outcome;
    if (fetchError) {
        outcome.error = "cannot read the update feed: " + *fetchError;
    } else if (!parsed.feed) {
        outcome.error = "the update feed cannot be used: " + parsed.error;
    } else {
        // One line for them all: a feed may leave out a thousand items at every check.
        if (!parsed.feed->skipped.empty())
            log::helperLog().error("update feed: skipped {}", skippedItemsLine(parsed.feed->skipped));
        // Read after the fetch, so the feed is compared with the version in place now, not the one
        // present when the check began.
        auto installed = currentBundle();
        auto current = installed ? installed->infoString("CFBundleVersion") : std::nullopt;
        if (!current) {
            outcome.error = "the application's bundle has no version (CFBundleVersion)";
        } else if (!isValidVersion(*current)) {
            outcome.error = fmt::format("the application's version \"{}\" is not a dotted number", *current);
        } else if (parsed.feed->items.empty() && !parsed.feed->skipped.empty()) {
            // Only a feed whose items were all skipped is an error. One that lists nothing and
            // skipped nothing falls through to "no update found".
            outcome.error = "the update feed holds no valid update";
        } else {
            auto newest = newestApplicableItem(parsed.feed->items, systemVersion());
            // Only a strictly greater version is an update. Versions that cannot be compared count
            // as 0, the same as equal ones, so they offer nothing.
            if (newest && compareVersions(newest->version, *current).value_or(0) > 0) outcome.update = *newest;
        }
    }
    // Failures are kept as well, so repeated checks within the interval get the same error without
    // another request to the server.
    lastFeedOutcome_ = outcome;
    lastFeedOutcomeAt_ = now_();
    // A new read of the feed: a version that failed may have been fixed or replaced.
    failedVersion_.reset();
    finishCheck(std::move(outcome));
}

void Updater::finishCheck(CheckOutcome outcome) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    if (outcome.error)
        log::helperLog().error("update check failed: {}", *outcome.error);
    else if (outcome.update)
        log::helperLog().info("update found: version {} ({})", outcome.update->displayVersion, outcome.update->version);
    else if (!outcome.skipped) // a skipped check said so already
        log::helperLog().info("no update found");

    // The hook runs while the check still counts as running, so an interactive request made
    // from it joins this check and is answered with this result.
    if (outcome.update && checkStartedInBackground_) {
        if (auto delegate = delegate_.lock()) delegate->onUpdateFound(*this, *outcome.update);
    }
    // Read after the hook, which may have turned this check interactive. The flags are cleared
    // before anything is shown or installed, so a check started from there on is a new one.
    outcome.interactive = checkInteractive_;
    checking_ = false;
    checkInteractive_ = false;
    checkStartedInBackground_ = false;

    // An interactive check never installs by itself, even with automatic downloads on: the user
    // gets the offer and decides. Only a check that stayed in the background goes straight to the
    // install.
    if (outcome.interactive)
        show(outcome);
    else if (outcome.update && automaticDownloads_)
        installUpdate(*outcome.update);
    if (checkFinished_) checkFinished_(outcome);
}

// Presents the outcome unless it repeats the last one within the interval. A repeat leaves
// lastShownAt_ alone, so requests cannot prolong the silence: with 60 seconds, a result shown at 0
// is held back at 20 and 50 but shown again at 70. The shown mark is set on the caller's outcome,
// where checkFinished_ can see it.
void Updater::show(CheckOutcome& outcome) {
    auto now = now_();
    // Pressing "check" again adds nothing while the answer is what was just shown: a flood of
    // requests pops nothing up but the first.
    if (lastShown_ && now - lastShownAt_ < minimumFeedInterval_ && lastShown_->update == outcome.update &&
        lastShown_->error == outcome.error) {
        log::helperLog().info("update check result not shown again: the same was shown less than {} seconds ago",
                              std::chrono::ceil<std::chrono::seconds>(minimumFeedInterval_).count());
        return;
    }
    present(outcome);
    outcome.shown = true;
    lastShown_ = outcome;
    lastShownAt_ = now;
}

void Updater::notify(std::string title, std::string body) {
    offerOnScreen_ = false; // the notifier shows one notification at a time
    if (!notifier_) notifier_ = UpdateNotifier::open(host_.notifications, main_);
    if (notifier_) notifier_->show(std::move(title), std::move(body));
}

void Updater::present(const CheckOutcome& outcome) {
    const std::string app = build::kMainApplicationName;
    // A result without an update withdraws the earlier offer, so a later install request cannot
    // act on it.
    if (!outcome.update) offered_.reset();
    if (outcome.error) {
        notify(i18n::tr("Update check failed"), *outcome.error);
        return;
    }
    if (!outcome.update) {
        notify(i18n::trFormat("{} is up to date", app),
               i18n::trFormat("Version {} is the newest version available.", installedDisplayVersion()));
        return;
    }
    if (!notifier_) notifier_ = UpdateNotifier::open(host_.notifications, main_);
    const auto& update = *outcome.update;
    // The offer is recorded before the test for a notifier, so that an install request can accept
    // it even when no notification can be posted.
    offered_ = update;
    offeredAt_ = now_();
    offerOnScreen_ = true;
    offerDeclined_ = false;
    if (!notifier_) return;
    // TRANSLATORS: the installed version, then the application's name.
    std::string body = i18n::trFormat("You have version {}. Installing restarts {}.", installedDisplayVersion(), app);
    if (!update.releaseNotesURL.empty()) body += "\n" + i18n::trFormat("Release notes: {}", update.releaseNotesURL);
    std::weak_ptr<Updater> weak = weak_from_this();
    // TRANSLATORS: the application's name, then the offered version.
    notifier_->show(i18n::trFormat("{} {} is available", app, update.displayVersion), body,
                    {{kInstallAction, i18n::tr("Install")}, {kDismissAction, i18n::tr("Not Now")}},
                    [weak, update](const std::string& action) {
                        if (auto self = weak.lock()) self->offerAnswered(update, action);
                    });
}

// Handles the user's answer to an offer. The update comes from the notification itself, so the
// version installed is the one the user saw. An answer to an offer that has since been replaced
// changes none of the state of the current one. An empty key, for a notification closed without a
// choice, only takes the offer off the screen.
void Updater::offerAnswered(const UpdateItem& update, const std::string& actionKey) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    bool current = offered_ == update;
    // From here the offer can expire, but its age still counts from when it was made: offered at
    // 10:00 and closed at 10:50, it is refused after 11:00, not 11:50.
    if (current) offerOnScreen_ = false;
    if (actionKey == kInstallAction) {
        log::helperLog().info("user chose to install version {}", update.displayVersion);
        installUpdate(update);
    } else if (actionKey == kDismissAction) {
        log::helperLog().info("user put off version {}", update.displayVersion);
        if (current) offerDeclined_ = true;
    }
}

void Updater::answerOfferForTesting(const std::string& actionKey) {
    if (offered_) offerAnswered(*offered_, actionKey);
}

void Updater::installUpdate(const UpdateItem& update) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    if (installing_) {
        log::helperLog().info("an update is being installed already");
        return;
    }
    // Keeps a replayed outcome, with automatic downloads on, from fetching the same failing
    // archive again. The next real read of the feed clears the mark.
    if (failedVersion_ == update.version) {
        log::helperLog().info("version {} failed to install: not downloaded again before the next check",
                              update.displayVersion);
        return;
    }
    // Set before the work is queued and kept through both worker stages, so no check or second
    // install can start in between. It is cleared when the install fails or when making way for
    // the new version does not succeed.
    installing_ = true;
    log::helperLog().info("installing version {} from {}", update.displayVersion, update.archiveURL);
    std::weak_ptr<Updater> weak = weak_from_this();
    worker_->async([weak, &main = main_, path = bundlePath_, update] {
        std::string why;
        auto prepared = prepareUpdate(path, update, why);
        // Held by a shared pointer because the prepared update passes from the worker to the main
        // queue and back to the worker.
        auto shared = prepared ? std::make_shared<PreparedUpdate>(std::move(*prepared)) : nullptr;
        main.async([weak, shared, update, why] {
            auto self = weak.lock();
            if (!self) {
                // With the updater gone nobody will take over the prepared update, so its staging
                // is removed here.
                if (shared) removeStaging(*shared);
                return;
            }
            if (!shared)
                self->installFailed(update, why);
            else
                self->installPrepared(shared, update);
        });
    });
}

// Tests the conditions in order and returns the first refusal that applies. The tests for a
// running install and a failed version repeat those of installUpdate, which only logs and returns:
// having passed them here, the call below does start the install, and returning none is true.
std::optional<InstallRefusal> Updater::installOfferedUpdate() {
    AMPORA_ASSERT_ON_QUEUE(main_);
    using Reason = InstallRefusal::Reason;
    if (installing_) return InstallRefusal{Reason::installing, "an update is being installed already"};
    if (!offered_)
        return InstallRefusal{Reason::nothingOffered,
                              "no update is on offer: \"ampora-ctl check-updates\" looks for one"};
    if (failedVersion_ == offered_->version)
        return InstallRefusal{Reason::failed,
                              fmt::format("version {} failed to install; a new check may offer it again",
                                          offered_->displayVersion)};
    if (offerDeclined_)
        return InstallRefusal{Reason::declined, fmt::format("the user put off version {}: a new check offers it "
                                                            "again",
                                                            offered_->displayVersion)};
    // Only a request close to the user's own sight of the offer installs: not one long after.
    if (!offerOnScreen_ && now_() - offeredAt_ > kOfferLifetime)
        return InstallRefusal{Reason::expired,
                              fmt::format("the offer of version {} was made more than an hour ago: a new check "
                                          "offers it again",
                                          offered_->displayVersion)};
    log::helperLog().info("install of version {} requested", offered_->displayVersion);
    installUpdate(*offered_);
    return std::nullopt;
}

void Updater::installPrepared(std::shared_ptr<PreparedUpdate> prepared, UpdateItem update) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    auto delegate = delegate_.lock();
    // Last moment before the bundle changes: the delegate stops what runs from it.
    if (delegate) delegate->onRelaunchForUpdate();
    // Asked here because the delegate is used on the main queue, and the worker needs the path
    // later. Without a delegate or a path, the bundle itself is launched.
    std::optional<std::string> relaunchPath = delegate ? delegate->relaunchPathForUpdate() : std::nullopt;
    bundle::Path relaunch = relaunchPath ? bundle::Path(*relaunchPath) : bundlePath_;

    std::weak_ptr<Updater> weak = weak_from_this();
    // On the updater's own queue, which serves nothing else: waiting there for the application
    // to end delays no one.
    worker_->async([weak, &main = main_, prepared, relaunch, update, grace = applicationEndGrace_] {
        // The application is ended before its bundle is replaced. Whether one was really ended is
        // remembered, so that a failed update starts again only what had been running.
        bool applicationEnded = endRunningApplication(prepared->bundle, grace);
        std::optional<std::string> error = swapInUpdate(*prepared);
        // A failed swap counts as leaving the old bundle where it was. After a good swap this is
        // false, and becomes true again only if the new version cannot be launched and swapping
        // back works. If swapping back fails too, the application is not started again, since the
        // old version is not known to be in place.
        bool oldBundleInPlace = error.has_value();
        if (!error) {
            error = launchBundle(relaunch);
            if (error) {
                if (auto restoreError = swapBackUpdate(*prepared))
                    log::helperLog().error("update: {}", *restoreError);
                else
                    oldBundleInPlace = true;
            }
        }
        // Must follow the last possible swap back, which works from the same prepared update.
        removeStaging(*prepared);
        // The user's application was ended for nothing: it comes back as it was.
        if (error && applicationEnded && oldBundleInPlace) {
            if (auto relaunchError = launchBundle(prepared->bundle))
                log::helperLog().error("cannot start the application again after the failed update: {}",
                                       *relaunchError);
        }
        main.async([weak, error, update] {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                self->installFailed(update, *error);
                return;
            }
            log::helperLog().info("installed version {}; ending so that the new version starts", update.displayVersion);
            // installing_ stays set on this path, so no check or install begins while the agent is
            // ending.
            if (self->terminate_) self->terminate_();
        });
    });
}

// Common end of both failing stages, preparing and swapping in. It lifts the block on checks,
// marks the version so that it is not tried again before the next feed read, and tells the user,
// even when the install was started by a background check. The notification takes the place of an
// offer still on screen.
void Updater::installFailed(const UpdateItem& update, const std::string& why) {
    AMPORA_ASSERT_ON_QUEUE(main_);
    installing_ = false;
    failedVersion_ = update.version;
    log::helperLog().error("update not installed: {}", why);
    notify(i18n::tr("Update failed"), why);
    if (installFailed_) installFailed_(why);
}

} // namespace ampora::updater

#pragma once
// The software updater for one bundle. Lives on the main queue: every operation is called there,
// the delegate's hooks run there and the automatic-check timer runs on its io_context. Network
// transfers, unpacking and the bundle swap run on the updater's own serial queue, which posts
// its results back to the main queue.
#include "adapters/bundle/Bundle.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "adapters/updater/feed/Feed.h"
#include "adapters/updater/check/SoftwareUpdater.h"


#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ampora::updater {

class UpdateNotifier;
struct PreparedUpdate;

class Updater final : public SoftwareUpdater, public std::enable_shared_from_this<Updater> {
public:
    static constexpr std::chrono::hours kDefaultCheckInterval{24};
    // The feed is read at most once in this time: a check asked for sooner is answered with the
    // last result, and a background check less than this after a read by an earlier run of the
    // agent (the feed read record) is skipped. An interactive result is shown at most once in this
    // time too: a request that would show again what was shown is answered in the log only.
    static constexpr std::chrono::seconds kMinimumFeedInterval{60};

    // What one check found out.
    struct CheckOutcome {
        bool interactive = false;          // the user asked for it (or joined it)
        bool shown = false;                // the result went to the user
        bool skipped = false;              // the feed was read just before this run: nothing was read
        std::optional<UpdateItem> update;  // a newer version than the installed one
        std::optional<std::string> error;  // why the check failed
    };

    // On host's main queue, with host's notifications and end (see UpdaterHost).
    static std::shared_ptr<Updater> create(bundle::Bundle bundle, UpdaterHost host);
    ~Updater() override;

    void setDelegate(std::weak_ptr<UpdaterDelegate> delegate) override;
    void setFeedURL(std::optional<std::string> url) override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;

    // Downloads, verifies and installs update, then relaunches and ends the agent. What the
    // "install" action of the update notification starts.
    void installUpdate(const UpdateItem& update);
    std::optional<InstallRefusal> installOfferedUpdate() override;

    bool isChecking() const { return checking_; }

    // Observers for tools and tests (main queue).
    void setCheckFinishedHandler(std::function<void(const CheckOutcome&)> handler) { checkFinished_ = std::move(handler); }
    void setInstallFailedHandler(std::function<void(const std::string&)> handler) { installFailed_ = std::move(handler); }
    // What the updater does once an update is in place (by default, making way for the new version
    // of the agent: see Successor.h).
    void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }
    // Tests: another kMinimumFeedInterval.
    void setMinimumFeedIntervalForTesting(std::chrono::milliseconds interval) { minimumFeedInterval_ = interval; }
    // The file that keeps the time of the last feed read across runs (FeedReadRecord.h); empty:
    // none, each run starts with its launch check.
    void setFeedReadRecord(std::filesystem::path record) { feedReadRecord_ = std::move(record); }
    // Tests: another clock for the offer's lifetime and the feed interval.
    void setClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }
    // Tests: the user's answer to the offer on screen, as its notification gives it ("" when
    // closed without a choice).
    void answerOfferForTesting(const std::string& actionKey);
    // Tests: how long the running application has to end before the swap.
    void setApplicationEndGraceForTesting(std::chrono::milliseconds grace) { applicationEndGrace_ = grace; }

private:
    Updater(bundle::Bundle bundle, UpdaterHost host);
    void startCheck(bool interactive);
    void readFeed(bool skipAfterRecentRead);
    void feedReadRecently(std::chrono::seconds ago);
    void feedFetched(std::optional<std::string> fetchError, FeedParseResult parsed);
    void finishCheck(CheckOutcome outcome);
    void show(CheckOutcome& outcome);
    void present(const CheckOutcome& outcome);
    void installPrepared(std::shared_ptr<PreparedUpdate> prepared, UpdateItem update);
    void installFailed(const UpdateItem& update, const std::string& why);
    void offerAnswered(const UpdateItem& update, const std::string& actionKey);
    void scheduleAutomaticCheck();
    std::optional<bundle::Bundle> currentBundle() const;
    std::string installedDisplayVersion() const;
    void notify(std::string title, std::string body);

    const UpdaterHost host_;
    dispatch::SerialQueue& main_; // host_'s main queue, the owner of everything below but worker_
    bundle::Path bundlePath_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    std::optional<std::string> feedURL_;
    bool automaticDownloads_ = false;
    bool automaticChecks_ = false;
    bool checking_ = false;
    bool checkStartedInBackground_ = false;
    bool checkInteractive_ = false;
    bool installing_ = false;
    std::chrono::milliseconds minimumFeedInterval_ = kMinimumFeedInterval;
    // The result of the last check that read the feed, and when it came.
    std::optional<CheckOutcome> lastFeedOutcome_;
    std::chrono::steady_clock::time_point lastFeedOutcomeAt_;
    // The last result shown to the user, and when.
    std::optional<CheckOutcome> lastShown_;
    std::chrono::steady_clock::time_point lastShownAt_;
    // The update the last interactive result offered, until a later result offers none; when it
    // was offered, whether its notification is still up and whether the user put it off.
    std::optional<UpdateItem> offered_;
    std::chrono::steady_clock::time_point offeredAt_;
    bool offerOnScreen_ = false;
    bool offerDeclined_ = false;
    // The version whose install failed, until the next read of the feed: not downloaded again.
    std::optional<std::string> failedVersion_;
    std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds applicationEndGrace_;
    std::filesystem::path feedReadRecord_; // the file itself is read and written on the worker queue only
    dispatch::Timer timer_; // on the main queue; counts the time the system sleeps
    std::shared_ptr<UpdateNotifier> notifier_;
    std::function<void(const CheckOutcome&)> checkFinished_;
    std::function<void(const std::string&)> installFailed_;
    std::function<void()> terminate_;
    // Last: destroyed first, so that no work of it outlives the fields above.
    std::unique_ptr<dispatch::SerialQueue> worker_;
};

} // namespace ampora::updater

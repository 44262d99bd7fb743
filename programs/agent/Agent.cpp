/*
 * Runs the agent's launch sequence on the main queue and answers the software updater's callbacks.
 * didStart() goes through analytics, the updater and the service in that order, skipping a hook
 * the environment leaves unset. The updater works on the main application, whose folder is derived
 * from the agent's own bundle.
 */
#include "programs/agent/Agent.h"

#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"

namespace ampora::agent {

Agent::Agent(dispatch::SerialQueue& mainQueue, Environment environment)
    : mainQueue_(mainQueue), environment_(std::move(environment)) {}

void Agent::didStart() {
    AMPORA_ASSERT_ON_QUEUE(mainQueue_);
    log::helperLog().info("did finish launching helper app");
    if (environment_.startAnalytics) {
        // With the switch off no service starts: no start event, no crash handler, and what
        // waits in the spool is removed unsent.
        bool allowed = !environment_.analyticsEnabled || environment_.analyticsEnabled();
        environment_.startAnalytics(environment_.analyticsAppSecret,
                                    allowed ? std::vector{analytics::Service::usageAnalytics,
                                                          analytics::Service::crashReporting}
                                            : std::vector<analytics::Service>{});
    }
    log::helperLog().info("did start helper app");

    if (environment_.updaterForBundle) updater_ = environment_.updaterForBundle(mainApplicationBundle());
    // Without an updater the checks are left out, but the service below is still resumed.
    if (updater_) {
        // The delegate and the feed are set before the first check, which needs the feed and
        // reports what it finds through onUpdateFound. The agent owns the updater, so it gives
        // only a weak reference to itself; this requires the agent to be held by a shared_ptr.
        updater_->setDelegate(weak_from_this());
        updater_->setFeedURL(updater::SoftwareUpdater::parseFeedURL(environment_.updateFeedURL));
        updater_->setAutomaticallyDownloadsUpdates(false);
        updater_->setAutomaticallyChecksForUpdates(true);
        updater_->checkForUpdatesInBackground();
    }
    // Last, so updater_ is already settled when a resumed service lets a client ask for an update
    // check.
    if (environment_.resumeService) environment_.resumeService();
}

std::optional<bundle::Bundle> Agent::mainApplicationBundle() const {
    auto own = environment_.ownBundle ? environment_.ownBundle() : std::nullopt;
    if (!own) return std::nullopt;
    return bundle::Bundle::at(mainApplicationFolder(*own));
}

// For example, an agent in /opt/x/a/b/c/agent.app gives /opt/x after four steps: c, b, a, x.
// Moving the agent's bundle within the application means changing the count.
bundle::Path Agent::mainApplicationFolder(const bundle::Bundle& own) {
    bundle::Path url = own.directory();
    for (int i = 0; i < 4; ++i) url = bundle::parentDirectory(url);
    return url;
}

std::optional<std::string> Agent::relaunchPathForUpdate() {
    auto main = mainApplicationBundle();
    if (!main) return std::nullopt;
    return main->path();
}

// A find by the background check leads to the same call that a client's request makes.
void Agent::onUpdateFound(updater::SoftwareUpdater& updater, const updater::UpdateItem&) {
    updater.checkForUpdates();
}

// The updater itself ends the running main application (gently first) before the swap.
void Agent::onRelaunchForUpdate() {}

// Does nothing when there is no updater; the client is not told.
void Agent::requestInteractiveUpdateCheck() {
    AMPORA_ASSERT_ON_QUEUE(mainQueue_);
    if (updater_) updater_->checkForUpdates();
}

} // namespace ampora::agent

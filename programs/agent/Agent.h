#pragma once
// Finishes start-up once the main loop runs (analytics, the software updater for the main
// application, then the service), and acts as the updater's delegate.
#include "adapters/analytics/Analytics.h"
#include "adapters/bundle/Bundle.h"
#include "base/dispatch/Application.h"
#include "base/dispatch/SerialQueue.h"
#include "adapters/updater/check/SoftwareUpdater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ampora::agent {

class Agent final : public dispatch::ApplicationDelegate,
                          public updater::UpdaterDelegate,
                          public std::enable_shared_from_this<Agent> {
public:
    // What the delegate is built on; the agent's context gives the real ones.
    struct Environment {
        std::function<std::optional<bundle::Bundle>()> ownBundle;
        std::function<std::shared_ptr<updater::SoftwareUpdater>(const std::optional<bundle::Bundle>&)> updaterForBundle;
        std::function<void(const std::string&, const std::vector<analytics::Service>&)> startAnalytics;
        // The user's analytics switch, read once at start; unset reads as on.
        std::function<bool()> analyticsEnabled;
        std::function<void()> resumeService;
        std::string analyticsAppSecret;
        std::string updateFeedURL;
    };
    // Lives on mainQueue (the main thread's), which outlives it.
    Agent(dispatch::SerialQueue& mainQueue, Environment environment);

    void didStart() override;

    // Updater hooks.
    std::optional<std::string> relaunchPathForUpdate() override;
    void onUpdateFound(updater::SoftwareUpdater& updater, const updater::UpdateItem& update) override;
    void onRelaunchForUpdate() override;

    // A client asked for an update check (on the main queue).
    void requestInteractiveUpdateCheck();

    // Four path components above the agent's own bundle; looked up afresh every time.
    std::optional<bundle::Bundle> mainApplicationBundle() const;
    static bundle::Path mainApplicationFolder(const bundle::Bundle& own);

    const std::shared_ptr<updater::SoftwareUpdater>& updater() const { return updater_; }

private:
    dispatch::SerialQueue& mainQueue_;
    Environment environment_;
    std::shared_ptr<updater::SoftwareUpdater> updater_; // main thread only
};

} // namespace ampora::agent

// Stands in for the agent inside test bundles (Contents/Library/LoginItems/<name>.app/Contents/MacOS),
// for the tests of what runs once an update is installed. It owns the bus name
// $AMPORA_TEST_AGENT_NAME on the session bus and keeps the bundle four levels above its own up to
// date from the feed $AMPORA_TEST_FEED, installing a found update without asking (as the agent does
// once the user chose Install). Then it makes way for the new version as the agent does. Ends with
// status 3 when the name is taken. With $AMPORA_TEST_HELD_FILE it holds that file open from its
// start, without O_CLOEXEC.
#include "adapters/bundle/Bundle.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "adapters/desktopnotifications/NotificationClient.h"
#include "base/dispatch/Application.h"
#include "base/log/Log.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/check/SoftwareUpdater.h"
#include "adapters/updater/check/Updater.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>

using namespace ampora;

namespace {

class Delegate final : public updater::UpdaterDelegate {
public:
    explicit Delegate(bundle::Path bundle) : bundle_(std::move(bundle)) {}
    std::optional<std::string> relaunchPathForUpdate() override { return bundle_.string(); }
    void onUpdateFound(updater::SoftwareUpdater&, const updater::UpdateItem&) override {}
    void onRelaunchForUpdate() override {}

private:
    bundle::Path bundle_;
};

class Launch final : public dispatch::ApplicationDelegate {
public:
    void didStart() override {
        const char* name = std::getenv("AMPORA_TEST_AGENT_NAME");
        const char* feed = std::getenv("AMPORA_TEST_FEED");
        auto own = bundle::Bundle::ofRunningProgram();
        if (!name || !feed || !own) {
            dispatch::Application::shared().terminate(2);
            return;
        }
        try {
            bus_ = sdbus::createSessionBusConnection(name);
            bus_->enterEventLoopAsync();
        } catch (const sdbus::Error& e) {
            log::helperLog().error("cannot own {}: {}", name, e.getMessage());
            dispatch::Application::shared().terminate(3);
            return;
        }
        bundle::Path main = own->directory();
        for (int i = 0; i < 4; ++i) main = bundle::parentDirectory(main);
        log::helperLog().info("serving {} for {}", name, main.string());
        delegate_ = std::make_shared<Delegate>(main);
        // Notifies and makes way for its new version as the agent does.
        auto& app = dispatch::Application::shared();
        session_ = bus::BusConnection::open(bus::BusType::session, "session bus");
        if (session_) session_->start();
        auto notifications = desktopnotifications::NotificationClient::open(
            session_, desktopnotifications::defaultKeptNotificationsRecord());
        updater_ = std::dynamic_pointer_cast<updater::Updater>(updater::SoftwareUpdater::updaterForBundle(
            bundle::Bundle::at(main),
            updater::UpdaterHost{&app.queue(), notifications, [&app](int status) { app.terminate(status); }}));
        if (!updater_) {
            dispatch::Application::shared().terminate(2);
            return;
        }
        updater_->setDelegate(delegate_);
        updater_->setFeedURL(updater::SoftwareUpdater::parseFeedURL(feed));
        updater_->setAutomaticallyDownloadsUpdates(true);
        updater_->checkForUpdatesInBackground();
    }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::shared_ptr<bus::BusConnection> session_;
    std::shared_ptr<Delegate> delegate_;
    std::shared_ptr<updater::Updater> updater_;
};

} // namespace

int main() {
    // A file held open without O_CLOEXEC, as the agent's std::ifstream reads hold theirs: it must
    // not reach the version that replaces this one.
    if (const char* held = std::getenv("AMPORA_TEST_HELD_FILE")) ::open(held, O_WRONLY | O_APPEND | O_CREAT, 0600);
    // Not the agent's bundle layout around it: the transfer program of the build.
    transfer::TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM);
    auto& app = dispatch::Application::shared();
    app.setDelegate(std::make_shared<Launch>());
    int status = app.run();
    std::fflush(nullptr);
    std::_Exit(status);
}

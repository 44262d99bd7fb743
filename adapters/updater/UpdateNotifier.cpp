#include "adapters/updater/UpdateNotifier.h"

#include "BuildSettings.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"
#include "adapters/notifications/NotificationCenter.h"

#include <mutex>

namespace ampora::updater {
namespace {
// The request identifier of the updater's notifications: each replaces the one before.
constexpr const char* kRequestIdentifier = "software-update";
} // namespace

// The center's delegate: hands each response to the handler of the notification it answers.
class UpdateNotifier::Responses final : public desktopnotifications::NotificationCenterDelegate {
public:
    // The handler of the notification shown now.
    void expect(ResponseHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    void didReceiveNotificationResponse(desktopnotifications::NotificationCenter&,
                                        const desktopnotifications::NotificationResponse& response,
                                        std::function<void()> completion) override {
        completion();
        if (response.requestIdentifier() != kRequestIdentifier) return;
        ResponseHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(handler_); // one answer per notification
            handler_ = {};
        }
        if (!handler) return;
        std::string key = response.actionIdentifier() == desktopnotifications::NotificationResponse::dismissActionIdentifier
                              ? ""
                              : response.actionIdentifier();
        dispatch::mainQueue().async([handler = std::move(handler), key] { handler(key); });
    }

private:
    std::mutex mutex_; // guards handler_: cleared on the main queue, set and taken on the center's
    ResponseHandler handler_;
};

std::shared_ptr<UpdateNotifier> UpdateNotifier::open() {
    auto center = desktopnotifications::NotificationCenter::open(build::mainApplicationBundleIdentifier);
    if (!center) return nullptr;
    auto responses = std::make_shared<Responses>();
    center->setDelegate(responses);
    return std::shared_ptr<UpdateNotifier>(new UpdateNotifier(std::move(center), std::move(responses)));
}

UpdateNotifier::UpdateNotifier(std::shared_ptr<desktopnotifications::NotificationCenter> center,
                               std::shared_ptr<Responses> responses)
    : center_(std::move(center)), responses_(std::move(responses)) {}

UpdateNotifier::~UpdateNotifier() = default;

void UpdateNotifier::show(std::string title, std::string body, std::vector<Action> actions,
                          ResponseHandler onResponse) {
    desktopnotifications::NotificationContent content;
    content.setTitle(title);
    content.setSubtitle(std::move(body));
    content.setSound(desktopnotifications::NotificationSound::defaultSound());
    // Only the offered actions answer, and closing it without one.
    content.setReportsClick(false);
    std::vector<desktopnotifications::NotificationAction> offered;
    for (auto& action : actions) offered.push_back({std::move(action.key), std::move(action.label)});
    content.setActions(std::move(offered));
    // The agent's install request does what the Install button would.
    content.setWithoutButtons("This notification server shows no buttons. To install, run "
                              "\"ampora-ctl install-update\".");
    content.setReportsDismissal(static_cast<bool>(onResponse));
    // The notification shown before answers no more; this one answers once the server shows it
    // (the center reports its answer there, before any response to it).
    responses_->expect({});
    std::weak_ptr<Responses> responses = responses_;
    center_->postRequest(
        desktopnotifications::NotificationRequest::withIdentifier(kRequestIdentifier, std::move(content), nullptr),
        [title, responses, onResponse = std::move(onResponse)](std::optional<Error> error) {
            if (error) {
                log::helperLog().error("cannot show the update notification \"{}\": {}", title,
                                       error->localizedDescription);
                return;
            }
            if (auto r = responses.lock()) r->expect(onResponse);
        });
}

} // namespace ampora::updater

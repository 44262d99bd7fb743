/*
 * Turns a title, a body and optional actions into one desktop notification and brings the user's
 * answer back to the main queue. It keeps no state about what is on screen: replacement rests on
 * the fixed request identifier passed with each request. A failure to show is only logged, and the
 * caller is not told.
 */
#include "adapters/updater/check/UpdateNotifier.h"

#include "base/dispatch/SerialQueue.h"
#include "base/i18n/Translation.h"
#include "base/log/Log.h"
#include "adapters/desktopnotifications/NotificationClient.h"

namespace ampora::updater {
namespace {
// The request identifier of the updater's notifications: each replaces the one before.
constexpr const char* kRequestIdentifier = "software-update";
} // namespace

std::shared_ptr<UpdateNotifier>
UpdateNotifier::open(std::shared_ptr<desktopnotifications::NotificationClient> client,
                     dispatch::SerialQueue& mainQueue) {
    if (!client) return nullptr;
    return std::shared_ptr<UpdateNotifier>(new UpdateNotifier(std::move(client), mainQueue));
}

UpdateNotifier::UpdateNotifier(std::shared_ptr<desktopnotifications::NotificationClient> client,
                               dispatch::SerialQueue& mainQueue)
    : client_(std::move(client)), mainQueue_(mainQueue) {}

UpdateNotifier::~UpdateNotifier() = default;

void UpdateNotifier::show(std::string title, std::string body, std::vector<Action> actions,
                          ResponseHandler onResponse) {
    desktopnotifications::NotificationContent content;
    // Copied, not moved, because the completion handler below still needs the title for its log
    // line.
    content.title = title;
    content.subtitle = std::move(body);
    content.sound = desktopnotifications::NotificationSound::defaultSound;
    // Only the offered actions answer (no click on the notification itself), and closing it
    // without one.
    for (auto& action : actions) content.actions.push_back({std::move(action.key), std::move(action.label)});
    // The agent's install request does what the Install button would.
    content.withoutButtons = i18n::tr("This notification server shows no buttons. To install, run "
                                      "\"ampora-ctl install-update\".");
    desktopnotifications::NotificationClient::AnswerHandler answer;
    // Without a response handler the answer handler stays empty. The lambda holds the queue and
    // the caller's handler but not this notifier, so an answer can still be delivered after the
    // notifier is gone, as long as the queue lives. The key is copied because the posted task runs
    // after this call has returned.
    if (onResponse)
        answer = [&main = mainQueue_, onResponse = std::move(onResponse)](const std::string& actionKey) {
            main.async([onResponse, actionKey] { onResponse(actionKey); });
        };
    client_->show(
        {kRequestIdentifier, std::move(content)},
        [title](std::optional<Error> error) {
            if (error)
                log::helperLog().error("cannot show the update notification \"{}\": {}", title,
                                       error->localizedDescription);
        },
        std::move(answer));
}

} // namespace ampora::updater

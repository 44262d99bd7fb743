#pragma once
// The updater's user interface: desktop notifications posted as the main application (its name
// and desktop entry) through the notification client it is given, some with actions. One
// notification at a time: each one shown takes the place of the one before, which answers no
// more. The response handlers run on the main queue.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ampora::desktopnotifications {
class NotificationClient;
}
namespace ampora::dispatch {
class SerialQueue;
}

namespace ampora::updater {

class UpdateNotifier {
public:
    struct Action {
        std::string key;
        std::string label;
    };
    // Called on the main queue with the key of the action the user chose, or "" when the
    // notification was closed without one.
    using ResponseHandler = std::function<void(const std::string& actionKey)>;

    // On client, answering on mainQueue (which outlives it); none without a client.
    static std::shared_ptr<UpdateNotifier>
    open(std::shared_ptr<desktopnotifications::NotificationClient> client, dispatch::SerialQueue& mainQueue);
    ~UpdateNotifier();

    // Shows a notification in place of the one this notifier showed before. title and body are
    // plain text; where the server shows no buttons, the body says how to install.
    void show(std::string title, std::string body, std::vector<Action> actions = {}, ResponseHandler onResponse = {});

private:
    UpdateNotifier(std::shared_ptr<desktopnotifications::NotificationClient> client,
                   dispatch::SerialQueue& mainQueue);

    const std::shared_ptr<desktopnotifications::NotificationClient> client_;
    dispatch::SerialQueue& mainQueue_;
};

} // namespace ampora::updater

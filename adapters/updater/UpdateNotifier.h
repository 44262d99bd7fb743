#pragma once
// The updater's user interface: desktop notifications (org.freedesktop.Notifications) posted
// under the main application's name and desktop entry, some with actions. Bus work runs on the
// queue of the process's one session-bus connection and only makes asynchronous calls; the action
// handlers run on the main queue.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ampora::bus {
class BusConnection;
}
namespace sdbus {
class IProxy;
}

namespace ampora::updater {

class UpdateNotifier : public std::enable_shared_from_this<UpdateNotifier> {
public:
    struct Action {
        std::string key;
        std::string label;
    };
    // Called on the main queue with the key of the action the user chose, or "" when the
    // notification was closed without one.
    using ResponseHandler = std::function<void(const std::string& actionKey)>;

    // None, logged, when the session bus cannot be reached.
    static std::shared_ptr<UpdateNotifier> open();
    ~UpdateNotifier();

    // Shows a notification in place of the one this notifier showed before.
    void show(std::string title, std::string body, std::vector<Action> actions = {}, ResponseHandler onResponse = {});

    struct Impl;

private:
    explicit UpdateNotifier(std::shared_ptr<bus::BusConnection> bus);
    void connect();
    void post(std::string title, std::string body, std::vector<Action> actions, ResponseHandler onResponse);
    void responded(uint32_t notificationId, const std::string& actionKey);

    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<Impl> impl_; // used only on the bus's queue
};

} // namespace ampora::updater

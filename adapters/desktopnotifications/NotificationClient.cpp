#include "adapters/desktopnotifications/NotificationClient.h"

#include "BuildSettings.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/bus/NameOwner.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"
#include "dbus/org.freedesktop.Notifications.proxy.h"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <deque>
#include <map>

namespace ampora::desktopnotifications {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

Error makeError(NotificationErrorCode code, const sdbus::Error& e) {
    return Error{e.getName(), static_cast<int64_t>(code), e.getMessage().empty() ? e.getName() : e.getMessage()};
}

Error notConnectedError() {
    return Error{kServerName, static_cast<int64_t>(NotificationErrorCode::notConnected),
                 std::string("the notification client for ") + build::mainApplicationBundleIdentifier +
                     " is not connected to its bus"};
}

bool has(const std::vector<std::string>* capabilities, const char* name) {
    return capabilities && std::find(capabilities->begin(), capabilities->end(), name) != capabilities->end();
}

// The three characters markup gives a meaning to, escaped, so that a server that reads the body
// as markup shows the text as it is.
std::string markupEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The body as this server reads it. capabilities is null when they could not be read: the text is
// escaped then, as most servers read markup and an escape shown raw is the lesser harm.
std::string notificationBody(const NotificationContent& content, const std::vector<std::string>* capabilities) {
    std::string body = content.subtitle;
    // A server without buttons shows the content's own actions nowhere: the content says instead
    // how else to do what they do.
    if (capabilities && !has(capabilities, "actions") && content.hasOwnActions() && !content.withoutButtons.empty())
        body += (body.empty() ? "" : "\n") + content.withoutButtons;
    return capabilities && !has(capabilities, "body-markup") ? body : markupEscaped(body);
}

// The server's default expiry, except for a notification that waits for one of its own actions
// on a server that keeps nothing once it has expired (no "persistence"): that one stays until
// answered, or the user would have no button left to press.
int32_t expireTimeout(const NotificationContent& content, const std::vector<std::string>* capabilities) {
    return content.hasOwnActions() && capabilities && !has(capabilities, "persistence") ? 0 : -1;
}

std::map<std::string, sdbus::Variant> notificationHints(const NotificationContent& content) {
    std::map<std::string, sdbus::Variant> hints{
        {"desktop-entry", sdbus::Variant(std::string(build::mainApplicationBundleIdentifier))}};
    // The default sound is no hint at all (the server plays its own default); no sound is an
    // explicit request for silence.
    if (!content.sound) hints.emplace("suppress-sound", sdbus::Variant(true));
    if (!content.category.empty()) hints.emplace("category", sdbus::Variant(content.category));
    if (content.urgency) hints.emplace("urgency", sdbus::Variant(*content.urgency));
    return hints;
}

std::vector<std::string> serverActions(const NotificationContent& content) {
    std::vector<std::string> out;
    for (auto& action : content.actions) out.insert(out.end(), {action.key, action.label});
    return out;
}

} // namespace

bool isNoServerError(const Error& error) {
    const std::string& name = error.domain;
    return bus::isNameAbsentError(name) ||
           name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0; // activation found no server to start
}

// The generated proxy. Its replies and signals go to the client while it lives; signals only when
// the name's current owner sent them.
class NotificationClient::Server final : public sdbus::ProxyInterfaces<org::freedesktop::Notifications_proxy> {
public:
    Server(sdbus::IConnection& connection, std::weak_ptr<NotificationClient> client)
        : ProxyInterfaces(connection, kServerName, kServerPath), client_(std::move(client)) {
        registerProxy();
    }
    ~Server() { unregisterProxy(); }

private:
    // The client, when this signal came from the server that owns the name now.
    std::shared_ptr<NotificationClient> believed();

    void onActionInvoked(const uint32_t& id, const std::string& actionKey) override {
        if (auto client = believed()) client->actionInvoked(id, actionKey);
    }
    void onNotificationClosed(const uint32_t& id, const uint32_t& /*reason*/) override {
        if (auto client = believed()) client->notificationClosed(id);
    }
    void onNotifyReply(const uint32_t& id, const sdbus::Error* error) override {
        auto client = client_.lock();
        if (!client) return;
        if (error)
            client->notified(std::nullopt, makeError(NotificationErrorCode::requestFailed, *error));
        else
            client->notified(id, std::nullopt);
    }
    void onCloseNotificationReply(const sdbus::Error* error) override {
        // A notification the server has closed already is no error worth more than a debug line.
        if (error) log::helperLog().debug("cannot withdraw a notification: {}", error->getMessage());
    }
    void onGetCapabilitiesReply(const std::vector<std::string>& names, const sdbus::Error* error) override {
        auto client = client_.lock();
        if (!client) return;
        std::optional<Error> failure;
        if (error) failure = makeError(NotificationErrorCode::authorizationFailed, *error);
        client->capabilitiesAnswered(names, failure);
    }
    void onGetServerInformationReply(const std::string&, const std::string&, const std::string&, const std::string&,
                                     const sdbus::Error*) override {} // never asked

    std::weak_ptr<NotificationClient> client_;
};

struct NotificationClient::State {
    std::unique_ptr<Server> server; // none when the client could not set itself up
    std::unique_ptr<bus::NameOwner> owner;
    std::function<void()> serverAppeared;

    // What the name's current owner said it can do: kept only from an answer to a question asked
    // while it owned the name, and dropped whenever the owner changes. None while not read.
    std::optional<std::vector<std::string>> capabilities;
    bool askingCapabilities = false;
    uint64_t ownerChanges = 0; // counts the owner's changes, to tell which owner an answer is from
    uint64_t askedAt = 0;
    std::vector<std::function<void(const std::vector<std::string>*, std::optional<Error>)>> waitingForCapabilities;

    // What the server shows, by request identifier: the notification's number and what it
    // answers to (nothing while it is being replaced, and nothing once it has answered).
    struct Shown {
        uint32_t id = 0;
        std::vector<std::string> keys;
        AnswerHandler answer;
        bool kept = false; // its number is in the record
    };
    std::map<std::string, Shown> shown;

    // The record of the kept notifications (none: nothing is kept), which names the bus by its
    // identity, asked once at the start. What an earlier agent left there is taken over once
    // that identity and the name's owner are known; until then no request or withdrawal goes to
    // the server. The identity is asked right after the owner (GetNameOwner), so its answer comes
    // after the owner's and ends the wait, answer or error, within the call's time-out.
    std::filesystem::path record;
    std::optional<KeptNotifications> inherited;
    std::unique_ptr<sdbus::IProxy> driver; // GetId
    std::string busIdentity;
    KeptNotifications written;
    // Writes the record, off this queue: a post's road never waits on the disk.
    std::shared_ptr<dispatch::SerialQueue> recordQueue;

    // The one request the server is working on, which keeps the client alive until answered,
    // and what comes after it, in order.
    struct Pending {
        NotificationRequest request;
        Completion completion;
        AnswerHandler answer;
        std::shared_ptr<NotificationClient> keepAlive;
    };
    std::optional<Pending> pending;
    std::deque<std::function<void()>> waiting;
};

std::shared_ptr<NotificationClient> NotificationClient::Server::believed() {
    auto client = client_.lock();
    const auto* message = getProxy().getCurrentlyProcessedMessage();
    if (!client || !message) return nullptr;
    return client->state_->owner && client->state_->owner->sentByOwner(*message) ? client : nullptr;
}

std::shared_ptr<NotificationClient> NotificationClient::open(std::shared_ptr<bus::BusConnection> bus,
                                                             const std::filesystem::path& record) {
    if (!bus) return nullptr; // the bus's opening has logged why
    std::shared_ptr<NotificationClient> client(new NotificationClient(bus));
    if (!record.empty()) {
        client->state_->record = record;
        client->state_->written = readKeptNotifications(record);
        // Nothing to take over: requests need not wait for the bus's identity.
        if (!client->state_->written.ids.empty()) client->state_->inherited = client->state_->written;
        client->state_->recordQueue = std::make_shared<dispatch::SerialQueue>("notificationRecord");
    }
    bus->async([weak = std::weak_ptr<NotificationClient>(client)] {
        if (auto self = weak.lock()) self->connect();
    });
    return client;
}

NotificationClient::NotificationClient(std::shared_ptr<bus::BusConnection> bus)
    : bus_(std::move(bus)), state_(std::make_unique<State>()) {}

NotificationClient::~NotificationClient() {
    // The server's proxy and the owner's watch belong to the bus queue, where this may be
    // running inside one of their handlers. The connection itself, when this was its last
    // holder, closes after them.
    bus_->releaseLater(std::move(state_));
}

void NotificationClient::connect() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    std::weak_ptr<NotificationClient> weak = weak_from_this();
    try {
        // Subscribed before anything is shown, so that no click and no closing is missed.
        state_->server = std::make_unique<Server>(bus_->connection(), weak);
        state_->owner = std::make_unique<bus::NameOwner>(
            bus_->connection(), kServerName,
            bus::NameOwner::Handlers{
                .changed = [weak](const std::string&, const std::string& newOwner) {
                    if (auto self = weak.lock()) self->ownerChanged(newOwner);
                },
                .answered = [weak](const std::string& owner) {
                    auto self = weak.lock();
                    if (self && !owner.empty() && !self->state_->capabilities) self->askCapabilities();
                }});
        if (state_->recordQueue) {
            state_->driver = sdbus::createProxy(bus_->connection(), bus::kBusDriverName, "/org/freedesktop/DBus");
            state_->driver->finishRegistration();
            state_->driver->callMethodAsync("GetId")
                .onInterface(bus::kBusDriverName)
                .uponReplyInvoke([weak](const sdbus::Error* error, std::string identity) {
                    if (auto self = weak.lock()) self->takeOverKept(error ? std::string() : identity);
                });
        }
    } catch (const sdbus::Error& e) {
        state_->server.reset();
        state_->inherited.reset();
        log::helperLog().error("cannot set up the notification client for {}: {}",
                               build::mainApplicationBundleIdentifier, e.getMessage());
    }
}

void NotificationClient::takeOverKept(const std::string& busIdentity) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    s.busIdentity = busIdentity;
    auto inherited = std::move(s.inherited).value_or(KeptNotifications{});
    s.inherited.reset();
    const std::string& owner = s.owner ? s.owner->owner() : std::string();
    // Numbers given by another server (restarted, or on another bus) would name someone else's.
    if (!busIdentity.empty() && !owner.empty() && inherited.bus == busIdentity && inherited.server == owner)
        for (auto& [identifier, id] : inherited.ids) s.shown.emplace(identifier, State::Shown{id, {}, {}, true});
    keep();
    next();
}

void NotificationClient::keep() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    if (!s.recordQueue) return;
    KeptNotifications kept;
    const std::string& owner = s.owner ? s.owner->owner() : std::string();
    if (!owner.empty() && !s.busIdentity.empty()) {
        kept.bus = s.busIdentity;
        kept.server = owner;
        for (auto& [identifier, shown] : s.shown)
            if (shown.kept) kept.ids.emplace(identifier, shown.id);
    }
    if (kept.ids.empty()) kept = {};
    if (kept == s.written) return;
    s.written = kept;
    s.recordQueue->async([record = s.record, kept = std::move(kept)] { writeKeptNotifications(record, kept); });
}

void NotificationClient::setServerAppearedHandler(std::function<void()> handler) {
    auto self = shared_from_this();
    bus_->async([self, handler = std::move(handler)] { self->state_->serverAppeared = handler; });
}

void NotificationClient::ownerChanged(const std::string& newOwner) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    // What the earlier owner could do says nothing about the new one.
    s.capabilities.reset();
    ++s.ownerChanges;
    if (newOwner.empty()) {
        keep(); // the numbers meant something to the server that has gone only
        return;
    }
    // What an earlier server showed went with it; the new one numbers its notifications afresh.
    s.shown.clear();
    keep();
    askCapabilities();
    if (s.serverAppeared) s.serverAppeared();
}

void NotificationClient::checkServer(Completion completion) {
    auto self = shared_from_this();
    bus_->async([self, completion = std::move(completion)] {
        if (!self->state_->server) {
            completion(notConnectedError());
            return;
        }
        // A round trip only when the server that owns the name has not answered yet, or nobody
        // owns it (then the call's error is the answer).
        self->capabilities([completion](const std::vector<std::string>*, std::optional<Error> error) {
            completion(std::move(error));
        });
    });
}

void NotificationClient::capabilities(
    std::function<void(const std::vector<std::string>* names, std::optional<Error> error)> handler) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    if (s.capabilities) {
        handler(&*s.capabilities, std::nullopt);
        return;
    }
    s.waitingForCapabilities.push_back(std::move(handler));
    askCapabilities();
}

void NotificationClient::askCapabilities() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    if (s.askingCapabilities || !s.server) return; // its answer is checked against the owner then
    try {
        s.server->GetCapabilities();
        s.askingCapabilities = true;
        s.askedAt = s.ownerChanges;
    } catch (const sdbus::Error& e) {
        capabilitiesAnswered({}, makeError(NotificationErrorCode::authorizationFailed, e));
    }
}

void NotificationClient::capabilitiesAnswered(const std::vector<std::string>& names,
                                              const std::optional<Error>& error) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    s.askingCapabilities = false;
    bool askAgain = false;
    const std::string& owner = s.owner ? s.owner->owner() : std::string();
    if (error) {
        log::helperLog().debug("cannot read the notification server's capabilities: {}", error->localizedDescription);
    } else if (!owner.empty() && s.askedAt == s.ownerChanges) {
        s.capabilities = names;
        log::helperLog().debug("notification server {} can do: {}", owner, fmt::join(names, " "));
    } else {
        // Perhaps from a server that has gone since: it serves those who asked, and the new
        // owner is asked in turn.
        askAgain = !owner.empty();
    }
    auto waiting = std::move(s.waitingForCapabilities);
    s.waitingForCapabilities.clear();
    for (auto& handler : waiting) handler(error ? nullptr : &names, error);
    if (askAgain) askCapabilities();
}

void NotificationClient::show(NotificationRequest request, Completion completion, AnswerHandler answer) {
    auto self = shared_from_this();
    bus_->async([self, request = std::move(request), completion = std::move(completion),
                 answer = std::move(answer)]() mutable {
        self->enqueue([self, request = std::move(request), completion = std::move(completion),
                       answer = std::move(answer)]() mutable {
            self->submit(std::move(request), std::move(completion), std::move(answer));
        });
    });
}

void NotificationClient::withdraw(std::string identifier) {
    auto self = shared_from_this();
    bus_->async([self, identifier = std::move(identifier)] {
        self->enqueue([self, identifier] { self->close(identifier); });
    });
}

void NotificationClient::enqueue(std::function<void()> step) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    state_->waiting.push_back(std::move(step));
    next();
}

void NotificationClient::next() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    while (!s.pending && !s.waiting.empty() && !s.inherited) {
        auto step = std::move(s.waiting.front());
        s.waiting.pop_front();
        step();
    }
}

void NotificationClient::submit(NotificationRequest request, Completion completion, AnswerHandler answer) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    if (!s.server) {
        completion(notConnectedError());
        return;
    }
    // What is shown for the identifier is being replaced: it answers no more.
    if (auto it = s.shown.find(request.identifier); it != s.shown.end()) {
        it->second.keys.clear();
        it->second.answer = {};
    }
    s.pending = State::Pending{std::move(request), std::move(completion), std::move(answer), shared_from_this()};
    // The Notify waits for the server's capabilities, which say how to write the body; without
    // them it is made all the same: its own answer says what became of it. The pending request
    // keeps this client alive meanwhile.
    capabilities([this](const std::vector<std::string>* names, std::optional<Error>) { notify(names); });
}

void NotificationClient::notify(const std::vector<std::string>* capabilities) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    const auto& request = s.pending->request;
    const auto& content = request.content;
    auto shown = s.shown.find(request.identifier);
    try {
        s.server->Notify(build::kMainApplicationName, shown == s.shown.end() ? 0 : shown->second.id,
                         content.iconName, content.title, notificationBody(content, capabilities),
                         serverActions(content), notificationHints(content), expireTimeout(content, capabilities));
    } catch (const sdbus::Error& e) {
        notified(std::nullopt, makeError(NotificationErrorCode::requestFailed, e));
    }
}

void NotificationClient::notified(std::optional<uint32_t> notificationId, std::optional<Error> error) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    if (!s.pending) return;
    auto pending = std::move(*s.pending);
    s.pending.reset();
    // A failed Notify leaves whatever was shown before in place, answering no more.
    if (notificationId) {
        auto& shown = s.shown[pending.request.identifier];
        shown.id = *notificationId;
        shown.keys.clear();
        for (auto& action : pending.request.content.actions) shown.keys.push_back(action.key);
        shown.answer = std::move(pending.answer);
        shown.kept = pending.request.keptAcrossRestarts;
        keep();
    }
    pending.completion(std::move(error));
    next();
}

void NotificationClient::close(const std::string& identifier) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto& s = *state_;
    auto it = s.shown.find(identifier);
    if (it == s.shown.end() || !s.server) return;
    uint32_t id = it->second.id;
    s.shown.erase(it);
    keep();
    try {
        s.server->CloseNotification(id); // nothing waits on the answer
    } catch (const sdbus::Error& e) {
        log::helperLog().debug("cannot withdraw notification {}: {}", identifier, e.getMessage());
    }
}

void NotificationClient::actionInvoked(uint32_t notificationId, const std::string& actionKey) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    // The server tells every client about every notification: only a notification of this
    // client, and only an action it offers, answers, once.
    if (notificationId == 0) return;
    for (auto& [identifier, shown] : state_->shown) {
        if (shown.id != notificationId) continue;
        if (std::find(shown.keys.begin(), shown.keys.end(), actionKey) == shown.keys.end()) return;
        auto answer = std::move(shown.answer);
        shown.keys.clear();
        shown.answer = {};
        if (answer) answer(actionKey);
        return;
    }
}

void NotificationClient::notificationClosed(uint32_t notificationId) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    if (notificationId == 0) return;
    auto& shown = state_->shown;
    auto it = std::find_if(shown.begin(), shown.end(), [&](auto& entry) { return entry.second.id == notificationId; });
    if (it == shown.end()) return;
    auto answer = std::move(it->second.answer);
    shown.erase(it);
    keep();
    if (answer) answer("");
}

} // namespace ampora::desktopnotifications

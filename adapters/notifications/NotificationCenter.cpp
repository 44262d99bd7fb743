#include "adapters/notifications/NotificationCenter.h"

#include "BuildSettings.h"
#include "adapters/bus/BusConnection.h"
#include "base/log/Log.h"
#include "adapters/notifications/NotificationServer.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace ampora::desktopnotifications {
namespace {

constexpr const char* serverName = NotificationServer::busName;
constexpr const char* serverInterface = NotificationServer::interfaceName;

Error makeError(NotificationErrorCode code, const sdbus::Error& e) {
    return Error{e.getName(), static_cast<int64_t>(code), e.getMessage().empty() ? e.getName() : e.getMessage()};
}

Error notConnectedError(const std::string& bundleIdentifier) {
    return Error{serverName, static_cast<int64_t>(NotificationErrorCode::notConnected),
                 "the notification center for " + bundleIdentifier + " is not connected to its bus"};
}

// The main application is shown under its display name, any other application under its
// bundle identifier.
std::string applicationName(const std::string& bundleIdentifier) {
    return bundleIdentifier == build::mainApplicationBundleIdentifier ? build::mainApplicationName
                                                                       : bundleIdentifier;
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
std::string notificationBody(const NotificationContent& content, const ServerCapabilities* capabilities) {
    std::vector<std::string> lines;
    for (auto* part : {&content.subtitle(), &content.body()})
        if (!part->empty()) lines.push_back(*part);
    // A server without buttons shows the content's own actions nowhere: the content says instead
    // how else to do what they do.
    if (capabilities && !capabilities->has("actions") && !content.actions().empty() &&
        !content.withoutButtons().empty())
        lines.push_back(content.withoutButtons());
    std::string body;
    for (auto& line : lines) body += (body.empty() ? "" : "\n") + line;
    return capabilities && !capabilities->has("body-markup") ? body : markupEscaped(body);
}

// The server's default expiry, except for a notification that waits for one of its own actions
// on a server that keeps nothing once it has expired (no "persistence"): that one stays until
// answered, or the user would have no button left to press.
int32_t expireTimeout(const NotificationContent& content, const ServerCapabilities* capabilities) {
    bool waitsForAnswer = !content.actions().empty();
    return waitsForAnswer && capabilities && !capabilities->has("persistence") ? 0 : -1;
}

std::map<std::string, sdbus::Variant> notificationHints(const std::string& bundleIdentifier,
                                                       const NotificationContent& content) {
    std::map<std::string, sdbus::Variant> hints{{"desktop-entry", sdbus::Variant(bundleIdentifier)}};
    // The default sound is no hint at all (the server plays its own default); no sound is an
    // explicit request for silence.
    if (!content.sound()) hints.emplace("suppress-sound", sdbus::Variant(true));
    if (!content.category().empty()) hints.emplace("category", sdbus::Variant(content.category()));
    if (content.urgency()) hints.emplace("urgency", sdbus::Variant(*content.urgency()));
    return hints;
}

// The action identifiers the server is asked to show: the default action first when a click is
// reported, then the content's own, each followed by its title.
std::vector<std::string> serverActions(const NotificationContent& content) {
    std::vector<std::string> out;
    if (content.reportsClick()) out.insert(out.end(), {NotificationResponse::defaultActionIdentifier, ""});
    for (auto& action : content.actions()) out.insert(out.end(), {action.identifier, action.title});
    return out;
}

} // namespace

struct NotificationCenter::Answers {
    std::vector<std::string> actions; // the identifiers reported when invoked
    bool dismissal = false;           // closed without an action is reported too

    static Answers of(const NotificationContent& content) {
        Answers answers;
        if (content.reportsClick()) answers.actions.push_back(NotificationResponse::defaultActionIdentifier);
        for (auto& action : content.actions()) answers.actions.push_back(action.identifier);
        answers.dismissal = content.reportsDismissal();
        return answers;
    }
};

struct NotificationCenter::Impl {
    std::string bundleIdentifier;
    std::shared_ptr<bus::BusConnection> bus;

    // Everything below is used only on the bus's queue.
    std::unique_ptr<NotificationServer> server;
    std::weak_ptr<NotificationCenterDelegate> delegate;

    // What the server shows for one request identifier.
    struct Posted {
        uint32_t notificationId = 0;               // 0: nothing shown
        bool inFlight = false;                     // a Notify for the identifier awaits its answer
        std::deque<std::function<void()>> waiting; // later requests for the identifier, in order
        // What the notification shown now answers to: nothing while it is being replaced, and
        // nothing once it has answered.
        Answers answers;
    };
    std::map<std::string, Posted> posted;
};

std::shared_ptr<NotificationCenter> NotificationCenter::open(const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty()) return nullptr;
    auto bus = bus::BusConnection::session();
    if (!bus) return nullptr; // session() has logged why

    auto impl = std::make_unique<Impl>();
    impl->bundleIdentifier = bundleIdentifier;
    impl->bus = bus;
    std::shared_ptr<NotificationCenter> center(new NotificationCenter(std::move(impl)));
    std::weak_ptr<NotificationCenter> weak = center;
    bus->async([weak] {
        if (auto self = weak.lock()) self->connect();
    });
    return center;
}

NotificationCenter::NotificationCenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotificationCenter::~NotificationCenter() {
    // The proxy may only be touched on the queue, and a connection must not be closed from its own
    // queue (closing it ends the queue's thread): this may be the connection's last holder. When
    // the last reference goes on the queue, a short-lived thread does both once the queue's
    // current work is over.
    bool onQueue = impl_->bus->queue().isCurrent();
    auto retire = [bus = std::move(impl_->bus), server = std::move(impl_->server)]() mutable {
        bus->queue().sync([&server] { server.reset(); });
        bus.reset();
    };
    if (onQueue)
        std::thread(std::move(retire)).detach();
    else
        retire();
}

const std::string& NotificationCenter::bundleIdentifier() const { return impl_->bundleIdentifier; }

void NotificationCenter::connect() {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    std::weak_ptr<NotificationCenter> weak = weak_from_this();
    try {
        // Subscribed before anything is posted, so that no click and no closing is missed.
        NotificationServer::Handlers handlers;
        handlers.actionInvoked = [weak](uint32_t notificationId, const std::string& actionKey) {
            if (auto self = weak.lock()) self->actionInvoked(notificationId, actionKey);
        };
        handlers.notificationClosed = [weak](uint32_t notificationId, uint32_t /*reason*/) {
            if (auto self = weak.lock()) self->notificationClosed(notificationId);
        };
        handlers.appeared = [weak] {
            if (auto self = weak.lock()) self->serverAppeared();
        };
        impl_->server = std::make_unique<NotificationServer>(impl_->bus->connection(), std::move(handlers), callTimeout);
    } catch (const sdbus::Error& e) {
        log::helperLog().error("cannot set up the notification center for {}: {}", impl_->bundleIdentifier,
                               e.getMessage());
    }
}

void NotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
    auto self = shared_from_this();
    impl_->bus->async([self, delegate = std::move(delegate)] { self->impl_->delegate = delegate; });
}

void NotificationCenter::checkServer(NotificationOptions /*options*/, ServerCheckHandler handler) {
    auto self = shared_from_this();
    impl_->bus->async([self, handler = std::move(handler)] {
        auto& server = self->impl_->server;
        if (!server) {
            handler(false, notConnectedError(self->impl_->bundleIdentifier));
            return;
        }
        // Read once per server: a round trip only when the server that owns the name has not
        // answered yet, or nobody owns it (then the call's error is the answer).
        server->capabilities([handler](const ServerCapabilities*, const sdbus::Error* error) {
            if (error)
                handler(false, makeError(NotificationErrorCode::authorizationFailed, *error));
            else
                handler(true, std::nullopt);
        });
    });
}

void NotificationCenter::postRequest(NotificationRequest request, AddHandler handler) {
    auto self = shared_from_this();
    impl_->bus->async([self, request = std::move(request), handler = std::move(handler)] {
        self->submit(request, handler);
    });
}

void NotificationCenter::submit(NotificationRequest request, AddHandler handler) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    auto& impl = *impl_;
    if (!impl.server) {
        handler(notConnectedError(impl.bundleIdentifier));
        return;
    }
    auto& posted = impl.posted[request.identifier()];
    if (posted.inFlight) {
        // Its replaces_id is only known once the earlier Notify has been answered.
        posted.waiting.push_back([this, request, handler] { submit(request, handler); });
        return;
    }

    // What is shown for the identifier is being replaced: it answers no more. The Notify waits for
    // the server's capabilities, which say how to write the body.
    posted.answers = {};
    posted.inFlight = true;
    auto self = shared_from_this();
    impl.server->capabilities(
        [self, request, handler](const ServerCapabilities* capabilities, const sdbus::Error* /*error*/) {
            // Without them the Notify is made all the same: its own answer says what became of it.
            self->notify(request, handler, capabilities);
        });
}

void NotificationCenter::notify(const NotificationRequest& request, const AddHandler& handler,
                                const ServerCapabilities* capabilities) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    auto& impl = *impl_;
    const auto& content = request.content();
    auto self = shared_from_this();
    try {
        impl.server->proxy().callMethodAsync("Notify")
            .onInterface(serverInterface)
            .withTimeout(callTimeout)
            .withArguments(applicationName(impl.bundleIdentifier), impl.posted[request.identifier()].notificationId,
                           content.iconName(), content.title(), notificationBody(content, capabilities),
                           serverActions(content), notificationHints(impl.bundleIdentifier, content),
                           expireTimeout(content, capabilities))
            .uponReplyInvoke([self, identifier = request.identifier(), answers = Answers::of(content),
                              handler](const sdbus::Error* error, uint32_t notificationId) {
                std::optional<Error> failure;
                if (error) failure = makeError(NotificationErrorCode::requestFailed, *error);
                auto next = self->didSubmit(identifier, error ? std::nullopt : std::optional(notificationId), answers);
                handler(failure);
                if (next) next();
            });
    } catch (const sdbus::Error& e) {
        auto next = didSubmit(request.identifier(), std::nullopt, {});
        handler(makeError(NotificationErrorCode::requestFailed, e));
        if (next) next();
    }
}

void NotificationCenter::withdrawRequests(std::vector<std::string> identifiers) {
    auto self = shared_from_this();
    impl_->bus->async([self, identifiers = std::move(identifiers)] {
        for (auto& identifier : identifiers) self->withdraw(identifier);
    });
}

void NotificationCenter::withdraw(const std::string& identifier) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    auto& impl = *impl_;
    auto it = impl.posted.find(identifier);
    if (it == impl.posted.end() || !impl.server) return;
    auto& posted = it->second;
    if (posted.inFlight) {
        // Withdrawn once the server has answered for what was asked for before.
        posted.waiting.push_back([this, identifier] { withdraw(identifier); });
        return;
    }
    uint32_t notificationId = posted.notificationId;
    posted.notificationId = 0;
    // Requests made after the withdrawal go on in their order.
    std::function<void()> next;
    if (!posted.waiting.empty()) {
        next = std::move(posted.waiting.front());
        posted.waiting.pop_front();
    } else {
        impl.posted.erase(it);
    }
    if (notificationId != 0) close(identifier, notificationId);
    if (next) next();
}

void NotificationCenter::close(const std::string& identifier, uint32_t notificationId) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    try {
        // Nothing waits on the answer: a notification the server has already closed is no error
        // worth more than a debug line.
        impl_->server->proxy().callMethodAsync("CloseNotification")
            .onInterface(serverInterface)
            .withTimeout(callTimeout)
            .withArguments(notificationId)
            .uponReplyInvoke([identifier](const sdbus::Error* error) {
                if (error)
                    log::helperLog().debug("cannot withdraw notification {}: {}", identifier, error->getMessage());
            });
    } catch (const sdbus::Error& e) {
        log::helperLog().debug("cannot withdraw notification {}: {}", identifier, e.getMessage());
    }
}

std::function<void()> NotificationCenter::didSubmit(const std::string& identifier,
                                                    std::optional<uint32_t> notificationId, Answers answers) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    auto it = impl_->posted.find(identifier);
    if (it == impl_->posted.end()) return {};
    auto& posted = it->second;
    posted.inFlight = false;
    // A failed Notify leaves whatever was shown before in place, answering no more.
    if (notificationId) {
        posted.notificationId = *notificationId;
        posted.answers = std::move(answers);
    }
    std::function<void()> next;
    if (!posted.waiting.empty()) {
        next = std::move(posted.waiting.front());
        posted.waiting.pop_front();
    } else if (posted.notificationId == 0) {
        impl_->posted.erase(it);
    }
    return next;
}

void NotificationCenter::notificationClosed(uint32_t notificationId) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    if (notificationId != 0) respond(notificationId, NotificationResponse::dismissActionIdentifier);
    forgetShown([&](uint32_t shown) { return shown == notificationId; });
}

void NotificationCenter::forgetShown(const std::function<bool(uint32_t notificationId)>& which) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    for (auto it = impl_->posted.begin(); it != impl_->posted.end();) {
        auto& posted = it->second;
        if (posted.notificationId != 0 && which(posted.notificationId)) {
            posted.notificationId = 0;
            if (!posted.inFlight && posted.waiting.empty()) {
                it = impl_->posted.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void NotificationCenter::actionInvoked(uint32_t notificationId, const std::string& actionKey) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    if (notificationId == 0 || actionKey == NotificationResponse::dismissActionIdentifier) return;
    respond(notificationId, actionKey);
}

void NotificationCenter::respond(uint32_t notificationId, const std::string& actionIdentifier) {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    // The server tells every client about every notification: only a notification of this
    // center, and only an answer it asked for, is reported, once.
    auto it = std::find_if(impl_->posted.begin(), impl_->posted.end(),
                           [&](const auto& entry) { return entry.second.notificationId == notificationId; });
    if (it == impl_->posted.end()) return;
    auto& answers = it->second.answers;
    bool dismissal = actionIdentifier == NotificationResponse::dismissActionIdentifier;
    if (dismissal ? !answers.dismissal
                  : std::find(answers.actions.begin(), answers.actions.end(), actionIdentifier) == answers.actions.end())
        return;
    answers = {};
    auto delegate = impl_->delegate.lock();
    if (!delegate) return;
    // Nothing needs to wait for the delegate on this desktop: the completion has nothing left to do.
    delegate->didReceiveNotificationResponse(*this, NotificationResponse(it->first, actionIdentifier), [] {});
}

void NotificationCenter::serverAppeared() {
    AMPORA_ASSERT_ON_QUEUE(impl_->bus->queue());
    // What an earlier server showed went with it; the new one numbers its notifications afresh.
    forgetShown([](uint32_t) { return true; });
    if (auto delegate = impl_->delegate.lock()) delegate->notificationServerDidAppear(*this);
}

} // namespace ampora::desktopnotifications

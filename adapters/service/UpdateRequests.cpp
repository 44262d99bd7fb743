/*
 * Carries an install request from the bus to the main queue and its answer back. A call arrives on
 * the bus's queue, the install handler decides on the main queue, and a second job on the bus's
 * queue sends either an empty reply or the refusal's error. The exported object keeps only a weak
 * pointer to the connection, while the owner that publish() returns holds a strong one.
 */
#include "adapters/service/UpdateRequests.h"

#include "adapters/bus/BusConnection.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"
#include "dbus/com.ampora.Updater.adaptor.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::service {

// The exported object; its interface and members are those generated from the XML. The request
// is answered later (Method.Async in the XML), once the main queue has decided.
class UpdateRequests::ExportedUpdater final : public sdbus::AdaptorInterfaces<com::ampora::Updater_adaptor> {
public:
    // The bus must be alive here: the base class is built from bus.lock() before bus_ takes the
    // pointer over.
    ExportedUpdater(std::weak_ptr<bus::BusConnection> bus, dispatch::SerialQueue& mainQueue,
                    InstallHandler install)
        : AdaptorInterfaces(bus.lock()->connection(), kUpdaterPath), bus_(std::move(bus)),
          mainQueue_(mainQueue), install_(std::move(install)) {
        // Comes last, when the members are set, because requests can reach the object from here
        // on.
        registerAdaptor();
    }
    ~ExportedUpdater() { unregisterAdaptor(); }

private:
    void InstallUpdate(sdbus::Result<>&& r) override {
        // A Result can be moved but not copied; sharing it lets both jobs below capture it.
        auto result = std::make_shared<sdbus::Result<>>(std::move(r));
        // Read now, because the current message is known only while this handler runs. The job
        // captures copies and not this, so a request already queued may call install after the
        // object is gone.
        std::string sender = getObject().getCurrentlyProcessedMessage()->getSender();
        // The updater lives on the main queue; the answer goes back to the bus's.
        mainQueue_.async([bus = bus_, install = install_, result, sender] {
            std::optional<InstallRefusal> refused = install();
            if (refused)
                log::helperLog().info("install request from {} refused: {}", sender, refused->message);
            else
                log::helperLog().info("install request from {}: installing the offered update", sender);
            // The decision stands even when the connection has gone; then no answer is sent.
            auto b = bus.lock();
            if (!b) return;
            b->async([result, refused] {
                if (refused)
                    result->returnError(sdbus::Error(refused->errorName, refused->message));
                else
                    result->returnResults();
            });
        });
    }

    std::weak_ptr<bus::BusConnection> bus_;
    dispatch::SerialQueue& mainQueue_;
    InstallHandler install_;
};

std::unique_ptr<UpdateRequests> UpdateRequests::publish(std::shared_ptr<bus::BusConnection> bus,
                                                        dispatch::SerialQueue& mainQueue,
                                                        InstallHandler install) {
    if (!bus) return nullptr; // the bus's opening has logged why
    // The connection is served already: exported on its queue.
    auto object = bus->queue().sync([&]() -> std::unique_ptr<ExportedUpdater> {
        // sync returns only after this has run, so the captured references stay valid.
        try {
            return std::make_unique<ExportedUpdater>(bus, mainQueue, std::move(install));
        } catch (const sdbus::Error& e) {
            log::helperLog().error("cannot serve {} on the session bus: {}", kUpdaterPath, e.getMessage());
            return nullptr;
        }
    });
    if (!object) return nullptr;
    return std::unique_ptr<UpdateRequests>(new UpdateRequests(std::move(bus), std::move(object)));
}

UpdateRequests::UpdateRequests(std::shared_ptr<bus::BusConnection> bus, std::unique_ptr<ExportedUpdater> object)
    : bus_(std::move(bus)), object_(std::move(object)) {}

UpdateRequests::~UpdateRequests() {
    auto object = std::shared_ptr<ExportedUpdater>(std::move(object_));
    bus_->async([object] {});
}

std::string UpdateRequests::uniqueName() const { return bus_->uniqueName(); }

} // namespace ampora::service

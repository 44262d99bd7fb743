#pragma once
// The agent's install request on the session bus: the object /com/ampora/Updater, interface
// com.ampora.Updater (dbus/com.ampora.Updater.xml), beside the device observer's object on the
// same connection and well-known name. It is the road to an offered update where the
// notification server shows no buttons (ampora-ctl install-update). Any peer on the user's own
// session bus may ask; it installs only what the user has just been offered and not put off, and
// the install verifies the archive's signature as always.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ampora::bus {
class BusConnection;
}
namespace ampora::dispatch {
class SerialQueue;
}

namespace ampora::service {

inline constexpr const char* kUpdaterPath = "/com/ampora/Updater";
// The errors a request is answered with when nothing is installed; the message says why.
inline constexpr const char* kNothingOfferedError = "com.ampora.Updater.Error.NothingOffered";
inline constexpr const char* kDeclinedError = "com.ampora.Updater.Error.Declined";
inline constexpr const char* kExpiredError = "com.ampora.Updater.Error.Expired";
inline constexpr const char* kFailedError = "com.ampora.Updater.Error.Failed";
inline constexpr const char* kInstallingError = "com.ampora.Updater.Error.Installing";

// Why a request installs nothing: the error it is answered with (one of the above) and why, in
// English, for the log and the requester.
struct InstallRefusal {
    const char* errorName;
    std::string message;
};

class UpdateRequests {
public:
    // Runs on the main queue for each request: none once the install of the offered update has
    // started, otherwise why nothing is installed.
    using InstallHandler = std::function<std::optional<InstallRefusal>()>;

    // Serves the object on bus, a session-bus connection that is served already; install runs on
    // mainQueue (which outlives this). None, logged, without a bus or when the object cannot be
    // exported. Publish it before the well-known name is owned, so that a request that activated
    // the agent finds it.
    static std::unique_ptr<UpdateRequests> publish(std::shared_ptr<bus::BusConnection> bus,
                                                   dispatch::SerialQueue& mainQueue, InstallHandler install);
    ~UpdateRequests();

    // The connection's unique name (for test programs that own no well-known name).
    std::string uniqueName() const;

private:
    class ExportedUpdater;
    UpdateRequests(std::shared_ptr<bus::BusConnection> bus, std::unique_ptr<ExportedUpdater> object);

    std::shared_ptr<bus::BusConnection> bus_;
    std::unique_ptr<ExportedUpdater> object_; // used and destroyed on the bus's queue
};

} // namespace ampora::service

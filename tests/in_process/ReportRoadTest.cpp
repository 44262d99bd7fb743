// The order of one device report over the real suite file: the low-battery warning goes out from
// the entries merged in memory, without waiting for the durable write; the clients hear of the
// report only once the file holds its entries, and a write that fails holds back neither.
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "core/ConnectionCenter.h"
#include "tests/LogCapture.h"
#include "tests/in_process/Fakes.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace ampora;
using namespace std::chrono_literals;

namespace {

// What the report did, in its order: "posted <device>", "withdrawn <device>", "pushed <level in
// the file>". Any thread.
struct Road {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    // While set, the new file's fsync waits until it is cleared (at most 5 s); fails: it fails.
    bool holdWrite = false, writeHeld = false, failWrite = false;

    void add(std::string event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    template <typename Predicate> bool waitFor(Predicate predicate) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 5s, predicate);
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(mutex);
        return events;
    }
};

// A client that notes, when a push reaches it, the mouse's level in the file.
class FileReadingClient final : public core::Client {
  public:
    FileReadingClient(Road& road, std::filesystem::path file) : road_(road), file_(std::move(file)) {}
    const std::string& name() const override { return name_; }
    std::string description() const override { return name_; }
    std::chrono::steady_clock::time_point lastHeard() const override { return {}; }
    void heardFrom() override {}
    Standing standing() const override { return Standing::ordinary; }
    int processIdentifier() const override { return 0; }
    void didUpdateDevices(const devices::SharedDevices&, const PushFailed&) override {
        const std::string text = test::readFile(file_);
        const auto level = text.find("<key>lastRecordedBatteryPercentageLevel</key>");
        const auto value = text.find("<integer>", level);
        road_.add("pushed " + (level == std::string::npos
                                   ? std::string("(none)")
                                   : text.substr(value + 9, text.find('<', value + 9) - value - 9)));
    }
    void setInvalidationHandler(std::function<void()>) override {}
    void invalidate() override {}

  private:
    Road& road_;
    const std::filesystem::path file_;
    const std::string name_ = ":1.1";
};

} // namespace

TEST(ReportRoad, TheWarningLeavesBeforeTheWriteAndThePushAfterIt) {
    enum class Write { held, fails };
    for (Write write : {Write::held, Write::fails}) {
        SCOPED_TRACE(write == Write::held ? "write held up" : "write fails");
        test::LogCapture capture;
        test::TempDir tmp;
        const auto file = tmp / "suite.plist";
        Road road;
        auto files = suite::FileOperations::system();
        files.fsync = [&road, system = suite::FileOperations::system()](int fd) {
            std::unique_lock guard(road.mutex);
            if (road.failWrite) {
                errno = EIO;
                return -1;
            }
            if (road.holdWrite) {
                road.writeHeld = true;
                road.changed.notify_all();
                road.changed.wait_for(guard, 5s, [&] { return !road.holdWrite; });
            }
            return system.fsync(fd);
        };
        suite::SuiteDefaults suite(file, files);
        test::FakeClock clock;
        auto provider = std::make_shared<test::FakeDeviceProvider>();
        core::ConnectionCenter::Environment env;
        env.deviceProviders = [provider] {
            return std::vector<std::shared_ptr<devices::DeviceProvider>>{provider};
        };
        env.preferences = std::make_shared<suite::PreferencesCenter>(suite);
        env.clock = &clock;
        env.postLowBatteryNotification = [&road](const devices::Device& d, std::function<void(bool)>) {
            road.add("posted " + d.identifier());
        };
        env.withdrawLowBatteryNotification = [&road](const std::string& id) { road.add("withdrawn " + id); };
        auto center = core::ConnectionCenter::create(env);
        center->acceptClient(std::make_shared<FileReadingClient>(road, file));
        auto report = [&] {
            center->deviceObserver().queue().async(
                [&] { center->deviceObserverDidUpdateDevices(center->deviceObserver()); });
        };

        clock.set(1'000'000);
        provider->set({test::device("m", "Mouse", 50)});
        report();
        ASSERT_TRUE(road.waitFor([&] { return road.events == std::vector<std::string>{"pushed 50"}; }));

        {
            std::lock_guard guard(road.mutex);
            road.holdWrite = write == Write::held;
            road.failWrite = write == Write::fails;
        }
        provider->set({test::device("m", "Mouse", 10)});
        report();
        if (write == Write::held) {
            ASSERT_TRUE(road.waitFor([&] { return road.writeHeld; }));
            // The write is under way and the warning is out; no client has heard yet.
            EXPECT_EQ(road.seen(), (std::vector<std::string>{"pushed 50", "posted m"}));
            std::lock_guard guard(road.mutex);
            road.holdWrite = false;
            road.changed.notify_all();
        }
        ASSERT_TRUE(road.waitFor([&] { return road.events.size() == 3; }));
        center->deviceObserver().queue().sync([] {}); // the report's log lines are out
        // Held: the push finds the new level in the file. Failed: logged, the file as it was, and
        // the clients still hear of the report.
        EXPECT_EQ(road.seen(), (std::vector<std::string>{"pushed 50", "posted m",
                                                         write == Write::held ? "pushed 10" : "pushed 50"}));
        EXPECT_EQ(capture.contains("cannot write preferences file " + file.string() +
                                   ": fsync: " + std::strerror(EIO)),
                  write == Write::fails);

        // Charging again: the withdrawal does not wait for the write either.
        {
            std::lock_guard guard(road.mutex);
            road.failWrite = false;
            road.holdWrite = write == Write::held;
            road.writeHeld = false;
        }
        provider->set({test::device("m", "Mouse", 12, true)});
        report();
        if (write == Write::held) {
            ASSERT_TRUE(road.waitFor([&] { return road.writeHeld; }));
            EXPECT_EQ(road.seen().back(), "withdrawn m");
            std::lock_guard guard(road.mutex);
            road.holdWrite = false;
            road.changed.notify_all();
        }
        ASSERT_TRUE(road.waitFor([&] { return road.events.size() == 5; }));
        EXPECT_EQ(road.seen()[3], "withdrawn m");
        EXPECT_EQ(road.seen()[4], "pushed 12");
        center->deviceObserver().queue().sync([] {}); // the report has ended
    }
}

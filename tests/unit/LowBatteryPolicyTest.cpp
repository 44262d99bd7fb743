/*
 * Drives LowBatteryPolicy with a fake clock and a callback that records posts, so that thresholds
 * and intervals can be tested to the half second. A table lists sequences of device reports; a
 * loop plays each against a fresh policy, handing every check the preceding report as the previous
 * state. After each step it compares who was notified and which "held back" lines were logged. A
 * separate test looks at the stored notification times directly.
 */
#include "notifications/LowBatteryPolicy.h"
#include "platform/log/Log.h"
#include "tests/unit/Fakes.h"

#include <gtest/gtest.h>

using namespace ampora;
using devicekit::PreferenceEntry;
using test::device;

namespace {

// One step: the clock, the device list of this report, and who gets notified.
struct Step {
    // Seconds given to the fake clock. Steps may go backwards, which is how a clock set back is
    // simulated.
    double at;
    // An empty list stands for a disconnected device: the next step then has no previous level for
    // it, so a low level counts as a first report and reaches the interval check.
    std::vector<devicekit::ConcreteDevice> devices;
    std::vector<std::string> notified;
    // The exact log lines expected in this step, in order. The default of none is checked too, so
    // a step that is silent for another reason must not log that it was held back.
    std::vector<std::string> heldBackLines = {};
};

struct PolicyCase {
    const char* what;
    std::vector<PreferenceEntry> entries;
    std::vector<Step> steps;
};

PreferenceEntry on(std::string id) { return {std::move(id), "x", true, 0, 0}; }
PreferenceEntry off(std::string id) { return {std::move(id), "x", false, 0, 0}; }

// The seconds are whole and without sign: a clock 300 s behind the stored time also reads "300s
// ago".
std::string heldBack(const std::string& id, int seconds) {
    return "not notifying user of low battery for " + id + " because last notification was " +
           std::to_string(seconds) + "s ago";
}

} // namespace

// Two conditions meet here. The level must be at most 20 with the previous one at least 20 or
// absent: 21 to 20 and 20 to 20 pass, 19 to 18 does not. Then more than 600 s must separate now
// from the last post, in either direction: 600.0 is held back, 600.5 is not. With the clock set
// back 700 s the policy posts and stores t0 - 700, so at t0 - 100 the gap is exactly 600 and the
// device is held back.
TEST(LowBatteryPolicy, Table) {
    const double t0 = 1'700'000'000.0;
    auto d = [](uint16_t level, bool charging = false) { return device("m", "Mouse", level, charging); };
    std::vector<PolicyCase> cases = {
        {"level 20 notifies, 21 does not", {on("m")}, {{t0, {device("a", "A", 21)}, {}}, {t0, {d(20)}, {"m"}}}},
        {"level 0 notifies", {on("m")}, {{t0, {d(0)}, {"m"}}}},
        {"charging at 5 does not", {on("m")}, {{t0, {d(5, true)}, {}}}},
        {"previous 20 -> 20 passes; the interval decides",
         {on("m")},
         {{t0, {d(20)}, {"m"}}, {t0 + 700, {d(20)}, {"m"}}}},
        {"previous 21 -> 20 notifies", {on("m")}, {{t0, {d(21)}, {}}, {t0 + 1, {d(20)}, {"m"}}}},
        {"previous 19 -> 18 does not", {on("m")}, {{t0, {d(19)}, {"m"}}, {t0 + 700, {d(18)}, {}}}},
        {"charging at 10 then not charging at 10 does not",
         {on("m")},
         {{t0, {d(10, true)}, {}}, {t0 + 1, {d(10)}, {}}}},
        {"15 -> 18 does not; 25 -> 19 notifies",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 + 1, {d(18)}, {}}, {t0 + 700, {d(25)}, {}}, {t0 + 701, {d(19)}, {"m"}}}},
        {"first report at 15 notifies", {on("m")}, {{t0, {d(15)}, {"m"}}}},
        {"entry off", {off("m")}, {{t0, {d(15)}, {}}}},
        {"no entry for the device", {on("other")}, {{t0, {d(15)}, {}}}},
        {"empty entry list", {}, {{t0, {d(15)}, {}}}},
        {"duplicate entries: the first decides", {off("m"), on("m")}, {{t0, {d(15)}, {}}}},
        {"duplicate entries: the first decides (on)", {on("m"), off("m")}, {{t0, {d(15)}, {"m"}}}},
        {"599 s held back, 600.0 held back, 600.5 notifies",
         {on("m")},
         {{t0, {d(15)}, {"m"}},
          {t0 + 599, {}, {}},
          {t0 + 599, {d(15)}, {}, {heldBack("m", 599)}},
          {t0 + 599.5, {}, {}},
          {t0 + 600.0, {d(15)}, {}, {heldBack("m", 600)}},
          {t0 + 600.2, {}, {}},
          {t0 + 600.5, {d(15)}, {"m"}}}},
        {"holding back does not restart the interval: 0, 300, 590, 601",
         {on("m")},
         {{t0, {d(15)}, {"m"}},
          {t0 + 1, {}, {}},
          {t0 + 300, {d(15)}, {}, {heldBack("m", 300)}},
          {t0 + 301, {}, {}},
          {t0 + 590, {d(15)}, {}, {heldBack("m", 590)}},
          {t0 + 591, {}, {}},
          {t0 + 601, {d(15)}, {"m"}}}},
        {"clock set back 300 s: held back, line says 300",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 - 299.5, {}, {}}, {t0 - 300, {d(15)}, {}, {heldBack("m", 300)}}}},
        {"clock set back 700 s: notifies and stores the earlier now",
         {on("m")},
         {{t0, {d(15)}, {"m"}},
          {t0 - 700, {}, {}},
          {t0 - 700, {d(15)}, {"m"}},
          {t0 - 699, {}, {}},
          {t0 - 100, {d(15)}, {}, {heldBack("m", 600)}}}},
        {"reconnect while low within 600 s is held back by the interval",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 + 100, {}, {}}, {t0 + 200, {d(14)}, {}, {heldBack("m", 200)}}}},
        {"two devices sharing an identifier: the first notifies, the second is held back",
         {on("m")},
         {{t0, {d(15), device("m", "Mouse BT", 12)}, {"m"}, {heldBack("m", 0)}}}},
        {"two low devices notify in list order",
         {on("a"), on("b")},
         {{t0, {device("b", "B", 10), device("a", "A", 5)}, {"b", "a"}}}},
    };

    for (auto& c : cases) {
        test::FakeClock clock;
        std::vector<std::string> posted;
        // Captures posted by reference, so the loop can clear it before each step while the policy
        // lives through the whole case and keeps its stored times.
        notifications::LowBatteryPolicy policy(clock, [&](const devicekit::Device& x) { posted.push_back(x.identifier()); });
        devicekit::DeviceList previous;
        int step = 0;
        for (auto& s : c.steps) {
            // A new capture for each step, so that its records hold no lines from earlier steps.
            log::CaptureSink capture;
            clock.set(s.at);
            posted.clear();
            devicekit::DeviceList current;
            for (auto& x : s.devices) current.push_back(std::make_shared<devicekit::ConcreteDevice>(x));
            // Each device is checked against the last report, not against the list being built.
            // Two devices sharing an identifier are therefore both first reports, and the second
            // is stopped by the interval alone, at 0 s.
            for (auto& x : current) policy.checkLowBattery(*x, [&] { return c.entries; }, previous);
            // Only after all checks of this step; earlier, each device would be compared with
            // itself.
            previous = current;
            EXPECT_EQ(posted, s.notified) << c.what << " step " << step;
            std::vector<std::string> lines;
            for (auto& r : capture.records())
                if (r.message.rfind("not notifying", 0) == 0) {
                    lines.push_back(r.message);
                    EXPECT_EQ(r.level, log::Level::info);
                }
            EXPECT_EQ(lines, s.heldBackLines) << c.what << " step " << step;
            ++step;
        }
    }
}

TEST(LowBatteryPolicy, StoresTheTimeOnlyWhenPosting) {
    test::FakeClock clock;
    clock.set(1000.5);
    int posts = 0;
    notifications::LowBatteryPolicy policy(clock, [&](const devicekit::Device&) { ++posts; });
    auto low = device("m", "Mouse", 21);
    policy.checkLowBattery(low, [] { return std::vector<PreferenceEntry>{on("m")}; }, {});
    EXPECT_TRUE(policy.lastSentNotificationDatePerDevice().empty()); // 21 is not low

    // Identifiers that differ only in normalisation share one stored time.
    policy.notifyLowBatteryIfDue(device("caf\xC3\xA9", "A", 5));
    // 99.5 s after the first post, well inside the 600 s interval.
    clock.set(1100);
    // The first spelling has é as one code point, this one as e plus a combining accent. Were they
    // stored separately, this call would post again and posts would be 2.
    policy.notifyLowBatteryIfDue(device("cafe\xCC\x81", "A", 5));
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(policy.lastSentNotificationDatePerDevice().size(), 1u);
    // Still the time of the first post: being held back must not move it to 1100.
    EXPECT_DOUBLE_EQ(clock::secondsBetween(clock::Date{}, policy.lastSentNotificationDatePerDevice().begin()->second),
                     1000.5);
}

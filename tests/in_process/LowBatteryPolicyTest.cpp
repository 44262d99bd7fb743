/*
 * Runs LowBatteryPolicy on a hand-set clock and made-up device lists, and checks who is told of a
 * low battery, when the 600 s interval holds a warning back and which standing warnings are stale.
 * The policy posts through a callback, which here notes the identifier and shows nothing. The
 * table tests replay reports in order and check each device against the list of the report before,
 * so that list has to be carried from step to step. The other tests call the policy's further
 * methods directly, with warnings posted just before or adopted from an earlier run.
 */
#include "core/notifications/LowBatteryPolicy.h"
#include "base/log/Log.h"
#include "tests/in_process/Fakes.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::coarseDevice;
using test::device;

namespace {

// One step: the clock, the device list of this report, and who gets notified.
struct Step {
    // Seconds given to the fake clock before the list is checked. Steps need not go forward: some
    // cases set the clock back.
    double at;
    std::vector<devices::ConcreteDevice> devices;
    // Identifiers in the order of the posts, compared as a whole, so an extra post or a swapped
    // pair fails too.
    std::vector<std::string> notified;
    // Left out, it still checks something: the step must then log no line that starts with "not
    // notifying".
    std::vector<std::string> heldBackLines = {};
};

// The entries stay the same through all steps of a case; the clock and the devices are what
// change.
struct PolicyCase {
    const char* what;
    std::vector<PreferenceEntry> entries;
    std::vector<Step> steps;
};

// The name "x" matches no device name used here, so an entry can take effect by its identifier
// alone.
PreferenceEntry on(std::string id) { return {std::move(id), "x", true, 0, 0}; }
PreferenceEntry off(std::string id) { return {std::move(id), "x", false, 0, 0}; }

// Must equal the logged line in full. The seconds are whole and carry no sign: a clock set back by
// 300 s gives 300, not -300.
std::string heldBack(const std::string& id, int seconds) {
    return "not notifying user of low battery for " + id + " because last notification was " +
           std::to_string(seconds) + "s ago";
}

} // namespace

// A warning needs a known level of 20 or less, no charging and an entry that is on. It also needs
// a change: a device already below 20 and draining in the previous list is passed over without a
// log line (19 to 18), while a previous 20 does not count as already told (20 to 20). The interval
// is asked last, and a warning it stops leaves a line in the log.
TEST(LowBatteryPolicy, Table) {
    const double t0 = 1'700'000'000.0;
    auto d = [](uint16_t level, bool charging = false) { return device("m", "Mouse", level, charging); };
    // The device carries the number although its kind is unknown, so a check that looked at the
    // number alone would fail: 10 would be told as low.
    auto unknown = [](uint16_t standIn) { return test::coarseDevice("m", standIn, devices::BatteryLevelKind::unknown); };
    // An empty list between two low reports makes the device new again, so the interval alone
    // decides. After a post at t0, 599 s and exactly 600 s are held back and 600.5 s passes. A
    // held-back try leaves the stored time alone: were 590 stored, the report at 601 would come 11
    // s later and stay silent. With the clock set back the distance counts: 300 s is held back,
    // 700 s posts and stores t0 - 700, from which t0 - 100 is 600 s away and held back again.
    std::vector<PolicyCase> cases = {
        {"level 20 notifies, 21 does not", {on("m")}, {{t0, {device("a", "A", 21)}, {}}, {t0, {d(20)}, {"m"}}}},
        {"level 0 notifies", {on("m")}, {{t0, {d(0)}, {"m"}}}},
        {"charging at 5 does not", {on("m")}, {{t0, {d(5, true)}, {}}}},
        {"previous 20 -> 20 passes; the interval decides",
         {on("m")},
         {{t0, {d(20)}, {"m"}}, {t0 + 700, {d(20)}, {"m"}}}},
        {"previous 21 -> 20 notifies", {on("m")}, {{t0, {d(21)}, {}}, {t0 + 1, {d(20)}, {"m"}}}},
        {"previous 19 -> 18 does not", {on("m")}, {{t0, {d(19)}, {"m"}}, {t0 + 700, {d(18)}, {}}}},
        // Nothing is posted while a device charges, so one taken off the charger while low is told
        // once; the interval still holds.
        {"charging at 10, then unplugged at 10 notifies, then 9 does not",
         {on("m")},
         {{t0, {d(10, true)}, {}}, {t0 + 1, {d(10)}, {"m"}}, {t0 + 2, {d(9)}, {}}}},
        {"charging at 5 then 4 does not", {on("m")}, {{t0, {d(5, true)}, {}}, {t0 + 1, {d(4, true)}, {}}}},
        {"charging at 5, unplugged at 4 notifies", {on("m")}, {{t0, {d(5, true)}, {}}, {t0 + 1, {d(4)}, {"m"}}}},
        {"told at 15, charged a while, unplugged within 600 s: held back",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 + 60, {d(15, true)}, {}}, {t0 + 120, {d(16)}, {}, {heldBack("m", 120)}}}},
        {"told at 15, charged a while, unplugged after 600 s: told again",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 + 60, {d(15, true)}, {}}, {t0 + 700, {d(14)}, {"m"}}}},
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
        // A device that gave no reading is never told; its stand-in number (low or not) says nothing,
        // and a warning that stood through it is not raised again.
        {"unknown level: never told", {on("m")}, {{t0, {unknown(10)}, {}}, {t0 + 1, {unknown(5)}, {}}}},
        {"told at 15, an unknown reading, 15 again: not told again",
         {on("m")},
         {{t0, {d(15)}, {"m"}}, {t0 + 700, {unknown(50)}, {}}, {t0 + 1400, {d(15)}, {}}}},
        {"unknown, then a reading of 15: told", {on("m")}, {{t0, {unknown(50)}, {}}, {t0 + 1, {d(15)}, {"m"}}}},
        {"a coarse low level is told by its stand-in number",
         {on("m")},
         {{t0, {test::coarseDevice("m", 55, devices::BatteryLevelKind::normal)}, {}},
          {t0 + 1, {test::coarseDevice("m", 10, devices::BatteryLevelKind::low)}, {"m"}}}},
        {"two low devices notify in list order",
         {on("a"), on("b")},
         {{t0, {device("b", "B", 10), device("a", "A", 5)}, {"b", "a"}}}},
    };

    for (auto& c : cases) {
        // Clock, policy and previous list are new for each case, so no stored time reaches the
        // next one.
        test::FakeClock clock;
        std::vector<std::string> posted;
        // The callback holds a reference to posted, which is declared before the policy and so
        // outlives it.
        notifications::LowBatteryPolicy policy(
            clock, [&](const devices::Device& x, notifications::LowBatteryPolicy::Posting) { posted.push_back(x.identifier()); });
        devices::DeviceList previous;
        int step = 0;
        for (auto& s : c.steps) {
            // One capture per step, so that held-back lines of an earlier step are not counted
            // again.
            test::LogCapture capture;
            clock.set(s.at);
            posted.clear();
            devices::DeviceList current;
            for (auto& x : s.devices) current.push_back(std::make_shared<devices::ConcreteDevice>(x));
            // previous changes only after the whole list is checked, so two devices sharing an
            // identifier see the same past. The first posts at t0; the second then finds that time
            // stored and is held back at 0 s.
            for (auto& x : current) policy.checkLowBattery(*x, [&] { return c.entries; }, previous);
            previous = current;
            EXPECT_EQ(posted, s.notified) << c.what << " step " << step;
            std::vector<std::string> lines;
            // Other lines logged during the step are passed over; the prefix picks those the step
            // has to account for.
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

// A level above the threshold stores no time, and a warning held back does not move the time
// already stored.
TEST(LowBatteryPolicy, StoresTheTimeOnlyWhenPosting) {
    test::FakeClock clock;
    clock.set(1000.5);
    int posts = 0;
    notifications::LowBatteryPolicy policy(clock,
                                           [&](const devices::Device&, notifications::LowBatteryPolicy::Posting) { ++posts; });
    // The entry is on and the previous list is empty, so the level, one above the threshold, is
    // all that stops this post.
    auto low = device("m", "Mouse", 21);
    policy.checkLowBattery(low, [] { return std::vector<PreferenceEntry>{on("m")}; }, {});
    EXPECT_TRUE(policy.lastSentNotificationDatePerDevice().empty()); // 21 is not low

    // Identifiers that differ only in normalisation share one stored time.
    policy.notifyLowBatteryIfDue(device("caf\xC3\xA9", "A", 5));
    // 99.5 s after the first post and so inside the interval: the second spelling is held back if
    // it is taken for the same device.
    clock.set(1100);
    // Here the accented letter is an e followed by a combining accent (CC 81); above it was a
    // single code point (C3 A9). Compared byte by byte they would be two devices and post twice.
    policy.notifyLowBatteryIfDue(device("cafe\xCC\x81", "A", 5));
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(policy.lastSentNotificationDatePerDevice().size(), 1u);
    // Still the time of the first post and not 1100. Date{} is the zero from which the fake clock
    // counts.
    EXPECT_DOUBLE_EQ(clock::secondsBetween(clock::Date{}, policy.lastSentNotificationDatePerDevice().begin()->second),
                     1000.5);
}

// A post that found no notification server is handed back; it must not spend the interval nor
// make the device "already low" for ever.
TEST(LowBatteryPolicy, PostThatFoundNoServerDoesNotCount) {
    const double t0 = 1'700'000'000.0;
    auto d = [](uint16_t level, bool charging = false) { return device("m", "Mouse", level, charging); };
    // report replays a list as in the table, noServer hands an earlier post back to the policy,
    // and serverAppears tells it that a server is there now.
    enum Kind { report, noServer, serverAppears };
    struct Event {
        Kind kind;
        double at;
        std::vector<devices::ConcreteDevice> devices = {}; // report: the list
        std::vector<std::string> notified = {};
        int posting = -1; // noServer: which post (in order made) found no server; -1 the last
    };
    // Handing a post back restores the time before it: with posts at t0 and t0 + 700 and the
    // second handed back, t0 counts again, so t0 + 702 posts. A newer post is left alone: with
    // posts at t0 and t0 + 701 and the first handed back, t0 + 701 stands, t0 + 703 is held back
    // and the server's arrival tells nothing.
    struct Case {
        const char* what;
        std::vector<Event> events;
    } cases[] = {
        {"told once when a server appears, while still low",
         {{report, t0, {d(10)}, {"m"}},
          {noServer, t0},
          {report, t0 + 5, {d(9)}, {}},
          {serverAppears, t0 + 10, {}, {"m"}},
          {serverAppears, t0 + 20, {}, {}},
          {report, t0 + 30, {d(8)}, {}}}},
        {"charging by the time a server appears: not told",
         {{report, t0, {d(10)}, {"m"}}, {noServer, t0}, {report, t0 + 5, {d(10, true)}, {}},
          {serverAppears, t0 + 10, {}, {}}}},
        {"a post that was shown owes nothing", {{report, t0, {d(10)}, {"m"}}, {serverAppears, t0 + 10, {}, {}}}},
        {"the window is not spent", {{report, t0, {d(15)}, {"m"}}, {noServer, t0}, {report, t0 + 1, {d(25)}, {}},
                                     {report, t0 + 2, {d(15)}, {"m"}}}},
        {"the earlier notification's time comes back",
         {{report, t0, {d(15)}, {"m"}},
          {report, t0 + 1, {d(25)}, {}},
          {report, t0 + 700, {d(15)}, {"m"}},
          {noServer, t0 + 700},
          {report, t0 + 701, {d(25)}, {}},
          {report, t0 + 702, {d(15)}, {"m"}}}},
        {"a later post decides",
         {{report, t0, {d(15)}, {"m"}},
          {report, t0 + 1, {d(25)}, {}},
          {report, t0 + 701, {d(15)}, {"m"}},
          {noServer, t0 + 701, {}, {}, 0},
          {report, t0 + 702, {d(25)}, {}},
          {report, t0 + 703, {d(15)}, {}},
          {serverAppears, t0 + 704, {}, {}}}},
        {"a device gone by then is not told",
         {{report, t0, {d(10)}, {"m"}}, {noServer, t0}, {report, t0 + 5, {}, {}}, {serverAppears, t0 + 10, {}, {}}}},
    };

    for (auto& c : cases) {
        test::FakeClock clock;
        std::vector<std::string> posted;
        // Kept through the whole case, while posted is emptied at each event: a post may be handed
        // back several events later and is then found by its place here.
        std::vector<notifications::LowBatteryPolicy::Posting> postings;
        notifications::LowBatteryPolicy policy(
            clock, [&](const devices::Device& x, notifications::LowBatteryPolicy::Posting posting) {
                posted.push_back(x.identifier());
                postings.push_back(std::move(posting));
            });
        auto entries = [] { return std::vector<PreferenceEntry>{on("m")}; };
        devices::DeviceList previous;
        int step = 0;
        for (auto& e : c.events) {
            clock.set(e.at);
            posted.clear();
            if (e.kind == report) {
                devices::DeviceList current;
                for (auto& x : e.devices) current.push_back(std::make_shared<devices::ConcreteDevice>(x));
                for (auto& x : current) policy.checkLowBattery(*x, entries, previous);
                previous = current;
            } else if (e.kind == noServer) {
                // Ends the test before back() is called on an empty vector, which would be
                // undefined.
                ASSERT_FALSE(postings.empty()) << c.what;
                // A negative number takes the last post made; the case that gives 0 hands back the
                // first one after a second was made.
                policy.postFoundNoServer(e.posting < 0 ? postings.back() : postings.at(e.posting));
            } else {
                // previous is by now the latest report, so a device that has left it, or charges
                // in it, is not told.
                policy.notificationServerAppeared(previous, entries);
            }
            EXPECT_EQ(posted, e.notified) << c.what << " step " << step;
            ++step;
        }
    }
}

// A device told of its low battery is stale once it charges, is back above the threshold or is
// gone, once; a device never told, still low and draining, or whose level is unknown, is not.
TEST(LowBatteryPolicy, StaleNotifications) {
    test::FakeClock clock;
    clock.set(1000);
    notifications::LowBatteryPolicy policy(clock, [](const devices::Device&, notifications::LowBatteryPolicy::Posting) {});
    auto list = [](std::vector<devices::ConcreteDevice> devices) {
        devices::DeviceList out;
        for (auto& d : devices) out.push_back(std::make_shared<devices::ConcreteDevice>(d));
        return out;
    };
    // Called directly, so no entry and no previous list is needed. Both posts are made at 1000 and
    // leave two warnings standing.
    policy.notifyLowBatteryIfDue(device("caf\xC3\xA9", "Mouse", 5));
    policy.notifyLowBatteryIfDue(device("k", "Keyboard", 5));
    using V = std::vector<std::string>;
    // Listed under another normalisation, still draining: nothing stale; the never-told headset neither.
    EXPECT_EQ(policy.staleNotifications(list({device("cafe\xCC\x81", "Mouse", 4), device("k", "Keyboard", 5),
                                              device("h", "Headset", 5, true)})),
              V{});
    // Charging is enough to end a warning, even at level 4.
    EXPECT_EQ(policy.staleNotifications(list({device("caf\xC3\xA9", "Mouse", 4, true), device("k", "Keyboard", 5)})),
              V{"caf\xC3\xA9"});
    // The first device still charges but was returned by the call before, so it is not named
    // again. The keyboard is stale because it is missing from the list.
    EXPECT_EQ(policy.staleNotifications(list({device("caf\xC3\xA9", "Mouse", 4, true)})), V{"k"});
    // Both were returned already, so nothing is left to name although both are gone.
    EXPECT_EQ(policy.staleNotifications({}), V{});

    // A Bluetooth battery never says it charges: its level back above the threshold is enough.
    policy.notifyLowBatteryIfDue(device("b", "Earbuds", 15));
    clock.set(2000);
    policy.notifyLowBatteryIfDue(device("t", "Touchpad", 10));
    using devices::BatteryLevelKind;
    // 20 is at the threshold and not above it, so the earbuds' warning stands. The touchpad's 50
    // belongs to an unknown reading and must not pass for a recovered battery.
    EXPECT_EQ(policy.staleNotifications(list({device("b", "Earbuds", 20), coarseDevice("t", 50, BatteryLevelKind::unknown)})),
              V{});
    EXPECT_EQ(policy.staleNotifications(list({device("b", "Earbuds", 21), coarseDevice("t", 50, BatteryLevelKind::unknown)})),
              V{"b"});
    // A known coarse reading ends the touchpad's warning, which the unknown readings had left
    // standing. The earbuds are missing here but were returned before.
    EXPECT_EQ(policy.staleNotifications(list({coarseDevice("t", 55, BatteryLevelKind::normal)})), V{"t"});
}

// Warnings an earlier run left on screen: at this run's first report, those that no longer hold
// (charging, back above the threshold, gone) are stale; one still low is told again at once (its
// notification then replaces the standing one), the interval not counting the earlier run's post.
TEST(LowBatteryPolicy, StandingNotificationsOfAnEarlierRun) {
    test::FakeClock clock;
    clock.set(1000);
    std::vector<std::string> posted;
    notifications::LowBatteryPolicy policy(clock, [&](const devices::Device& device, notifications::LowBatteryPolicy::Posting) {
        posted.push_back(device.identifier());
    });
    // Comes before the first report: none of these was posted in this run, so the policy can learn
    // of them only here.
    policy.adoptStandingNotifications({"charging", "above", "gone", "low"});
    devices::DeviceList first;
    for (auto& d : {device("charging", "A", 5, true), device("above", "B", 60), device("low", "C", 10)})
        first.push_back(std::make_shared<devices::ConcreteDevice>(d));
    // "low" has no time stored in this run, and the empty previous list makes it new, so it posts.
    // The other two have no entry, and would not be told with one: the first charges, the second
    // is at 60.
    for (auto& d : first) policy.checkLowBattery(*d, [] { return std::vector<PreferenceEntry>{on("low")}; }, {});
    EXPECT_EQ(posted, std::vector<std::string>{"low"});
    auto stale = policy.staleNotifications(first);
    // Sorted because the test leaves the order of the result open.
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(stale, (std::vector<std::string>{"above", "charging", "gone"}));
    // The three already returned are not named again; "low", still standing until now, is gone
    // from this empty list.
    EXPECT_EQ(policy.staleNotifications({}), std::vector<std::string>{"low"});
}

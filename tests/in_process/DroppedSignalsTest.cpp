// The summary of signals dropped for their sender: a flood from one sender gives one line a
// minute, with the count of the drops between.
#include "adapters/bus/DroppedSignals.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ampora::bus::DroppedSignals;

namespace {

struct Table {
    DroppedSignals::Clock::time_point now{};
    DroppedSignals signals{[this] { return now; }, 2};
    int bus = 0;

    std::vector<std::string> drop(const std::string& sender) {
        return signals.dropped(&bus, sender, [&] { return "ignored a signal from " + sender; });
    }
};

using Lines = std::vector<std::string>;

TEST(DroppedSignals, AFloodFromOneSenderGivesOneLineAMinuteWithTheCount) {
    Table t;
    EXPECT_EQ(t.drop(":1.9"), Lines{"ignored a signal from :1.9"});
    for (int i = 0; i < 10000; ++i) {
        t.now += 5ms;
        ASSERT_TRUE(t.drop(":1.9").empty()) << i;
    }
    t.now += 10s; // 60 s after the first line
    EXPECT_EQ(t.drop(":1.9"),
              Lines{"ignored a signal from :1.9; 10000 more from :1.9 dropped since the last line about it"});
    t.now += 59s;
    EXPECT_TRUE(t.drop(":1.9").empty());
    t.now += 1h;
    EXPECT_EQ(t.drop(":1.9"),
              Lines{"ignored a signal from :1.9; 1 more from :1.9 dropped since the last line about it"});
    // A quiet minute: the next line has no count.
    t.now += 61s;
    EXPECT_EQ(t.drop(":1.9"), Lines{"ignored a signal from :1.9"});
    // The same name on another bus is another sender.
    int otherBus = 0;
    EXPECT_EQ(t.signals.dropped(&otherBus, ":1.9", [] { return std::string("other bus"); }), Lines{"other bus"});
}

TEST(DroppedSignals, TheTableIsBoundedAndAFullOneStillSaysOneLineAMinute) {
    Table t; // two places
    EXPECT_EQ(t.drop(":1.1").size(), 1u);
    EXPECT_TRUE(t.drop(":1.1").empty());
    EXPECT_EQ(t.drop(":1.2").size(), 1u);
    // Full, both minutes running: newcomers share one place, one line a minute between them.
    EXPECT_EQ(t.drop(":1.3"), Lines{"ignored a signal from :1.3"});
    for (int i = 4; i < 1000; ++i) ASSERT_TRUE(t.drop(":1." + std::to_string(i)).empty()) << i;
    // After the minute, a newcomer takes the place of the senders whose minute is over; what they
    // had pending is said as they leave.
    t.now += 60s;
    EXPECT_EQ(t.drop(":1.1000"), (Lines{"996 more signals from senders past the table's bound dropped since the "
                                        "last line about it",
                                        "1 more signals from :1.1 dropped since the last line about it",
                                        "ignored a signal from :1.1000"}));
    EXPECT_EQ(t.drop(":1.1001"), Lines{"ignored a signal from :1.1001"});
}

} // namespace

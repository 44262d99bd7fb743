#include "base/log/Log.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace ampora;

// Tests install captures while the agent's threads (bus queues, the device observer) go on
// logging: a capture must come and go without disturbing them.
TEST(LogCapture, ComesAndGoesWhileOtherThreadsLog) {
    std::atomic<int> running{2};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&running, t] {
            for (int i = 0; i < 3000; ++i) log::helperLog().debug("background line {} of thread {}", i, t);
            --running;
        });
    for (int round = 0; round < 50 || running > 0; ++round) {
        test::LogCapture capture;
        log::helperLog().info("round {}", round);
        EXPECT_EQ(capture.count("round " + std::to_string(round)), 1u);
    }
    for (auto& t : loggers) t.join();
}

// Lines logged while a LinesAfter lives on the thread go out when it ends, in their order (an
// inner one adds to the outer); other threads' lines are not held.
TEST(LogLinesAfter, HoldsThisThreadsLinesUntilItEnds) {
    test::LogCapture capture;
    {
        log::LinesAfter outer;
        log::helperLog().debug("held {}", 1);
        {
            log::LinesAfter inner;
            log::helperLog().error("held {}", 2);
        }
        std::thread([] { log::helperLog().info("other thread"); }).join();
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"other thread"});
        log::helperLog().info("held {}", 3);
    }
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"other thread", "held 1", "held 2", "held 3"}));
    auto records = capture.records();
    EXPECT_EQ(records[2].level, log::Level::error);
    log::helperLog().debug("not held");
    EXPECT_EQ(capture.messages().back(), "not held");
}

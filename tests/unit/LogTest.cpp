#include "platform/log/Log.h"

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
        log::CaptureSink capture;
        log::helperLog().info("round {}", round);
        EXPECT_EQ(capture.count("round " + std::to_string(round)), 1u);
    }
    for (auto& t : loggers) t.join();
}

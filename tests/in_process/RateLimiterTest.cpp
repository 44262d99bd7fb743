// A rate limiter runs its action in the queue's next turn after a calm, at most once per
// interval while requests keep coming, at a deadline asked for unless a request comes first,
// and never once it is gone.
#include "base/dispatch/RateLimiter.h"
#include "base/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ampora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kInterval = 300ms;
// What a loaded machine may add to a run's time; a run never comes early.
constexpr auto kLate = 250ms;

struct Window {
    Clock::duration from, to;
};

} // namespace

TEST(RateLimiter, RunsOncePerIntervalAtTheEarliestTimeAskedFor) {
    using Limiter = dispatch::RateLimiter;
    struct Case {
        const char* what;
        bool counts; // what the action answers: whether its run starts an interval
        std::function<void(std::unique_ptr<Limiter>&)> act;
        std::vector<Window> runs; // after act began
    };
    const Case cases[] = {
        {"a request after a calm runs in the next turn", true,
         [](auto& l) {
             l->request();
             l->request();
         },
         {{0ms, kLate}}},
        {"requests within the interval of a run wait for its end", true,
         [](auto& l) {
             l->run();
             l->request();
             l->request();
         },
         {{0ms, kLate}, {kInterval, kInterval + kLate}}},
        {"a run that did not count paces nothing", false,
         [](auto& l) {
             l->run();
             l->request();
         },
         {{0ms, kLate}, {0ms, kLate}}},
        {"a deadline runs at its time", true, [](auto& l) { l->requestBy(Clock::now() + 100ms); },
         {{100ms, 100ms + kLate}}},
        {"a request overtakes a later deadline", true,
         [](auto& l) {
             l->run();
             l->requestBy(Clock::now() + 10s);
             l->request();
         },
         {{0ms, kLate}, {kInterval, kInterval + kLate}}},
        {"a run on its way covers a deadline", true,
         [](auto& l) {
             l->request();
             l->requestBy(Clock::now() + 100ms);
         },
         {{0ms, kLate}}},
        {"nothing runs once the limiter is gone", true,
         [](auto& l) {
             l->request();
             l.reset();
         },
         {}},
    };
    for (const auto& c : cases) {
        dispatch::SerialQueue queue("rate limiter");
        std::vector<Clock::time_point> runs; // used only on the queue
        std::unique_ptr<Limiter> limiter;
        Clock::time_point began;
        queue.sync([&] {
            limiter = std::make_unique<Limiter>(queue, kInterval, [&] {
                runs.push_back(Clock::now());
                return c.counts;
            });
            began = Clock::now();
            c.act(limiter);
        });
        std::this_thread::sleep_for(kInterval * 2 + kLate);
        queue.sync([&] { limiter.reset(); });
        ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_GE(runs[i] - began, c.runs[i].from) << c.what << ", run " << i;
            EXPECT_LE(runs[i] - began, c.runs[i].to) << c.what << ", run " << i;
        }
    }
}

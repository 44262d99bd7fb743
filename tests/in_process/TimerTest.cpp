// A queue's timer runs its handler once, on the queue, at its deadline; a schedule replaces the
// one before; and a timer that was cancelled, or has fired, never wakes the queue's thread again.
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "tests/ThreadSwitches.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <unistd.h>

using namespace ampora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Handlers add from the queue's thread while the test reads names from its own, so the mutex
// guards both ends.
struct Fired {
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> runs; // which handler, when
    void add(std::string what) {
        std::lock_guard lock(mutex);
        runs.emplace_back(std::move(what), Clock::now());
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& r : runs) out.push_back(r.first);
        return out;
    }
};

} // namespace

TEST(Timer, RunsTheLastScheduleOnceOnItsQueueAndOtherwiseLeavesTheThreadAsleep) {
    struct Case {
        const char* what;
        // Runs on the queue: schedules (and cancels) through timer, reporting into fired.
        std::function<void(dispatch::Timer&, Fired&)> act;
        std::vector<std::string> expected;
        // The thread's sleeps are counted, one for each wake that ends in waiting again. A
        // replaced deadline that still woke it would show here: with 150 ms replaced by 300 ms the
        // count would be 2, not 1.
        long wakesAfter100ms; // times the queue's thread wakes between 100 ms and 1 s
    };
    const auto at = [](auto delay) { return Clock::now() + delay; };
    const Case cases[] = {
        {"one schedule", [&](auto& t, auto& f) { t.schedule(at(200ms), [&] { f.add("a"); }); }, {"a"}, 1},
        {"a later schedule replaces an earlier one",
         [&](auto& t, auto& f) {
             t.schedule(at(150ms), [&] { f.add("a"); });
             t.schedule(at(300ms), [&] { f.add("b"); });
         },
         {"b"}, 1},
        {"an earlier schedule replaces a later one",
         [&](auto& t, auto& f) {
             t.schedule(at(600ms), [&] { f.add("a"); });
             t.schedule(at(200ms), [&] { f.add("b"); });
         },
         {"b"}, 1},
        {"a deadline that has passed runs at once",
         [&](auto& t, auto& f) { t.schedule(Clock::time_point{}, [&] { f.add("a"); }); }, {"a"}, 0},
        {"cancelled",
         [&](auto& t, auto& f) {
             t.schedule(at(300ms), [&] { f.add("a"); });
             t.cancel();
         },
         {}, 0},
        {"a handler that schedules again",
         [&](auto& t, auto& f) {
             t.schedule(at(200ms), [&] {
                 f.add("a");
                 // Set from inside the running handler, so b is due about 400 ms after the start
                 // and both wakes fall inside the window.
                 t.schedule(at(200ms), [&] { f.add("b"); });
             });
         },
         {"a", "b"}, 2},
        {"set again after it expired, before its handler ran",
         [&](auto& t, auto& f) {
             t.schedule(at(1ms), [&] { f.add("a"); });
             // The first deadline passes while this action holds the queue, so its handler cannot
             // have started when the next schedule replaces it; a must then never run.
             std::this_thread::sleep_for(20ms); // expires while the queue is busy here
             t.schedule(at(300ms), [&] { f.add("b"); });
         },
         {"b"}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        dispatch::SerialQueue queue("timer test");
        Fired fired;
        auto tid = queue.sync([] { return gettid(); });
        std::unique_ptr<dispatch::Timer> timer;
        // The timer is made and used on the queue it belongs to. Because sync waits, every case
        // has its schedule in place before the 100 ms pause begins.
        queue.sync([&] {
            timer = std::make_unique<dispatch::Timer>(queue.context());
            c.act(*timer, fired);
        });
        // Lets the setup settle, and a deadline already passed run, before the first count; that
        // case therefore expects 0 wakes. The window then lasts until about 1 s, beyond the latest
        // deadline of 600 ms.
        std::this_thread::sleep_for(100ms);
        long before = test::voluntarySwitches(tid);
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(test::voluntarySwitches(tid) - before, c.wakesAfter100ms);
        EXPECT_EQ(fired.names(), c.expected);
        bool onQueue = false;
        // Comes after the count, since sync itself wakes the thread. The timer must be idle by now
        // even where it fired, and it is destroyed on its queue while the queue still exists.
        queue.sync([&] {
            onQueue = queue.isCurrent() && !timer->isScheduled();
            timer.reset();
        });
        EXPECT_TRUE(onQueue);
    }
}

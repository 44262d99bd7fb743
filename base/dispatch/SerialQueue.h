#pragma once
// A labelled serial queue: one io_context served by one named thread (or, for the main
// queue, by the main thread's run loop). Work posted to it runs one item at a time.
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cassert>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ampora::dispatch {

class SerialQueue {
public:
    // Starts a thread named after the label that serves the queue.
    explicit SerialQueue(std::string label);
    // The queue is served by whoever calls run() (the main thread's run loop).
    struct ServedByCaller {};
    SerialQueue(std::string label, ServedByCaller);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Runs fn on the queue later; returns at once.
    void async(std::function<void()> fn);

    // Runs fn on the queue and waits until it has run. Never call it from the queue itself.
    template <typename Fn> auto sync(Fn&& fn) -> decltype(fn()) {
        assert(!isCurrent() && "sync on the queue itself would wait for itself");
        using R = decltype(fn());
        std::packaged_task<R()> task(std::forward<Fn>(fn));
        auto result = task.get_future();
        asio::post(*context_, [&task] { task(); });
        return result.get();
    }

    // True while the calling thread is running an item of this queue.
    bool isCurrent() const;

    // For a queue served by its caller: runs items until stop() is called.
    void run();
    void stop();

    asio::io_context& context() { return *context_; }

private:
    void serve();

    std::string label_;
    // Shared with the serving thread, so that an owner released by work running on the queue
    // itself can end the queue without pulling the loop out from under that work.
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The main thread's queue, for the small programs and tests that keep no context of their own:
// the agent's context owns its main queue.
SerialQueue& mainQueue();

} // namespace ampora::dispatch

// Debug builds check that code that owns state runs on its owning queue.
#ifndef NDEBUG
#define AMPORA_ASSERT_ON_QUEUE(queue) assert((queue).isCurrent() && "must run on its owning queue")
#else
#define AMPORA_ASSERT_ON_QUEUE(queue) ((void)0)
#endif

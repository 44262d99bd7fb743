/*
 * Runs posted functions one after another in an asio context, served by the queue's own thread or,
 * for mainQueue(), by the thread that calls run(). A thread-local pointer, set while serving, lets
 * isCurrent() tell whether the caller is on the queue.
 */
#include "platform/dispatch/SerialQueue.h"

#include <pthread.h>

namespace ampora::dispatch {
namespace {
thread_local const SerialQueue* currentQueue = nullptr;

struct CurrentScope {
    const SerialQueue* saved;
    explicit CurrentScope(const SerialQueue* q) : saved(currentQueue) { currentQueue = q; }
    ~CurrentScope() { currentQueue = saved; }
};
} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), work_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        // Thread names are limited to 15 characters.
        pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
        serve();
    });
}

SerialQueue::SerialQueue(std::string label, ServedByCaller)
    : label_(std::move(label)), work_(asio::make_work_guard(context_)) {}

SerialQueue::~SerialQueue() {
    work_.reset();
    // Functions still queued are dropped; only one already running finishes.
    context_.stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::serve() {
    CurrentScope scope(this);
    context_.run();
}

void SerialQueue::async(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run() {
    // A stopped context returns from run() at once until it is restarted, so without this the
    // queue could not be served again after stop().
    context_.restart();
    serve();
}

void SerialQueue::stop() { context_.stop(); }

SerialQueue& mainQueue() {
    static SerialQueue queue("main", SerialQueue::ServedByCaller{});
    return queue;
}

} // namespace ampora::dispatch

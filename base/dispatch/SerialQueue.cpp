/*
 * Serves an io_context on a thread of its own or on the one that calls run(), and marks that
 * thread so that isCurrent() can tell. The work guard keeps an idle loop from returning.
 */
#include "base/dispatch/SerialQueue.h"

#include "base/dispatch/SignalStack.h"

#include <pthread.h>

namespace ampora::dispatch {
namespace {
thread_local const SerialQueue* currentQueue = nullptr;

struct CurrentScope {
    // Put back on leaving, so that a queue served from within another's item returns the mark to
    // the outer one.
    const SerialQueue* saved;
    explicit CurrentScope(const SerialQueue* q) : saved(currentQueue) { currentQueue = q; }
    ~CurrentScope() { currentQueue = saved; }
};
} // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), context_(std::make_shared<asio::io_context>()),
      work_(asio::make_work_guard(*context_)) {
    thread_ = std::thread([this, context = context_, name = label_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str()); // at most 15 characters
        giveThreadSignalStack();
        CurrentScope scope(this);
        context->run();
    });
}

SerialQueue::SerialQueue(std::string label, ServedByCaller)
    : label_(std::move(label)), context_(std::make_shared<asio::io_context>()),
      work_(asio::make_work_guard(*context_)) {}

SerialQueue::~SerialQueue() {
    work_.reset();
    // Items still waiting are not run; one already running finishes first, and join() waits for
    // it.
    context_->stop();
    if (thread_.joinable()) {
        // Released by work running on the queue: the thread keeps the loop alive until that
        // work returns, then ends by itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::serve() {
    CurrentScope scope(this);
    context_->run();
}

void SerialQueue::async(std::function<void()> fn) { asio::post(*context_, std::move(fn)); }

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run() {
    // A stopped io_context returns from run() at once until it is restarted. This also forgets a
    // stop() made before run().
    context_->restart();
    serve();
}

void SerialQueue::stop() { context_->stop(); }

SerialQueue& mainQueue() {
    static SerialQueue queue("main", SerialQueue::ServedByCaller{});
    return queue;
}

} // namespace ampora::dispatch

/*
 * Makes a main queue the program's run loop: a signal or terminate() posts an item that stops it,
 * and run() then returns the stored status.
 */
#include "base/dispatch/Application.h"

#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"

#include <asio/signal_set.hpp>

#include <csignal>

namespace ampora::dispatch {

Application& Application::shared() {
    static Application application(mainQueue());
    return application;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

int Application::run() {
    auto& main = main_;
    asio::signal_set signals(main.context(), SIGTERM, SIGINT);
    signals.async_wait([this](const asio::error_code& ec, int signal) {
        if (ec) return;
        log::helperLog().info("received signal {}, ending", signal);
        terminate(0);
    });
    std::signal(SIGPIPE, SIG_IGN);
    main.async([this] {
        if (delegate_) delegate_->didStart();
    });
    main.run();
    return status_;
}

void Application::terminate(int status) {
    // Posted, so that status_ is written on the thread that runs the loop, and a call made before
    // run() still ends it.
    main_.async([this, status] {
        status_ = status;
        main_.stop();
    });
}

} // namespace ampora::dispatch

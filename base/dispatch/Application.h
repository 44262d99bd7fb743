#pragma once
// The application object: runs a main queue on the main thread until the process is asked to
// end (SIGTERM, SIGINT or terminate()), and tells its delegate when launching has finished.
#include <memory>

namespace ampora::dispatch {

class SerialQueue;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void didStart() = 0;
};

class Application {
public:
    // Runs main, a queue served by its caller (ServedByCaller), which outlives it.
    explicit Application(SerialQueue& main) : main_(main) {}
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // The one on mainQueue(), for the small programs and tests that keep no context of their own.
    static Application& shared();

    SerialQueue& queue() { return main_; }

    // The delegate is kept for the life of the process.
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
    // Runs the main loop on the calling (main) thread; returns the exit status.
    int run();
    // Ends the main loop with the given status; safe from any thread.
    void terminate(int status);

private:
    SerialQueue& main_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    int status_ = 0;
};

} // namespace ampora::dispatch

#pragma once
// The shared application object: runs the main queue on the main thread until the process is
// asked to end (SIGTERM, SIGINT or terminate()), and tells its delegate when launching has
// finished.
#include <memory>

namespace ampora::dispatch {

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void didStart() = 0;
};

class Application {
public:
    static Application& shared();

    // The delegate is kept for the life of the process.
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
    // Runs the main loop on the calling (main) thread; returns the exit status.
    int run();
    // Ends the main loop with the given status; safe from any thread.
    void terminate(int status);

private:
    Application() = default;
    std::shared_ptr<ApplicationDelegate> delegate_;
    int status_ = 0;
};

} // namespace ampora::dispatch

#pragma once
// Programs the agent starts: always directly (posix_spawn with an absolute path and an argument
// vector, never through a shell or PATH), with the signal mask and dispositions reset and only
// the descriptors named here open in the child: every other one is closed there, whether or not
// it was opened with O_CLOEXEC.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ampora::process {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;        // argv[0] is the program's absolute path
        std::vector<std::string> environment; // the child's whole environment, "NAME=value"
        std::string input;                    // its standard input (then end of file); empty: /dev/null
        int descriptor3 = -1;                 // when set, the child's descriptor 3
        size_t maxOutput = 4 * 1024 * 1024;   // more standard output than this kills the child
        size_t maxErrors = 64 * 1024;         // standard error beyond this is dropped
        std::optional<std::chrono::milliseconds> timeLimit; // then the child is killed
    };

    struct Result {
        std::optional<std::string> startError; // why it could not be started
        int exitStatus = -1;                   // its exit code, or -1 when it did not exit
        int signal = 0;                        // the signal that ended it, or 0
        bool timedOut = false;                 // killed at its time limit
        bool outputOverflowed = false;         // killed for writing more than maxOutput
        std::string output;                    // standard output, at most maxOutput bytes
        std::string errors;                    // standard error, at most maxErrors bytes
    };

    // Runs the program and waits for it (and its output) within the time limit. Blocking: worker
    // queues only, never the main queue or a D-Bus thread.
    static Result run(const Options& options);

    // Starts the program in a session of its own, standard descriptors on /dev/null, with this
    // process's environment, and does not wait for it. The child's process id, or the reason it
    // could not be started.
    struct Launched {
        int pid = -1;
        std::optional<std::string> error;
    };
    static Launched launch(const std::vector<std::string>& argv);

    // The first line of text, at most 300 bytes, control characters replaced: for log lines
    // about a child's output.
    static std::string firstLine(const std::string& text);
};

} // namespace ampora::process

#pragma once
// HTTP transfers run by ampora-transfer, the one program of the bundle that links libcurl (and so
// the TLS libraries): the agent starts it for each transfer rather than mapping all of that into
// a process that runs all day. It lies beside the agent's executable (Contents/MacOS), is started
// directly with an argument vector and a fixed environment, and is killed when it overstays.
//
// The program's arguments, one "--name=value" each:
//   --mode=fetch|feed|download|post  --url=URL  --max-bytes=N  --timeout=SECONDS  --allow-file-urls
// post reads header lines ("Name: value"), an empty line and the body from standard input (so the
// app secret never shows on a command line); download writes to its descriptor 3. feed fetches
// the update feed and reads it there, so that the agent, which runs all day, neither parses the
// feed's XML nor maps the parser: its data is the parse result (adapters/updater/feed/FeedWire.h),
// whose URLs follow the file-URL permission given for the feed's own.
// Its answer, on standard output, is one line and, for fetch and feed, the data:
//   "ok <bytes>\n" [<bytes> bytes of data]
//   "fail <refused|transfer|status|too-large|write|usage> <detail>\n"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ampora::transfer {

class TransferProgram {
public:
    enum class Mode { fetch, feed, download, post };

    struct Request {
        Mode mode = Mode::fetch;
        std::string url;               // already accepted by the caller's address check
        uint64_t maxBytes = 0;         // fetch, feed: the most the fetched data may hold; download: its exact length
        std::chrono::seconds timeout{0}; // the transfer's own limit; 0: none but the stall limit
        bool allowFileURLs = false;    // tests only
        std::string headers;           // post: "Name: value\n" lines, passed on standard input
        std::string body;              // post: passed on standard input
        int file = -1;                 // download: the open file written to
        std::chrono::milliseconds timeLimit{0}; // the program is killed after this
    };

    enum class Outcome { done, refused, failed, status, tooLarge, writeError, broken };

    struct Answer {
        Outcome outcome = Outcome::broken;
        std::string detail; // refused, failed, writeError: the program's reason; broken: what went wrong with it
        long status = 0;    // status: the HTTP status
        uint64_t count = 0; // done: the bytes received (feed: the bytes of the parse result)
        std::string body;   // done, fetch and feed: the data
    };

    // Runs one transfer. Blocking: worker queues only, never the main queue or a D-Bus thread.
    // Whatever the program does (missing, killed, hanging, garbage), the answer says it.
    static Answer run(const Request& request);

    // Once at start-up, on the main queue: finds the program beside this executable and takes the
    // environment it needs (proxy settings, certificate locations) from this process's.
    static void prepare();

    // The program this process starts.
    static std::filesystem::path path();

    // Tests: another program (the real one from the build folder, or a stand-in).
    static void setPathForTesting(const std::filesystem::path& program);

    // The time a started program is given beyond its transfer's own limits.
    static constexpr std::chrono::seconds kStartAllowance{15};

    // The most data a feed answer may hold when the feed may hold maxBytes: the parse result
    // repeats the feed's texts, URLs written out in full, and a line per item left out.
    static constexpr uint64_t maxFeedAnswerBytes(uint64_t maxBytes) { return 4 * maxBytes + 1024 * 1024; }

    // The program's file name.
    static constexpr const char* kFileName = "ampora-transfer";

    // The limits the program sets on itself before it reads its arguments (posix_spawn has no
    // attribute for them, and a prlimit from here would race with its start): what a transfer
    // needs, with room (a 1 MiB feed read over TLS peaks near 32 MiB of address space), so that
    // what a server sends cannot make it take more. No core file: it may hold the analytics
    // secret. Sanitizer builds reserve terabytes of shadow memory and keep address space open.
    struct Limits {
        uint64_t addressSpace; // bytes; 0: not limited
        uint64_t openFiles;
        uint64_t coreFileSize;
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr Limits kLimits{0, 64, 0};
#else
    static constexpr Limits kLimits{256ull * 1024 * 1024, 64, 0};
#endif
};

} // namespace ampora::transfer

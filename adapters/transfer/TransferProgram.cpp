/*
 * Runs each transfer in a separate child program and turns what that prints into an Answer. A run
 * copies the program's path and environment from shared settings, passes the request as arguments,
 * plus standard input for a post and descriptor 3 for a download, and then judges how the child
 * ended. The child's output must be one line, "ok <count>" or "fail <kind> <detail>", followed by
 * data only for a successful fetch or feed. Whatever departs from that form becomes the outcome
 * broken, with a reason in words.
 */
#include "adapters/transfer/TransferProgram.h"

#include "adapters/process/ChildProcess.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace ampora::transfer {
namespace fs = std::filesystem;
using process::ChildProcess;

namespace {

// Bounds the first line without its newline; run() adds it to the data limit to size the output it
// accepts.
constexpr size_t kMaxAnswerLine = 1024;
constexpr size_t kMaxErrorOutput = 4096;

// The proxies libcurl reads from the environment, and the authorities the transfer program trusts
// beside libcurl's own; nothing else is passed on.
constexpr const char* kInheritedVariables[] = {"http_proxy",    "https_proxy", "HTTPS_PROXY",  "all_proxy",
                                              "ALL_PROXY",     "no_proxy",    "NO_PROXY",     "SSL_CERT_FILE",
                                              "SSL_CERT_DIR"};

// Where the program is and what it inherits. Written by prepare() (on the main queue at start-up)
// and by tests; read by the worker queues that run transfers. Guarded by its mutex.
struct Settings {
    std::mutex mutex;
    bool prepared = false;
    fs::path program;
    std::vector<std::string> environment;
};

Settings& settings() {
    static Settings shared;
    return shared;
}

// Fills in what is not set yet; the caller holds the mutex.
void prepareLocked(Settings& s) {
    if (s.prepared) return;
    s.prepared = true;
    if (s.program.empty()) {
        std::error_code ec;
        auto self = fs::read_symlink("/proc/self/exe", ec);
        s.program = ec ? fs::path() : self.parent_path() / TransferProgram::kFileName;
    }
    s.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    for (const char* name : kInheritedVariables)
        if (const char* value = std::getenv(name)) s.environment.push_back(fmt::format("{}={}", name, value));
}

// These words are the values of the child's --mode argument, so they must match what that program
// accepts.
const char* modeName(TransferProgram::Mode mode) {
    switch (mode) {
    case TransferProgram::Mode::fetch: return "fetch";
    case TransferProgram::Mode::feed: return "feed";
    case TransferProgram::Mode::download: return "download";
    case TransferProgram::Mode::post: return "post";
    }
    return "?";
}

// The most data the answer to request may carry.
uint64_t maxData(const TransferProgram::Request& request) {
    switch (request.mode) {
    case TransferProgram::Mode::fetch: return request.maxBytes;
    case TransferProgram::Mode::feed: return TransferProgram::maxFeedAnswerBytes(request.maxBytes);
    case TransferProgram::Mode::download:
    case TransferProgram::Mode::post: return 0;
    }
    return 0;
}

// Takes the whole text or nothing: "12" gives 12, while "", "-1", "12x" and a value past 64 bits
// give none.
std::optional<uint64_t> number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

TransferProgram::Answer broken(std::string why) {
    TransferProgram::Answer answer;
    answer.outcome = TransferProgram::Outcome::broken;
    answer.detail = std::move(why);
    return answer;
}

// The program's answer read from its output; none when it is not one.
std::optional<TransferProgram::Answer> readAnswer(const TransferProgram::Request& request, const std::string& output,
                                                  int exitStatus) {
    size_t end = output.find('\n');
    if (end == std::string::npos || end > kMaxAnswerLine) return std::nullopt;
    std::string_view line(output.data(), end);
    std::string_view rest(output.data() + end + 1, output.size() - end - 1);
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and be rejected as control characters.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return std::nullopt;

    TransferProgram::Answer answer;
    if (line.substr(0, 3) == "ok ") {
        auto count = number(line.substr(3));
        if (!count || exitStatus != 0) return std::nullopt;
        bool withData = request.mode == TransferProgram::Mode::fetch || request.mode == TransferProgram::Mode::feed;
        // For a download the count is checked against the request's own limit, as its data is not
        // in the output. A post is given no limit, so its count is not bounded.
        uint64_t limit = withData ? maxData(request) : request.maxBytes;
        if (*count > limit && request.mode != TransferProgram::Mode::post) return std::nullopt;
        // Catches output that was cut short or has extra bytes: for a fetch, "ok 5" must be
        // followed by exactly five bytes after the newline.
        if (withData ? rest.size() != *count : !rest.empty()) return std::nullopt;
        answer.outcome = TransferProgram::Outcome::done;
        answer.count = *count;
        if (withData) answer.body = rest;
        return answer;
    }
    // The line and the exit status must agree: "ok" needs status 0, "fail" a positive one and no
    // data.
    if (line.substr(0, 5) != "fail " || !rest.empty() || exitStatus <= 0) return std::nullopt;
    auto kindAndDetail = line.substr(5);
    // For "fail status 404" the kind is "status" and the detail "404", which becomes the number
    // 404 below. With no space the whole rest is the kind and the detail is empty.
    size_t space = kindAndDetail.find(' ');
    auto kind = kindAndDetail.substr(0, space);
    answer.detail = space == std::string_view::npos ? "" : std::string(kindAndDetail.substr(space + 1));
    if (kind == "refused")
        answer.outcome = TransferProgram::Outcome::refused;
    else if (kind == "transfer")
        answer.outcome = TransferProgram::Outcome::failed;
    else if (kind == "too-large")
        answer.outcome = TransferProgram::Outcome::tooLarge;
    else if (kind == "write")
        answer.outcome = TransferProgram::Outcome::writeError;
    else if (kind == "usage")
        return broken("the transfer program refused its arguments: " + answer.detail);
    else if (kind == "status") {
        auto status = number(answer.detail);
        if (!status || *status > 999) return std::nullopt;
        answer.outcome = TransferProgram::Outcome::status;
        answer.status = static_cast<long>(*status);
    } else {
        return std::nullopt;
    }
    // Only too-large explains itself; the other failures need a detail to report.
    if (answer.detail.empty() && answer.outcome != TransferProgram::Outcome::tooLarge) return std::nullopt;
    return answer;
}

} // namespace

void TransferProgram::prepare() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    prepareLocked(s);
}

fs::path TransferProgram::path() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    prepareLocked(s);
    return s.program;
}

void TransferProgram::setPathForTesting(const fs::path& program) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    // Works before or after prepare(): prepareLocked fills in the path only while it is empty, and
    // this replaces one already found.
    s.program = program;
}

TransferProgram::Answer TransferProgram::run(const Request& request) {
    ChildProcess::Options options;
    {
        auto& s = settings();
        std::lock_guard lock(s.mutex);
        prepareLocked(s);
        if (s.program.empty()) return broken("the transfer program cannot be found: this executable's folder is unknown");
        // Both are copied under the mutex, which is released before the child starts, so a long
        // transfer does not hold up others.
        options.argv = {s.program.string()};
        options.environment = s.environment;
    }
    options.argv.push_back(fmt::format("--mode={}", modeName(request.mode)));
    // Joined with "=" into one argument, so a URL that begins with a dash cannot be taken for an
    // option.
    options.argv.push_back("--url=" + request.url);
    if (request.mode != Mode::post) options.argv.push_back(fmt::format("--max-bytes={}", request.maxBytes));
    if (request.timeout.count() > 0) options.argv.push_back(fmt::format("--timeout={}", request.timeout.count()));
    if (request.allowFileURLs) options.argv.push_back("--allow-file-urls");
    if (request.mode == Mode::post) options.input = request.headers + "\n" + request.body;
    options.descriptor3 = request.mode == Mode::download ? request.file : -1;
    // One answer line, its newline and the data: a fetch of at most 1000 bytes allows 1024 + 1 +
    // 1000 = 2025, a download 1025.
    options.maxOutput = kMaxAnswerLine + 1 + maxData(request);
    options.maxErrors = kMaxErrorOutput;
    options.timeLimit = request.timeLimit;

    auto child = ChildProcess::run(options);
    const auto& program = options.argv[0];
    // The order decides which reason is given: a child that both ran out of time and died by a
    // signal is reported as late. The output is parsed only after these checks have passed.
    if (child.startError) return broken(fmt::format("cannot start the transfer program {}: {}", program, *child.startError));
    if (child.timedOut)
        return broken(fmt::format("the transfer did not finish within {} seconds",
                                  std::chrono::ceil<std::chrono::seconds>(request.timeLimit).count()));
    if (child.outputOverflowed) return broken("the transfer program's answer is longer than the transfer allows");
    if (child.signal) return broken(fmt::format("the transfer program was ended by signal {}", child.signal));
    if (auto answer = readAnswer(request, child.output, child.exitStatus)) return *answer;
    // With no answer at all, the first line of the child's error output is the best reason left.
    // Output that is present but malformed, or empty with status 0, gets the general message
    // below.
    if (child.output.empty() && child.exitStatus != 0) {
        auto errors = ChildProcess::firstLine(child.errors);
        return broken(fmt::format("the transfer program ended with status {} without an answer{}{}", child.exitStatus,
                                  errors.empty() ? "" : ": ", errors));
    }
    return broken("the transfer program's answer cannot be read");
}

} // namespace ampora::transfer

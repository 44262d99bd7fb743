/*
 * Keeps usage events and crash reports as files under the state folder and posts them from a
 * detached worker thread. start builds a Configuration and passes it to startWithConfiguration,
 * which sets up the crash handlers on the calling thread before it launches the worker. There
 * sendRound empties the folders of services that are off, spools a start event, prunes both
 * folders and posts what is left, one file at a time. The first failed post ends the round. The
 * folders are the only queue, so unsent items carry over to the next run.
 */
#include "adapters/analytics/Analytics.h"

#include "BuildSettings.h"
#include "adapters/analytics/AnalyticsClient.h"
#include "adapters/state/StateFolder.h"
#include "base/dispatch/SignalStack.h"
#include "base/log/Log.h"
#include "base/text/JSON.h"

#include "adapters/transfer/TransferProgram.h"
#include "adapters/transfer/WebAddress.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace ampora::analytics {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecretHeader = "X-Ampora-App-Secret";
// Bytes taken from one spooled file, 262144. A longer file is cut there, not rejected, and the cut
// comes before a crash report is wrapped in JSON, so the body posted can be larger.
constexpr size_t kMaxReportBytes = 256 * 1024;
constexpr std::chrono::seconds kPostTimeout{30};

bool has(const std::vector<Service>& services, Service service) {
    return std::find(services.begin(), services.end(), service) != services.end();
}

std::string isoTime(std::time_t when) {
    std::tm utc{};
    // gmtime_r fills the caller's struct, not a shared static one, so other threads cannot disturb
    // the result. Time 0 gives 1970-01-01T00:00:00Z: 20 characters, well within the buffer.
    gmtime_r(&when, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// At most limit bytes of the spooled file at path; none when it is not a regular file of its own
// (a link planted in the folder is never followed).
std::optional<std::string> readSpoolFile(const fs::path& path, size_t limit) {
    // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps it
    // from hanging on a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    // The type is asked of the open descriptor, not of the path, so the file checked is the very
    // file that is read.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // The buffer starts at the full limit and is shrunk to what was read. An empty file
        // therefore gives an empty string, which is not the same as none.
        text.emplace(limit, '\0');
        size_t got = 0;
        while (got < limit) {
            ssize_t n = ::read(fd, text->data() + got, limit - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text->resize(got);
    }
    ::close(fd);
    return text;
}

// Writes text to folder/name through a temporary file and a rename, so a half-written file is
// never sent. Readable by the user only, whatever the umask.
bool writeSpoolFile(const fs::path& folder, const std::string& name, const std::string& text) {
    // The leading dot makes pendingFiles pass over the temporary file, and being in the same
    // folder keeps the rename within one file system.
    fs::path temporary = folder / ("." + name + ".tmp");
    std::error_code ec;
    // A leftover of the same name would make the O_EXCL open below fail.
    fs::remove(temporary, ec);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    bool ok = written == text.size();
    // close can be the first call to report a failed write, so its result decides too whether the
    // file gets its final name.
    if (::close(fd) != 0) ok = false;
    if (ok) fs::rename(temporary, folder / name, ec);
    if (!ok || ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

bool makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    // create_directories accepts a folder that already exists, whatever its mode. Replacing the
    // permissions narrows such a folder to 0700 as well.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

// https, or http to this machine only.
bool acceptableIngestionURL(const std::string& text) {
    auto address = transfer::WebAddress::parse(text);
    return address && !address->refusal(false);
}

// Sends body to url; true when the service took it. Otherwise why says what happened (never the
// secret, which reaches the transfer program on its standard input only).
bool post(const std::string& url, const std::string& secret, const std::string& body, std::string& why) {
    transfer::TransferProgram::Request request;
    request.mode = transfer::TransferProgram::Mode::post;
    request.url = url;
    request.timeout = kPostTimeout;
    request.timeLimit = kPostTimeout + transfer::TransferProgram::kStartAllowance;
    // One header per line, each ended by a newline.
    request.headers = fmt::format("Content-Type: application/json\n{}: {}\n", kSecretHeader, secret);
    request.body = body;
    auto answer = transfer::TransferProgram::run(request);
    // Only done counts as success, and it leaves why untouched. An answer with another status and
    // a failed transfer both return false, on which sendRound ends its round.
    switch (answer.outcome) {
    case transfer::TransferProgram::Outcome::done: return true;
    case transfer::TransferProgram::Outcome::status:
        why = fmt::format("the service answered with status {}", answer.status);
        return false;
    default:
        why = answer.detail.empty() ? "the transfer failed" : answer.detail;
        return false;
    }
}

// One file waiting to be sent. isCrash tells sendRound whether the content is plain text still to
// be wrapped in JSON or an event that is JSON already.
struct Pending {
    fs::path file;
    bool isCrash;
};

// Lists the matching files oldest first; equal times are ordered by path, since the pairs are
// compared member by member. A folder that does not exist gives an empty list.
std::vector<Pending> pendingFiles(const fs::path& folder, const std::string& extension, bool isCrash) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code typeError;
        auto name = entry.path().filename().string();
        // Names with a leading dot are the temporary files of writeSpoolFile. symlink_status looks
        // at the entry itself, so a link to a regular file is passed over.
        if (name.empty() || name.front() == '.' || entry.path().extension() != extension ||
            !fs::is_regular_file(entry.symlink_status(typeError)))
            continue;
        found.emplace_back(entry.last_write_time(typeError), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<Pending> out;
    for (auto& [time, path] : found) out.push_back({path, isCrash});
    return out;
}

// Removes every file of folder: what a service that the user turned off left unsent.
size_t emptySpoolFolder(const fs::path& folder) {
    size_t removed = 0;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code fileError;
        // Subfolders stay. The count takes in only files that were really removed, and a missing
        // folder gives 0.
        if (entry.is_directory(fileError)) continue;
        if (fs::remove(entry.path(), fileError)) ++removed;
    }
    return removed;
}

// The home folders as they appear inside a JSON string.
std::vector<std::string> escapedForJSON(const std::vector<std::string>& homeFolders) {
    std::vector<std::string> out;
    for (auto& home : homeFolders) {
        // Event files are JSON already, so a home such as /home/a"b stands in them as /home/a\"b
        // and would not be found in its plain form. The first and last characters cut off are the
        // quotes around the string.
        auto quoted = text::jsonString(home);
        out.push_back(quoted.substr(1, quoted.size() - 2));
    }
    return out;
}

// One full round, run on the worker thread. Items dropped as unreadable appear in neither sent nor
// kept.
SendSummary sendRound(const std::string& secret, const std::vector<Service>& services, const Configuration& config) {
    SendSummary summary;
    fs::path crashes = config.stateDirectory / "crashes";
    fs::path events = config.stateDirectory / "events";
    size_t removed = 0;
    // Each service is judged by itself. With no services both folders are emptied, nothing becomes
    // pending and the round ends before the address is looked at.
    if (!has(services, Service::crashReporting)) removed += emptySpoolFolder(crashes);
    if (!has(services, Service::usageAnalytics)) removed += emptySpoolFolder(events);
    if (removed) log::helperLog().info("analytics: removed {} spooled items unsent (turned off)", removed);
    // The start event goes through the spool instead of being posted directly, so a failed send
    // leaves it waiting like everything else.
    if (has(services, Service::usageAnalytics) && makePrivateFolder(events)) {
        auto now = std::time(nullptr);
        // Seconds and process id keep the names of separate runs apart, as in
        // 1700000000-4321-start.json.
        auto name = fmt::format("{}-{}-start.json", now, getpid());
        if (!writeSpoolFile(events, name, startEventJSON(config, now)))
            log::helperLog().error("analytics: cannot spool the start event in {}", events.string());
    }
    // Runs after the start event is written, so that event counts towards the limits. The two
    // folders share one set of limits.
    pruneSpool({crashes, events}, config);

    std::vector<Pending> pending;
    // Crash reports go ahead of the events, so they are tried first when the service fails
    // partway.
    if (has(services, Service::crashReporting)) pending = pendingFiles(crashes, ".crash", true);
    if (has(services, Service::usageAnalytics)) {
        auto more = pendingFiles(events, ".json", false);
        pending.insert(pending.end(), more.begin(), more.end());
    }
    if (pending.empty()) return summary;
    // Checked only once something is pending, so a round with nothing to send logs no address
    // error.
    if (!acceptableIngestionURL(config.ingestionURL)) {
        log::helperLog().error("analytics: the ingestion address is not https; {} items stay spooled", pending.size());
        summary.kept = pending.size();
        return summary;
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        auto& item = pending[i];
        auto text = readSpoolFile(item.file, kMaxReportBytes);
        std::error_code ec;
        if (!text) {
            log::helperLog().error("analytics: dropped {}: not a file of the spool", item.file.string());
            // Left in place, the entry would be met again in each later round. Removing a link
            // removes the link, not its target.
            fs::remove(item.file, ec);
            continue;
        }
        // The report on disk keeps its paths; what leaves the machine names no home folder.
        std::string body =
            item.isCrash ? crashEventJSON(config, withoutHomeFolders(std::move(*text), config.homeFolders))
                         : withoutHomeFolders(std::move(*text), escapedForJSON(config.homeFolders));
        std::string why;
        if (!post(config.ingestionURL, secret, body, why)) {
            // The service is unreachable or refuses: keep this and the rest for the next start.
            summary.kept = pending.size() - i;
            log::helperLog().error("analytics: cannot send ({}); {} items stay spooled", why, summary.kept);
            return summary;
        }
        // Removed only after the service took it. If the process ends between the two steps, the
        // item is sent again next time instead of being lost.
        fs::remove(item.file, ec);
        ++summary.sent;
    }
    log::helperLog().debug("analytics: sent {} items", summary.sent);
    return summary;
}

} // namespace

std::string startEventJSON(const Configuration& config, std::time_t when) {
    return text::JSONObject()
        .string("type", "start")
        .string("time", isoTime(when))
        .string("bundleIdentifier", config.bundleIdentifier)
        .string("appVersion", config.appVersion)
        .string("os", config.osDescription)
        .text();
}

// The whole report becomes one JSON string. appVersion here is that of the run that sends; the
// version that crashed stands in the report's own "version:" line, as does the time of the crash
// in its "time:" line.
std::string crashEventJSON(const Configuration& config, const std::string& report) {
    return text::JSONObject()
        .string("type", "crash")
        .string("bundleIdentifier", config.bundleIdentifier)
        .string("appVersion", config.appVersion)
        .string("os", config.osDescription)
        .string("report", report)
        .text();
}

// Works in two passes: expired files go first and so take no room, then the limits are applied to
// the rest across all folders together.
void pruneSpool(const std::vector<fs::path>& folders, const Configuration& config) {
    struct File {
        fs::file_time_type time;
        fs::path path;
        uintmax_t size;
    };
    std::vector<File> files;
    auto now = fs::file_time_type::clock::now();
    for (auto& folder : folders) {
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(folder, ec)) {
            std::error_code fileError;
            if (!entry.is_regular_file(fileError)) continue;
            auto time = entry.last_write_time(fileError);
            auto size = entry.file_size(fileError);
            if (fileError) continue;
            // By default the age limit is 720 hours, 30 days; a file exactly that old stays.
            if (now - time > config.maxSpoolAge) {
                fs::remove(entry.path(), fileError);
                continue;
            }
            files.push_back({time, entry.path(), size});
        }
    }
    // Newest first, so that the limits below fall on the oldest files.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.time > b.time; });
    uintmax_t total = 0;
    size_t dropped = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // Dropped files stay in the total, so once the byte limit is passed every older file goes,
        // even a small one. With a limit of 1024 KB and files of 600, 500 and 10 KB, the totals
        // are 600, 1100 and 1110, and only the first stays.
        total += files[i].size;
        if (i >= config.maxSpoolFiles || total > config.maxSpoolBytes) {
            std::error_code ec;
            fs::remove(files[i].path, ec);
            ++dropped;
        }
    }
    if (dropped) log::helperLog().info("analytics: dropped {} old spooled items to stay within limits", dropped);
}

// With the home /home/u, "/home/u/x" becomes "~/x", while "/home/u2" and "/mnt/home/u" stay as
// they are, because a character that can belong to a name touches the match.
std::string withoutHomeFolders(std::string text, const std::vector<std::string>& homeFolders) {
    // Bytes from 0x80 up belong to UTF-8 characters and count as part of a name. The cast is
    // needed because isalnum is undefined for negative char values.
    auto pathCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+' ||
               c == '@' || static_cast<unsigned char>(c) >= 0x80;
    };
    // The longest first, so that a home inside another is replaced whole.
    std::vector<std::string> homes;
    for (auto home : homeFolders) {
        // "/home/u/" is searched as "/home/u". The root folder, empty strings and relative paths
        // are left out, as replacing "/" would ruin unrelated text.
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        if (home.size() > 1 && home.front() == '/') homes.push_back(home);
    }
    // With /home/u and /home/u/data both listed, "/home/u/data/x" becomes "~/x"; the shorter one
    // first would give "~/data/x".
    std::sort(homes.begin(), homes.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    for (auto& home : homes) {
        for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
            size_t end = at + home.size();
            bool whole = (at == 0 || (!pathCharacter(text[at - 1]) && text[at - 1] != '/')) &&
                         (end == text.size() || !pathCharacter(text[end]));
            if (!whole) {
                at = end;
                continue;
            }
            text.replace(at, home.size(), "~");
            // Continues behind the "~" just written.
            at += 1;
        }
    }
    return text;
}

std::string systemDescription() {
    std::string pretty = "Linux";
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests only the start of the line. The first match wins; without
        // the file or the entry the text stays "Linux".
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=". When the value opens with a quote, the next step
        // cuts its first and last characters.
        pretty = line.substr(12);
        if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'')) pretty = pretty.substr(1, pretty.size() - 2);
        break;
    }
    struct utsname name {};
    if (uname(&name) == 0) pretty += fmt::format("; {} {}", name.sysname, name.release);
    return pretty.substr(0, 200);
}

Configuration defaultConfiguration() {
    Configuration config;
    config.ingestionURL = build::kAnalyticsURL;
    config.stateDirectory = state::defaultStateDirectory();
    config.appVersion = build::kVersion;
    config.bundleIdentifier = build::kAgentBundleIdentifier;
    config.osDescription = systemDescription();
    // The two sources often name the same folder. The duplicate does no harm: withoutHomeFolders
    // finds nothing left to replace for it.
    for (auto home : {state::environmentHome(), state::accountHome()}) {
        if (home.empty()) continue;
        // The same folder through a link (/home -> /usr/home) is named both ways.
        std::error_code ec;
        // Fails for a home that does not exist, for instance; then only the name as given is
        // listed.
        auto real = fs::canonical(home, ec);
        config.homeFolders.push_back(home);
        if (!ec && real.string() != home) config.homeFolders.push_back(real.string());
    }
    return config;
}

void startWithConfiguration(const std::string& appSecret, const std::vector<Service>& services,
                            const Configuration& configuration, std::function<void(const SendSummary&)> done) {
    // Keeps exceptions from the caller, including the one std::thread throws when no thread can be
    // created.
    try {
        if (configuration.stateDirectory.empty()) {
            log::helperLog().error("analytics: no state folder (no home directory); not started");
            // Here done runs on the calling thread, before this function returns, with both counts
            // 0.
            if (done) done({});
            return;
        }
        if (services.empty()) log::helperLog().info("analytics: off by the user's choice");
        // Crash reporting first: its folder and handlers must be ready before anything can crash.
        if (has(services, Service::crashReporting) &&
            !installCrashHandlers(configuration.stateDirectory / "crashes", configuration.appVersion))
            log::helperLog().error("analytics: cannot set up crash reports in {}", configuration.stateDirectory.string());
        transfer::TransferProgram::prepare();
        // The worker is detached and can outlive the caller's arguments, so the lambda holds its
        // own copies.
        std::thread([appSecret, services, configuration, done = std::move(done)] {
            // An alternate signal stack belongs to one thread, so the one installCrashHandlers
            // sets up for the caller does not serve this thread.
            dispatch::giveThreadSignalStack();
            SendSummary summary;
            // An exception leaving a thread's function would end the whole process. When one is
            // caught, summary keeps its zeros, whatever was sent before.
            try {
                summary = sendRound(appSecret, services, configuration);
            } catch (const std::exception& e) {
                log::helperLog().error("analytics: {}", e.what());
            }
            if (done) done(summary);
        }).detach();
    } catch (const std::exception& e) {
        log::helperLog().error("analytics: not started: {}", e.what());
    }
}

void start(const std::string& appSecret, const std::vector<Service>& services) {
    static std::atomic<bool> started{false};
    // exchange lets exactly one call through, even when several threads call at once. The flag is
    // never reset, so a start that failed is not tried again in this process.
    if (started.exchange(true)) return;
    // defaultConfiguration runs before startWithConfiguration is entered, so that function's own
    // handler does not cover it.
    try {
        startWithConfiguration(appSecret, services, defaultConfiguration());
    } catch (const std::exception& e) {
        log::helperLog().error("analytics: not started: {}", e.what());
    }
}

} // namespace ampora::analytics

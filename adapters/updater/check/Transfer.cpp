#include "adapters/updater/check/Transfer.h"

#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/feed/FeedFormat.h"
#include "adapters/updater/feed/FeedWire.h"
#include "adapters/updater/feed/URLPolicy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::updater {
namespace {

using transfer::TransferProgram;

// The program's own limits on a download: 30 s to connect, then at least 1 KiB/s (a stall ends
// it after 60 s), and the whole transfer within the time the slowest transfer those limits let
// through would take, but never more than kMaxDownloadTime, whatever length the feed announces.
std::chrono::seconds downloadTimeout(uint64_t expectedLength) {
    auto slowest = std::chrono::seconds(30 + 60 + expectedLength / 1024);
    return std::min<std::chrono::seconds>(slowest, kMaxDownloadTime);
}

// The reason a finished transfer failed, or none; tooLarge is the caller's text for its limit.
std::optional<std::string> failure(const TransferProgram::Answer& answer, const std::string& tooLarge) {
    switch (answer.outcome) {
    case TransferProgram::Outcome::done: return std::nullopt;
    case TransferProgram::Outcome::status: return fmt::format("the server answered with status {}", answer.status);
    case TransferProgram::Outcome::tooLarge: return tooLarge;
    case TransferProgram::Outcome::writeError: return "cannot write the download: " + answer.detail;
    case TransferProgram::Outcome::refused:
    case TransferProgram::Outcome::failed:
    case TransferProgram::Outcome::broken: return answer.detail;
    }
    return answer.detail;
}

// A request for url once the policy has accepted it; none with the reason in why.
std::optional<TransferProgram::Request> request(const std::string& text, TransferProgram::Mode mode, std::string& why) {
    auto url = checkURL(text, &why);
    if (!url) return std::nullopt;
    TransferProgram::Request request;
    request.mode = mode;
    request.url = url->url;
    request.allowFileURLs = url->scheme == "file";
    return request;
}

} // namespace

void prepareTransfers() { TransferProgram::prepare(); }

FeedFetchResult fetchFeed(const std::string& url, std::chrono::seconds timeout) {
    FeedFetchResult result;
    std::string why;
    auto fetch = request(url, TransferProgram::Mode::feed, why);
    if (!fetch) {
        result.error = why;
        return result;
    }
    fetch->maxBytes = feed::kMaxFeedBytes;
    // The feed's URLs are checked there by the rules that hold here.
    fetch->allowFileURLs = fileURLsAllowedForTesting();
    fetch->timeout = timeout;
    fetch->timeLimit = timeout + TransferProgram::kStartAllowance;
    auto answer = TransferProgram::run(*fetch);
    result.error = failure(answer, fmt::format("the answer is larger than {} bytes", feed::kMaxFeedBytes));
    if (result.error) return result;
    auto parsed = decodeFeed(answer.body, &why);
    if (!parsed)
        result.error = "the transfer program's reading of the feed cannot be used: " + why;
    else
        result.parsed = std::move(*parsed);
    return result;
}

std::optional<std::string> downloadToFile(const std::string& url, const std::filesystem::path& path,
                                          uint64_t expectedLength) {
    std::string why;
    auto download = request(url, TransferProgram::Mode::download, why);
    if (!download) return why;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fmt::format("cannot create the download file: {}", std::strerror(errno));
    download->maxBytes = expectedLength;
    download->file = fd;
    download->timeout = downloadTimeout(expectedLength);
    download->timeLimit = download->timeout + TransferProgram::kStartAllowance;
    auto answer = TransferProgram::run(*download);

    // What reached the file is checked here, whatever the program said.
    struct stat written {};
    int closeErrno = 0;
    if (fsync(fd) != 0 || fstat(fd, &written) != 0) closeErrno = errno;
    if (::close(fd) != 0 && !closeErrno) closeErrno = errno;

    auto tooLarge = fmt::format("the download is larger than the {} bytes the feed announced", expectedLength);
    if (auto error = failure(answer, tooLarge)) return error;
    if (closeErrno) return fmt::format("cannot write the download: {}", std::strerror(closeErrno));
    auto size = static_cast<uint64_t>(written.st_size);
    if (size > expectedLength) return tooLarge;
    if (size != expectedLength || answer.count != expectedLength)
        return fmt::format("the download is incomplete ({} of {} bytes)", size, expectedLength);
    return std::nullopt;
}

} // namespace ampora::updater

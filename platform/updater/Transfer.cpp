/*
 * Performs blocking libcurl transfers into memory or into a new file. Both kinds get their handle
 * from makeEasy, which applies the URL policy and the common limits, then add a sink whose write
 * callback counts bytes and stops the transfer when there are too many. Afterwards the sink's
 * flags are read before libcurl's own result, because libcurl knows only that a callback refused
 * data. prepareTransfers must have run before the first transfer.
 */
#include "platform/updater/Transfer.h"

#include "BuildSettings.h"
#include "platform/updater/URLPolicy.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <memory>
#include <mutex>

namespace ampora::updater {
namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Settings every transfer shares; none when url is refused by the policy.
std::unique_ptr<CURL, EasyDeleter> makeEasy(const std::string& text, std::string& why) {
    auto url = checkURL(text, &why);
    if (!url) return nullptr;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        why = "cannot start a transfer";
        return nullptr;
    }
    CURL* c = easy.get();
    static const std::string userAgent = std::string("AmporaHelper/") + build::version;
    // The URL rebuilt by checkURL is used, not the raw text, so that what was checked is what is
    // fetched. libcurl copies string options, so url may go away while the handle lives on.
    curl_easy_setopt(c, CURLOPT_URL, url->url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url->scheme.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Redirect targets do not pass through checkURL; this setting holds them to https, even when
    // the first address was loopback http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which do not suit transfers on a worker
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Give up on a stalled transfer: less than 1 KiB/s for a minute.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    return easy;
}

// The reason a finished transfer failed, or none.
std::optional<std::string> transferError(CURL* c, CURLcode code, const char* errorBuffer) {
    if (code != CURLE_OK) {
        std::string detail = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
        return detail;
    }
    // An error page such as a 404 still ends with CURLE_OK, so the status has to be checked
    // separately. A file transfer has no HTTP status and would fail that test, hence the look at
    // the scheme, which libcurl may report in upper case.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* scheme = nullptr;
    curl_easy_getinfo(c, CURLINFO_SCHEME, &scheme);
    bool isHTTP = scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
    if (isHTTP && (status < 200 || status > 299)) return fmt::format("the server answered with status {}", status);
    return std::nullopt;
}

struct MemorySink {
    std::string* body;
    size_t maxBytes;
    bool tooLarge = false;
};

// Any return value other than n makes libcurl abort. With maxBytes 100 and 90 bytes held, a chunk
// of 10 still fits; one of 11 is refused whole and sets tooLarge.
size_t writeToMemory(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<MemorySink*>(user);
    size_t n = size * count;
    if (sink->body->size() + n > sink->maxBytes) {
        sink->tooLarge = true;
        return 0; // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

struct FileSink {
    FILE* file;
    uint64_t written = 0;
    uint64_t limit;
    bool tooLarge = false;
    int writeErrno = 0;
};

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    size_t n = size * count;
    if (sink->written + n > sink->limit) {
        sink->tooLarge = true;
        return 0;
    }
    if (std::fwrite(data, 1, n, sink->file) != n) {
        // Falls back to EIO because zero in writeErrno means that no write failed.
        sink->writeErrno = errno ? errno : EIO;
        return 0;
    }
    sink->written += n;
    return n;
}

} // namespace

void prepareTransfers() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FetchResult fetchToMemory(const std::string& url, size_t maxBytes, std::chrono::seconds timeout) {
    FetchResult result;
    std::string why;
    auto easy = makeEasy(url, why);
    if (!easy) {
        result.error = why;
        return result;
    }
    MemorySink sink{&result.body, maxBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeToMemory);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // libcurl takes zero as no time limit, so timeout should be at least one second.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Stops early when the server announces too large a size; the sink catches answers that
    // announce none or send more.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    CURLcode code = curl_easy_perform(c);
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        result.error = fmt::format("the answer is larger than {} bytes", maxBytes);
    else
        result.error = transferError(c, code, errorBuffer);
    // Drops a partial body or an error page, so a body is only present without an error.
    if (result.error) result.body.clear();
    return result;
}

std::optional<std::string> downloadToFile(const std::string& url, const std::filesystem::path& path,
                                          uint64_t expectedLength) {
    std::string why;
    auto easy = makeEasy(url, why);
    if (!easy) return why;
    // The x mode refuses a path that already exists. A failed download leaves its file behind, so
    // that file must be removed before another try at the same path.
    FILE* file = std::fopen(path.c_str(), "wbxe");
    if (!file) return fmt::format("cannot create the download file: {}", std::strerror(errno));
    FileSink sink{file, 0, expectedLength};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // The archive is compressed already; ask for it as it is stored.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    // No total timeout is set here; the connect and stall limits from makeEasy apply. A length of
    // 0 switches this option off, but the sink then refuses the first byte.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(expectedLength));
    CURLcode code = curl_easy_perform(c);
    int closeErrno = 0;
    // Late errors, such as a full disk, may appear only when buffered data is forced out, so
    // success is not reported before this. The file is closed in either case, and the first error
    // is the one kept.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) closeErrno = errno;
    if (std::fclose(file) != 0 && !closeErrno) closeErrno = errno;

    // From the most specific cause to the least: a failed write or an exceeded limit would
    // otherwise be reported as libcurl's general write error.
    if (sink.writeErrno) return fmt::format("cannot write the download: {}", std::strerror(sink.writeErrno));
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return fmt::format("the download is larger than the {} bytes the feed announced", expectedLength);
    if (auto error = transferError(c, code, errorBuffer)) return error;
    if (closeErrno) return fmt::format("cannot write the download: {}", std::strerror(closeErrno));
    // A connection closed early can look like a normal end when the server sent no length; 900 of
    // 1000 bytes is caught here.
    if (sink.written != expectedLength)
        return fmt::format("the download is incomplete ({} of {} bytes)", sink.written, expectedLength);
    return std::nullopt;
}

} // namespace ampora::updater

// ampora-transfer: runs one HTTP transfer for the agent and answers on standard output. It is the
// only program of the bundle that links libcurl, and the one that reads the update feed; its
// arguments and its answer are described in adapters/transfer/TransferProgram.h, the agent's
// side. It checks the address again with libcurl's parser before it connects: what the agent
// accepted and what libcurl would reach must be the same scheme and host.
#include "BuildSettings.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/transfer/WebAddress.h"
#include "adapters/updater/feed/parse/FeedParser.h"
#include "adapters/updater/feed/FeedWire.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "base/io/FileWrite.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using ampora::io::writeAll;
using ampora::transfer::WebAddress;

constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;
constexpr int kDownloadDescriptor = 3;

struct Arguments {
    std::string mode;
    std::string url;
    std::optional<uint64_t> maxBytes;
    long timeout = 0;
    bool allowFileURLs = false;
};

// The failure answer; ends the program.
[[noreturn]] void fail(const char* kind, std::string detail, int status = 1) {
    for (char& c : detail)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (detail.size() > 400) detail.resize(400);
    std::string line = std::string("fail ") + kind + " " + detail + "\n";
    writeAll(STDOUT_FILENO, line);
    std::exit(status);
}

[[noreturn]] void usage(const std::string& why) { fail("usage", why, 2); }

std::optional<uint64_t> number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Arguments parseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        size_t equals = arg.find('=');
        auto name = arg.substr(0, equals);
        auto value = equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
        if (name == "--allow-file-urls" && equals == std::string_view::npos) {
            args.allowFileURLs = true;
        } else if (equals == std::string_view::npos) {
            usage("unknown argument " + std::string(name));
        } else if (name == "--mode") {
            args.mode = value;
        } else if (name == "--url") {
            args.url = value;
        } else if (name == "--max-bytes") {
            args.maxBytes = number(value);
            if (!args.maxBytes) usage("--max-bytes needs a number");
        } else if (name == "--timeout") {
            auto seconds = number(value);
            if (!seconds || *seconds > 24 * 3600) usage("--timeout needs a number of seconds");
            args.timeout = static_cast<long>(*seconds);
        } else {
            usage("unknown argument " + std::string(name));
        }
    }
    if (args.mode != "fetch" && args.mode != "feed" && args.mode != "download" && args.mode != "post")
        usage("--mode must be fetch, feed, download or post");
    if (args.url.empty()) usage("--url is missing");
    if (args.mode != "post" && !args.maxBytes) usage("--max-bytes is missing");
    if (args.mode == "post") args.allowFileURLs = false;
    return args;
}

// Lowers resource to most (or to its hard limit, when that is lower already), soft and hard
// alike, so that nothing in this process can raise it again.
void limit(int resource, rlim_t most, const char* what) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) current.rlim_max = RLIM_INFINITY;
    rlimit next{std::min(most, current.rlim_max), std::min(most, current.rlim_max)};
    if (setrlimit(resource, &next) != 0) fail("transfer", std::string("cannot limit its ") + what + ": " + std::strerror(errno));
}

void limitResources() {
    const auto& limits = ampora::transfer::TransferProgram::kLimits;
    if (limits.addressSpace) limit(RLIMIT_AS, limits.addressSpace, "address space");
    limit(RLIMIT_NOFILE, limits.openFiles, "open files");
    limit(RLIMIT_CORE, limits.coreFileSize, "core file size");
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// True when a and b name the same host: the same text, or the same IP address written differently.
bool sameHost(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto bare = [](const std::string& h) { return h.size() > 2 && h.front() == '[' ? h.substr(1, h.size() - 2) : h; };
    in6_addr x{}, y{};
    return inet_pton(AF_INET6, bare(a).c_str(), &x) == 1 && inet_pton(AF_INET6, bare(b).c_str(), &y) == 1 &&
           std::memcmp(&x, &y, sizeof x) == 0;
}

// Refuses the address unless libcurl reads it as the agent did and it passes the agent's rules.
std::string checkedScheme(const Arguments& args) {
    std::string why;
    auto ours = WebAddress::parse(args.url, &why);
    if (!ours) fail("refused", why);
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) fail("transfer", "out of memory");
    if (curl_url_set(url.get(), CURLUPART_URL, args.url.c_str(), 0) != CURLUE_OK) fail("refused", "the address is not a URL");
    auto scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    auto host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
    bool credentials = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD);
    if (scheme != ours->scheme() || !sameHost(host, ours->host()) || credentials != ours->hasCredentials())
        fail("refused", "the address is read differently by libcurl");
    if (auto refused = WebAddress::refusal(scheme, credentials, host, args.allowFileURLs)) fail("refused", *refused);
    return scheme;
}

// Header lines and body of a post, from standard input: "Name: value" lines, an empty line, the body.
struct PostRequest {
    curl_slist* headers = nullptr;
    std::string body;
    ~PostRequest() { curl_slist_free_all(headers); }
};

void readPostRequest(PostRequest& request) {
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) usage(std::string("cannot read the request: ") + std::strerror(errno));
        if (n == 0) break;
        input.append(buffer, static_cast<size_t>(n));
        if (input.size() > kMaxRequestBytes) usage("the request is too large");
    }
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) usage("the request has no end of its headers");
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) break;
        size_t colon = line.find(':');
        bool valid = colon != std::string::npos && colon > 0;
        for (unsigned char c : line) valid = valid && c >= 0x20 && c != 0x7f;
        for (size_t i = 0; valid && i < colon; ++i) valid = line[i] != ' ';
        if (!valid) usage("the request holds a header line that is not one");
        request.headers = curl_slist_append(request.headers, line.c_str());
        if (!request.headers) fail("transfer", "out of memory");
    }
    request.body = input.substr(start);
}

struct Sink {
    std::string memory;    // fetch
    int file = -1;         // download
    uint64_t written = 0;
    uint64_t limit = 0;
    bool discard = false;  // post: the answer is not needed
    bool tooLarge = false;
    int writeErrno = 0;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->discard) return n;
    if (sink->written + n > sink->limit) {
        sink->tooLarge = true;
        return 0; // aborts the transfer
    }
    if (sink->file >= 0) {
        if (!writeAll(sink->file, std::string_view(data, n))) {
            sink->writeErrno = errno;
            return 0;
        }
    } else {
        sink->memory.append(data, n);
    }
    sink->written += n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    // Never outlive the agent's worker that waits for this transfer.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    limitResources();
    Arguments args = parseArguments(argc, argv);
    if (args.mode == "download" && fcntl(kDownloadDescriptor, F_GETFD) < 0) usage("no file on descriptor 3");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("transfer", "cannot start libcurl");
    std::string scheme = checkedScheme(args);

    PostRequest post;
    if (args.mode == "post") readPostRequest(post);
    CURL* c = curl_easy_init();
    if (!c) fail("transfer", "cannot start a transfer");

    static const std::string kUserAgent = std::string("AmporaHelper/") + ampora::build::kVersion;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_easy_setopt(c, CURLOPT_URL, args.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl trusts the authorities it was built with and reads no variable for others: the
    // ones the agent hands on name them, as they do for curl and for OpenSSL's own programs.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) curl_easy_setopt(c, CURLOPT_CAPATH, folder);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (args.timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, args.timeout);
    if (args.mode == "post") {
        sink.discard = true;
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, post.headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    } else {
        sink.limit = *args.maxBytes;
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        // Give up on a stalled transfer: less than 1 KiB/s for a minute.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*args.maxBytes));
        if (args.mode == "download") {
            // The archive is compressed already; ask for it as it is stored.
            sink.file = kDownloadDescriptor;
        } else {
            curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        }
    }

    CURLcode code = curl_easy_perform(c);
    if (sink.writeErrno) fail("write", std::strerror(sink.writeErrno));
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) fail("too-large", "");
    if (code != CURLE_OK)
        fail("transfer", args.mode != "post" && *errorBuffer ? errorBuffer : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* finalScheme = nullptr;
    curl_easy_getinfo(c, CURLINFO_SCHEME, &finalScheme);
    bool isHTTP = finalScheme && (strcasecmp(finalScheme, "http") == 0 || strcasecmp(finalScheme, "https") == 0);
    if (isHTTP && (status < 200 || status > 299)) fail("status", std::to_string(status));
    curl_easy_cleanup(c);

    std::string data = std::move(sink.memory);
    uint64_t count = sink.written;
    if (args.mode == "feed") {
        // The feed's own URLs may be file URLs exactly when the feed's may.
        ampora::updater::setFileURLsAllowedForTesting(args.allowFileURLs);
        data = ampora::updater::encodeFeed(ampora::updater::parseFeed(data));
        count = data.size();
    }
    std::string line = "ok " + std::to_string(count) + "\n";
    if (!writeAll(STDOUT_FILENO, line) || !writeAll(STDOUT_FILENO, data))
        return 1;
    return 0;
}

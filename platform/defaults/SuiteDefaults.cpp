#include "platform/defaults/SuiteDefaults.h"

#include "BuildSettings.h"
#include "platform/defaults/PropertyList.h"
#include "platform/log/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ampora::defaults {
namespace fs = std::filesystem;

namespace {

// Holds an flock on the suite's lock file for its lifetime.
class FileLock {
public:
    FileLock(const fs::path& path, int operation) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            log::helperLog().error("cannot open preferences lock {}: {}", path.string(), std::strerror(errno));
            return;
        }
        while (::flock(fd_, operation) != 0) {
            if (errno == EINTR) continue;
            log::helperLog().error("cannot lock preferences lock {}: {}", path.string(), std::strerror(errno));
            break;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

bool readWhole(const fs::path& path, std::string& out, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

} // namespace

SuiteDefaults::SuiteDefaults(std::string suiteName, fs::path plistURL)
    : suiteName_(std::move(suiteName)), plistURL_(std::move(plistURL)) {}

fs::path SuiteDefaults::plistURLForSuite(const std::string& suiteName) {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = fs::path(home) / ".config";
    else
        config = "/tmp";
    return config / suiteName / (suiteName + ".plist");
}

SuiteDefaults& SuiteDefaults::suiteDefaults() {
    static SuiteDefaults defaults(build::preferencesSuite, plistURLForSuite(build::preferencesSuite));
    return defaults;
}

fs::path SuiteDefaults::suiteDefaultsPlistURL() { return suiteDefaults().plistURL(); }

fs::path SuiteDefaults::lockURL() const { return fs::path(plistURL_.string() + ".lock"); }

Plist SuiteDefaults::read() const {
    FileLock lock(lockURL(), LOCK_SH);
    bool unreadable = false;
    return readLocked(unreadable);
}

Plist SuiteDefaults::readLocked(bool& unreadable) const {
    unreadable = false;
    std::string bytes;
    struct stat st {};
    if (!readWhole(plistURL_, bytes, st)) {
        if (errno != ENOENT)
            log::helperLog().error("cannot read preferences file {}: {}", plistURL_.string(), std::strerror(errno));
        return Plist(plist_new_dict());
    }
    Plist dict = parsePropertyList(bytes);
    if (dict && plist_get_node_type(dict.get()) == PLIST_DICT) return dict;

    unreadable = true;
    std::lock_guard guard(reportMutex_);
    if (st.st_mtim.tv_sec != lastReportedMtime_.tv_sec || st.st_mtim.tv_nsec != lastReportedMtime_.tv_nsec) {
        lastReportedMtime_ = st.st_mtim;
        log::helperLog().error("preferences file {} cannot be parsed; reading it as empty", plistURL_.string());
    }
    return Plist(plist_new_dict());
}

bool SuiteDefaults::update(const std::function<bool(void* dict)>& mutate) {
    FileLock lock(lockURL(), LOCK_EX);
    bool unreadable = false;
    Plist dict = readLocked(unreadable);
    if (!mutate(dict.get())) return true;
    if (unreadable) {
        // Never replace a file we could not read: keep it beside the new one.
        fs::path aside = plistURL_.string() + ".unreadable-" + timeStamp();
        if (::rename(plistURL_.c_str(), aside.c_str()) != 0) {
            log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: {}",
                                   plistURL_.string(), std::strerror(errno));
            return false;
        }
        log::helperLog().error("preferences file {} cannot be parsed; kept aside as {}", plistURL_.string(),
                               aside.string());
    }
    return writeLocked(dict.get());
}

bool SuiteDefaults::writeLocked(void* dict) const {
    std::error_code ec;
    fs::create_directories(plistURL_.parent_path(), ec);
    std::string tmpl = (plistURL_.parent_path() / ("." + plistURL_.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        log::helperLog().error("cannot write preferences file {}: {}", plistURL_.string(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    ::fchmod(fd, ::stat(plistURL_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600);
    std::string xml = xmlPropertyList(dict);
    bool ok = writeAll(fd, xml) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), plistURL_.c_str()) != 0) {
        savedErrno = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        log::helperLog().error("cannot write preferences file {}: {}", plistURL_.string(), std::strerror(savedErrno));
        return false;
    }
    int dirfd = ::open(plistURL_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

} // namespace ampora::defaults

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
    FileLock(const FileOperations& files, const fs::path& path, int operation) : files_(files) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd_ = files_.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A lock file that we may not write to still takes a lock.
        if (fd_ < 0 && errno == EACCES) fd_ = files_.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd_ < 0) {
            error_ = "cannot open preferences lock " + path.string() + ": " + std::strerror(errno);
            return;
        }
        while (files_.flock(fd_, operation) != 0) {
            if (errno == EINTR) continue;
            error_ = "cannot lock preferences lock " + path.string() + ": " + std::strerror(errno);
            files_.close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) files_.close(fd_); // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    // Why the lock is not held.
    const std::string& error() const { return error_; }

private:
    const FileOperations& files_;
    int fd_ = -1;
    std::string error_;
};

// The whole file; false with errno set when it cannot be opened or read.
bool readWhole(const FileOperations& files, const fs::path& path, std::string& out, struct stat& st) {
    int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        files.close(fd);
        errno = saved;
        return false;
    }
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = files.read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            files.close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    files.close(fd);
    return true;
}

bool writeAll(const FileOperations& files, int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = files.write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO; // a regular file that takes nothing
            return false;
        }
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

// What a failed step of a write reports: the step and the system's reason.
std::string failure(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

} // namespace

FileOperations FileOperations::system() {
    FileOperations files;
    files.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    files.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    files.read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); };
    files.makeTemporary = [](char* pathTemplate) { return ::mkostemp(pathTemplate, O_CLOEXEC); };
    files.write = [](int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); };
    files.fsync = [](int fd) { return ::fsync(fd); };
    files.close = [](int fd) { return ::close(fd); };
    files.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    files.unlink = [](const char* path) { return ::unlink(path); };
    return files;
}

SuiteDefaults::SuiteDefaults(std::string suiteName, fs::path plistURL, FileOperations files)
    : suiteName_(std::move(suiteName)), plistURL_(std::move(plistURL)), files_(std::move(files)) {}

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

bool SuiteDefaults::FileIdentity::operator==(const FileIdentity& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
}

SuiteDefaults::FileIdentity SuiteDefaults::identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::shared_ptr<const Plist> SuiteDefaults::keptIfUnchanged() const {
    std::lock_guard guard(keptMutex_);
    if (!kept_) return nullptr;
    struct stat st {};
    if (::stat(plistURL_.c_str(), &st) != 0 || !(identityOf(st) == keptIdentity_)) {
        kept_.reset();
        return nullptr;
    }
    return kept_;
}

void SuiteDefaults::forgetKept() const {
    std::lock_guard guard(keptMutex_);
    kept_.reset();
}

std::shared_ptr<const Plist> SuiteDefaults::snapshot() const {
    if (auto kept = keptIfUnchanged()) return kept;
    // Readers need the lock only to keep out of a writer's way: the file is replaced whole.
    FileLock lock(files_, lockURL(), LOCK_SH);
    Plist dict;
    std::optional<FileIdentity> keepable;
    if (readLocked(dict, &keepable) == ReadResult::failed) {
        log::helperLog().error("cannot read preferences file {}: {}", plistURL_.string(), std::strerror(errno));
        return nullptr;
    }
    auto shared = std::make_shared<const Plist>(std::move(dict));
    if (keepable) {
        std::lock_guard guard(keptMutex_);
        kept_ = shared;
        keptIdentity_ = *keepable;
    }
    return shared;
}

SuiteDefaults::ReadResult SuiteDefaults::readLocked(Plist& dict, std::optional<FileIdentity>* keepable) const {
    dict = Plist(plist_new_dict());
    // File times come from the same coarse clock: a file whose change time is older than the
    // tick in which we began to read cannot change again without a new change time.
    struct timespec began {};
    clock_gettime(CLOCK_REALTIME_COARSE, &began);
    std::string bytes;
    struct stat st {};
    if (!readWhole(files_, plistURL_, bytes, st)) return errno == ENOENT ? ReadResult::absent : ReadResult::failed;
    Plist parsed = parsePropertyList(bytes);
    if (parsed && plist_get_node_type(parsed.get()) == PLIST_DICT) {
        dict = std::move(parsed);
        bool settled = st.st_ctim.tv_sec < began.tv_sec ||
                       (st.st_ctim.tv_sec == began.tv_sec && st.st_ctim.tv_nsec < began.tv_nsec);
        if (keepable && settled) *keepable = identityOf(st);
        return ReadResult::read;
    }
    std::lock_guard guard(reportMutex_);
    if (st.st_mtim.tv_sec != lastReportedMtime_.tv_sec || st.st_mtim.tv_nsec != lastReportedMtime_.tv_nsec) {
        lastReportedMtime_ = st.st_mtim;
        log::helperLog().error("preferences file {} cannot be parsed; reading it as empty", plistURL_.string());
    }
    return ReadResult::unreadable;
}

bool SuiteDefaults::update(const std::function<bool(void* dict)>& mutate) {
    FileLock lock(files_, lockURL(), LOCK_EX);
    if (!lock.locked()) {
        // Writing without the lock could undo a write of the main application's.
        log::helperLog().error("cannot update preferences file {}: {}", plistURL_.string(), lock.error());
        return false;
    }
    Plist dict;
    auto read = ReadResult::read;
    if (auto kept = keptIfUnchanged())
        dict = Plist(plist_copy(static_cast<plist_t>(kept->get())));
    else
        read = readLocked(dict);
    if (read == ReadResult::failed) {
        // Never write what we could not read: the main application's keys would be lost.
        log::helperLog().error("cannot update preferences file {}: cannot read it: {}", plistURL_.string(),
                               std::strerror(errno));
        return false;
    }
    if (!mutate(dict.get())) return true;
    // The file is about to change: the next read reads it (written in this very tick, it could
    // not be kept anyway).
    forgetKept();
    return writeLocked(dict.get(), read == ReadResult::unreadable);
}

bool SuiteDefaults::writeLocked(void* dict, bool keepAside) const {
    std::error_code ec;
    fs::create_directories(plistURL_.parent_path(), ec);
    // ".<name>." (built in place: GCC 12 at -O3 warns falsely about "." + string).
    std::string temporaryPrefix = plistURL_.filename().string();
    temporaryPrefix.insert(0, 1, '.');
    temporaryPrefix.push_back('.');
    // Temporary files of writers that died before their rename: every writer holds the lock
    // while its temporary file exists, so under the lock any that is left is an orphan.
    for (fs::directory_iterator it(plistURL_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() == temporaryPrefix.size() + 6 && name.starts_with(temporaryPrefix))
            files_.unlink(it->path().c_str());
    }
    std::string tmpl = (plistURL_.parent_path() / (temporaryPrefix + "XXXXXX")).string();
    int fd = files_.makeTemporary(tmpl.data());
    if (fd < 0) {
        log::helperLog().error("cannot write preferences file {}: {}", plistURL_.string(),
                               failure("create", errno));
        return false;
    }
    struct stat st {};
    ::fchmod(fd, ::stat(plistURL_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600);
    const std::string xml = xmlPropertyList(static_cast<plist_t>(dict));
    std::string why;
    if (!writeAll(files_, fd, xml))
        why = failure("write", errno);
    else if (files_.fsync(fd) != 0)
        why = failure("fsync", errno);
    if (files_.close(fd) != 0 && why.empty()) why = failure("close", errno);
    if (why.empty() && keepAside) {
        // Never replace a file we could not read: keep it beside the new one. Only now that the
        // new one is safely on disk, so that a failed write leaves it where it was.
        fs::path aside = plistURL_.string() + ".unreadable-" + timeStamp();
        if (files_.rename(plistURL_.c_str(), aside.c_str()) != 0) {
            log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: {}",
                                   plistURL_.string(), std::strerror(errno));
            files_.unlink(tmpl.c_str());
            return false;
        }
        log::helperLog().error("preferences file {} cannot be parsed; kept aside as {}", plistURL_.string(),
                               aside.string());
    }
    if (why.empty() && files_.rename(tmpl.c_str(), plistURL_.c_str()) != 0) why = failure("rename", errno);
    if (!why.empty()) {
        files_.unlink(tmpl.c_str());
        log::helperLog().error("cannot write preferences file {}: {}", plistURL_.string(), why);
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

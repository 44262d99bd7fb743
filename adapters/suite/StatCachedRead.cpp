/*
 * Reads a property list file into a dictionary and keeps the parsed result while the file stays
 * the same, so that a repeated read usually costs one lstat. A read tries the kept dictionary
 * first, then opens, bounds and parses the file. A writer takes the kept dictionary out with
 * readToChange and later returns it through giveBack or installs what it wrote through
 * keepWritten. keptMutex_ guards the kept state, reportMutex_ what was last logged.
 */
#include "adapters/suite/StatCachedRead.h"

#include "adapters/plist/PropertyList.h"
#include "base/log/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ampora::suite {

StatCachedRead::StatCachedRead(const FileOperations& files, std::filesystem::path file, PrivateFolder& folder)
    : files_(files), file_(std::move(file)), folder_(folder) {}

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

bool StatCachedRead::FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && sameTime(modified, o.modified) &&
           sameTime(changed, o.changed);
}

StatCachedRead::FileIdentity StatCachedRead::identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times move in ticks, so two writes within one tick can leave the same ctime. The comparison
// is strict for that reason: with began at 10.008, a ctime of 10.004 is settled, since a later
// write gets a newer one, while a ctime of 10.008 is not, since another write could still carry
// it.
bool StatCachedRead::settledAt(const struct stat& st, const struct timespec& began) {
    return st.st_ctim.tv_sec < began.tv_sec || (st.st_ctim.tv_sec == began.tv_sec && st.st_ctim.tv_nsec < began.tv_nsec);
}

namespace {

std::string tooLarge() { return "it is larger than " + std::to_string(StatCachedRead::kMaxFileSize >> 20) + " MiB"; }

} // namespace

std::optional<std::string> StatCachedRead::refusalOf(std::string_view bytes) {
    if (bytes.size() > kMaxFileSize) return tooLarge();
    return plistRefusal(bytes, kMaxShape);
}

bool StatCachedRead::readWhole(std::string& out, struct stat& st, std::string& refusal) const {
    refusal.clear();
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO without a
    // writer from blocking it, so that the check for a regular file below is reached.
    int fd = files_.open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    // close may change errno, so it is put back: when refusal stays empty, the caller tells the
    // cause from errno.
    auto fail = [&](std::string why) {
        int saved = errno;
        files_.close(fd);
        errno = saved;
        refusal = std::move(why);
        return false;
    };
    if (::fstat(fd, &st) != 0) return fail({});
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    if (static_cast<uintmax_t>(st.st_size) > kMaxFileSize) return fail(tooLarge());
    // One read asks for a byte more than fstat's size: a regular file reads short only at its
    // end, so that read is the last unless the file has grown since.
    out.clear();
    size_t wanted = static_cast<size_t>(st.st_size) + 1;
    for (;;) {
        const size_t had = out.size();
        out.resize(had + wanted);
        ssize_t n = files_.read(fd, out.data() + had, wanted);
        // Cuts off the unread part before any branch, so that a retry after EINTR appends at the
        // same place.
        out.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail({});
        if (out.size() > kMaxFileSize) return fail(tooLarge()); // grown since fstat
        // With 1000 bytes by fstat, the read asks for 1001 and getting 1000 ends the loop. Getting
        // 1001 means the file has grown, and reading goes on in steps of 16384.
        if (static_cast<size_t>(n) < wanted) break;
        wanted = 16384;
    }
    files_.close(fd);
    return true;
}

bool StatCachedRead::keptIfUnchanged(mode_t* mode) {
    if (!kept_) return false;
    struct stat st {};
    // Bytes still to compare are read at once: the read's own fstat gives the identity.
    if (!keptUnsettledBytes_ && (files_.lstat(file_.c_str(), &st) != 0 || !(identityOf(st) == keptIdentity_))) {
        kept_.reset();
        return false;
    }
    // The identity alone does not prove these bytes unchanged, so they are compared in full. Once
    // a read finds the ctime settled they are dropped, and later calls need only the lstat.
    if (keptUnsettledBytes_) {
        struct timespec began {};
        clock_gettime(CLOCK_REALTIME_COARSE, &began);
        std::string bytes, refusal;
        if (!readWhole(bytes, st, refusal) || !(identityOf(st) == keptIdentity_) || bytes != *keptUnsettledBytes_) {
            kept_.reset();
            return false;
        }
        if (settledAt(st, began)) keptUnsettledBytes_.reset();
    }
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

// Needs keptMutex_ held. Each kept dictionary gets a new generation, starting above 0, as 0 stands
// for one that is not kept.
void StatCachedRead::keep(Plist dict, const FileIdentity& identity) {
    kept_ = std::move(dict);
    keptGeneration_ = ++lastGeneration_;
    keptIdentity_ = identity;
}

void StatCachedRead::forget() {
    std::lock_guard guard(keptMutex_);
    kept_.reset();
    keptGeneration_ = 0;
}

// Takes the dictionary only if nothing was kept or forgotten since it was handed out. It must be
// unmodified, because the identity kept for it still describes the file.
void StatCachedRead::giveBack(Plist dict, Generation generation) {
    std::lock_guard guard(keptMutex_);
    // Another read may have kept the file again meanwhile; its dictionary stands as well.
    if (generation == 0 || kept_ || keptGeneration_ != generation) return;
    kept_ = std::move(dict);
}

void StatCachedRead::keepWritten(Plist dict, std::string bytes, const struct timespec& modified) {
    struct stat st {};
    if (files_.lstat(file_.c_str(), &st) != 0) return;
    // An ordinary write stamps mtime and ctime alike. An mtime equal to modified but different
    // from ctime therefore marks the file just written; otherwise its bytes are kept for
    // comparison.
    const bool ours = sameTime(st.st_mtim, modified) && !sameTime(st.st_mtim, st.st_ctim);
    std::lock_guard guard(keptMutex_);
    keep(std::move(dict), identityOf(st));
    if (ours) keptUnsettledBytes_.reset();
    else keptUnsettledBytes_ = std::move(bytes);
}

bool StatCachedRead::read(const Look& look) {
    {
        // look runs with the lock held, so that no writer can move the dictionary away under it.
        // It must not call back into this object's locking methods.
        std::lock_guard guard(keptMutex_);
        if (keptIfUnchanged()) {
            look(kept_, keptGeneration_);
            return true;
        }
    }
    Plist dict;
    std::optional<FileIdentity> keepable;
    switch (read(dict, &keepable)) {
    case Result::refused:
        return false;
    case Result::failed:
        log::helperLog().error("cannot read preferences file {}: {}", file_.string(), std::strerror(errno));
        return false;
    default:
        break;
    }
    // An absent, unparsable or not yet settled file ends here: look gets the dictionary, empty in
    // the first two cases, with generation 0, so the caller cannot take it for a known one.
    if (!keepable) {
        look(dict, 0);
        return true;
    }
    std::lock_guard guard(keptMutex_);
    keep(std::move(dict), *keepable);
    keptUnsettledBytes_.reset();
    look(kept_, keptGeneration_);
    return true;
}

StatCachedRead::Result StatCachedRead::readToChange(Plist& dict, mode_t& mode, Generation& generation) {
    mode = 0600;
    generation = 0;
    {
        // Handed over: no reader holds it outside the lock. The next read reads the file, until
        // the caller gives it back or keeps what it wrote.
        std::lock_guard guard(keptMutex_);
        if (keptIfUnchanged(&mode)) {
            dict = std::move(kept_);
            generation = keptGeneration_;
            return Result::read;
        }
    }
    // Nothing is kept from this read, since the caller is about to change the dictionary.
    return read(dict, nullptr, &mode);
}

StatCachedRead::Result StatCachedRead::read(Plist& dict, std::optional<FileIdentity>* keepable, mode_t* mode) {
    dict = Plist(plist_new_dict());
    switch (folder_.check(false)) {
    case PrivateFolder::State::absent:
        return Result::absent;
    case PrivateFolder::State::refused:
        return Result::refused;
    case PrivateFolder::State::ours:
        break;
    }
    // Taken before the file is opened, so that a write during the read cannot pass for settled.
    struct timespec began {};
    clock_gettime(CLOCK_REALTIME_COARSE, &began);
    std::string bytes, refusal;
    struct stat st {};
    if (!readWhole(bytes, st, refusal)) {
        if (refusal.empty()) return errno == ENOENT ? Result::absent : Result::failed;
        // Neither read nor written over: it may be the main application's, and it stays as it is.
        std::lock_guard guard(reportMutex_);
        // The identity is remembered so that an unchanged file is reported once, not at each read.
        if (!(lastRefused_ == identityOf(st))) {
            lastRefused_ = identityOf(st);
            log::helperLog().error("preferences file {} is neither read nor written: {}", file_.string(), refusal);
        }
        return Result::refused;
    }
    if (mode) *mode = st.st_mode & 0777;
    // libplist's readers recurse: a file too deep for them or too large once its shared objects
    // are copied is one that does not parse.
    std::optional<std::string> pastBounds = plistRefusal(bytes, kMaxShape);
    // A file past the bounds never reaches the parser. Like one whose root is not a dictionary, it
    // leaves dict as the empty dictionary made above.
    Plist parsed = pastBounds ? Plist() : parsePropertyList(bytes);
    if (parsed && plist_get_node_type(parsed.get()) == PLIST_DICT) {
        dict = std::move(parsed);
        if (keepable && settledAt(st, began)) *keepable = identityOf(st);
        return Result::read;
    }
    std::lock_guard guard(reportMutex_);
    if (st.st_mtim.tv_sec != lastReportedMtime_.tv_sec || st.st_mtim.tv_nsec != lastReportedMtime_.tv_nsec) {
        lastReportedMtime_ = st.st_mtim;
        if (pastBounds)
            log::helperLog().error("preferences file {} cannot be parsed; reading it as empty ({})", file_.string(),
                                   *pastBounds);
        else
            log::helperLog().error("preferences file {} cannot be parsed; reading it as empty", file_.string());
    }
    return Result::unreadable;
}

} // namespace ampora::suite

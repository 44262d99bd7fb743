#pragma once
// The suite's file read whole and parsed, with the dictionary last read kept together with the
// file's identity from stat (device, inode, size, modification and change times): as long as the
// file keeps that identity, reading it again costs one lstat. A file changed within the same
// clock tick as our read could keep all of its identity, so such a read is not kept, and the
// next one reads the file again.
//
// Reads take no lock: every writer replaces the file by rename, so a read sees one whole version.
// The file is never read through a link, and what is not a regular file (a FIFO, a folder) or is
// larger than kMaxFileSize is not read at all (logged once per such file): the read never waits
// on it. A file that does not parse, or whose shape is past kMaxShape, reads as an empty
// dictionary (logged once per version).
#include "adapters/suite/FileOperations.h"
#include "adapters/plist/PlistHandle.h"
#include "adapters/plist/PlistShape.h"
#include "adapters/suite/PrivateFolder.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ampora::suite {

class StatCachedRead {
public:
    StatCachedRead(const FileOperations& files, std::filesystem::path file, PrivateFolder& folder);

    // The largest file read: far above what the agent and the main application write.
    static constexpr uintmax_t kMaxFileSize = 4 << 20;
    // The largest tree libplist is given (the agent's entries are a dozen objects and a few
    // hundred bytes a device, four levels deep): a file past it does not parse. Values of a
    // binary list referred to many times count each time.
    static constexpr PlistLimits kMaxShape{128, 200'000, 2 * kMaxFileSize};
    // Why bytes would not be read as a property list (larger than kMaxFileSize, or past
    // kMaxShape), or none. A write that this refuses would make a file the next read could not
    // take.
    static std::optional<std::string> refusalOf(std::string_view bytes);

    // The whole dictionary (an empty one when the file is absent or does not parse), shared and
    // never modified; none when the file exists but cannot be read (logged).
    std::shared_ptr<const Plist> snapshot();

    enum class Result { read, absent, unreadable, failed, refused };
    // The dictionary of a read-modify-write, for the caller to change: the kept one while the
    // file keeps its identity (taken over when no snapshot of it is held, else copied), else the
    // file read afresh (not kept: the caller is about to change it). dict is an empty dictionary
    // unless the file was read. failed: errno says why (not logged); refused: logged. mode: the
    // permission bits of the file read (0600 when there was none).
    Result readToChange(Plist& dict, mode_t& mode);
    // Whether the dictionary of the last readToChange holds what snapshot (one that snapshot()
    // returned) held: it was taken over or copied from it. False for an empty snapshot.
    bool changingSnapshot(const std::weak_ptr<const void>& snapshot);
    // The file is about to change: what was kept no longer stands for it.
    void forget();
    // Keeps the dictionary just written as the file's. modified: the modification time the write
    // gave the file. Every change of a file's bytes sets its modification and change times to
    // one time, so while the file shows that modification time beside another change time, it is
    // ours as written, and the kept identity stands for it at once. Where it does not (a file
    // system that keeps times to coarser steps, or the two times fell on the same nanosecond),
    // the file could still change within the tick of its change time and keep its identity: then
    // the bytes are kept too, and until the file has settled the first use reads it back and
    // compares them (cheaper than parsing them). Called while the suite's lock is held: the file
    // is ours until it is released.
    void keepWritten(Plist dict, std::string bytes, const struct timespec& modified);

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
        bool operator==(const FileIdentity& other) const;
    };
    static FileIdentity identityOf(const struct stat& st);
    // Whether a file with these times cannot change again without a new change time: its change
    // time is older than the coarse clock's tick at began (file times come from that clock).
    static bool settledAt(const struct stat& st, const struct timespec& began);
    // The whole file, never through a link. False when it cannot be read: with refusal empty and
    // errno set when a call failed, or with refusal saying why what stands in the file's place is
    // not read at all. Never waits for a writer (a FIFO in its place) and never reads more than
    // kMaxFileSize bytes.
    bool readWhole(std::string& out, struct stat& st, std::string& refusal) const;
    // Reads and parses the file. keepable receives the file's identity when the dictionary may be
    // kept: it parsed, and the file had not changed in the clock tick in which the read began;
    // mode, the permission bits of the file read.
    Result read(Plist& dict, std::optional<FileIdentity>* keepable, mode_t* mode = nullptr);
    // The kept dictionary while the file keeps its identity, with the file's mode.
    std::shared_ptr<Plist> keptIfUnchanged(mode_t* mode = nullptr);

    const FileOperations& files_;
    const std::filesystem::path file_;
    PrivateFolder& folder_;
    // Remembers the last unparsable file reported, so that one bad file gives one error line;
    // any thread, guarded by reportMutex_.
    std::mutex reportMutex_;
    struct timespec lastReportedMtime_ {};
    // The last file refused (not a regular file, too large), likewise; guarded by reportMutex_.
    FileIdentity lastRefused_;
    // The last dictionary read and its file's identity; any thread (the device observer's queue,
    // the main queue and the suite's writer thread read the file), guarded by keptMutex_. New
    // references to it are only made from kept_, under keptMutex_ (callers copy the ones they
    // hold, and keep weak ones only to compare owners, never to lock), so that readToChange can
    // tell by the count when no caller holds it.
    std::mutex keptMutex_;
    std::shared_ptr<Plist> kept_;
    // What the last readToChange took its dictionary from (empty: the file); guarded by keptMutex_.
    std::weak_ptr<const void> changeSource_;
    FileIdentity keptIdentity_;
    // The bytes of a kept dictionary that this process wrote, until the file has settled, where
    // its times do not tell it from a later change (keepWritten); guarded by keptMutex_.
    std::optional<std::string> keptUnsettledBytes_;
};

} // namespace ampora::suite

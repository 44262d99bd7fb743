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
#include <functional>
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

    // Each dictionary kept (read from the file, or written by this process) is stamped with a
    // generation of its own, so that "is this still the dictionary I parsed" is a comparison of
    // two numbers. 0 stands for a dictionary that is not kept.
    using Generation = uint64_t;
    using Look = std::function<void(const Plist& dict, Generation generation)>;
    // Hands look the whole dictionary (an empty one when the file is absent or does not parse)
    // for the length of the call; false, without calling it, when the file exists but cannot be
    // read (logged). The kept dictionary is looked at under this reader's lock: look must not
    // call back into it.
    bool read(const Look& look);

    enum class Result { read, absent, unreadable, failed, refused };
    // The dictionary of a read-modify-write, for the caller to change: the kept one, handed over
    // while the file keeps its identity (generation: its generation), else the file read afresh
    // (generation 0). The caller then gives it back unchanged (giveBack) or keeps what it wrote
    // (keepWritten); else the next read reads the file. dict is an empty dictionary unless the
    // file was read. failed: errno says why (not logged); refused: logged. mode: the permission
    // bits of the file read (0600 when there was none).
    Result readToChange(Plist& dict, mode_t& mode, Generation& generation);
    // The dictionary of the last readToChange, unchanged: kept again under its generation, unless
    // a read has kept the file again meanwhile.
    void giveBack(Plist dict, Generation generation);
    // The file is about to change: what was kept no longer stands for it.
    void forget();
    // Keeps the dictionary just written as the file's, under a new generation. modified: the
    // modification time the write gave the file. Every change of a file's bytes sets its
    // modification and change times to one time, so while the file shows that modification time
    // beside another change time, it is ours as written, and the kept identity stands for it at
    // once. Where it does not (a file system that keeps times to coarser steps, or the two times
    // fell on the same nanosecond), the file could still change within the tick of its change
    // time and keep its identity: then the bytes are kept too, and until the file has settled the
    // first use reads it back and compares them (cheaper than parsing them). Called while the
    // suite's lock is held: the file is ours until it is released.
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
    // Whether the kept dictionary still stands for the file (else it is dropped), with the file's
    // mode. keptMutex_ held.
    bool keptIfUnchanged(mode_t* mode = nullptr);
    // Keeps dict for the file of that identity under a new generation. keptMutex_ held.
    void keep(Plist dict, const FileIdentity& identity);

    const FileOperations& files_;
    const std::filesystem::path file_;
    PrivateFolder& folder_;
    // Remembers the last unparsable file reported, so that one bad file gives one error line;
    // any thread, guarded by reportMutex_.
    std::mutex reportMutex_;
    struct timespec lastReportedMtime_ {};
    // The last file refused (not a regular file, too large), likewise; guarded by reportMutex_.
    FileIdentity lastRefused_;
    // The last dictionary read or written, its generation and its file's identity; any thread (the
    // device observer's queue, the main queue and the suite's writer thread read the file),
    // guarded by keptMutex_. Readers look at it under that lock and hold no reference to it, so
    // that a read-modify-write can take it over without a copy.
    std::mutex keptMutex_;
    Plist kept_;
    Generation keptGeneration_ = 0;
    // The last generation given; guarded by keptMutex_.
    Generation lastGeneration_ = 0;
    FileIdentity keptIdentity_;
    // The bytes of a kept dictionary that this process wrote, until the file has settled, where
    // its times do not tell it from a later change (keepWritten); guarded by keptMutex_.
    std::optional<std::string> keptUnsettledBytes_;
};

} // namespace ampora::suite

#include "base/io/FileWrite.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

using namespace ampora;

namespace {

// A write that answers from a script: each entry takes that many bytes, or fails with -errno.
struct ScriptedWrite {
    std::deque<ssize_t> script;
    std::string taken;

    // The callable points back at this object, which must outlive it. The descriptor is ignored,
    // so a test can pass -1.
    io::WriteCall call() {
        return [this](int, const void* data, size_t size) -> ssize_t {
            // Once the script runs out, a call takes all it is offered: with 3, 1, 4 for ten
            // bytes, a fourth call takes the last two.
            ssize_t step = script.empty() ? static_cast<ssize_t>(size) : script.front();
            if (!script.empty()) script.pop_front();
            if (step < 0) {
                errno = static_cast<int>(-step);
                return -1;
            }
            size_t n = std::min(size, static_cast<size_t>(step));
            taken.append(static_cast<const char*>(data), n);
            return static_cast<ssize_t>(n);
        };
    }
};

} // namespace

TEST(FileWrite, WritesAllOrSaysWhy) {
    struct Case {
        const char* name;
        std::deque<ssize_t> script;
        bool written;
        int error;         // errno when not written
        const char* taken; // what reached the descriptor
    } cases[] = {
        {"at once", {}, true, 0, "0123456789"},
        {"in parts", {3, 1, 4}, true, 0, "0123456789"},
        {"interrupted", {-EINTR, 4, -EINTR}, true, 0, "0123456789"},
        {"a full disk part way", {4, -ENOSPC}, false, ENOSPC, "0123"},
        {"a write that takes nothing", {2, 0}, false, EIO, "01"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWrite write{c.script};
        errno = 0;
        const bool written = io::writeAll(-1, "0123456789", write.call());
        // Read before the expectations below, which may themselves change errno. For the script 2,
        // 0 no call sets it, so EIO must come from writeAll.
        const int error = errno;
        EXPECT_EQ(written, c.written);
        if (!c.written) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(write.taken, c.taken);
    }
}

TEST(FileWrite, ATemporaryFileIsSyncedAndClosedOrNamesTheStepThatFailed) {
    test::TempDir tmp;
    const std::string pattern = (tmp / ".record-XXXXXX").string();

    auto made = io::writeTemporaryFile(pattern, "42\n", 0640);
    ASSERT_EQ(made.failedStep, nullptr) << std::strerror(made.error);
    EXPECT_EQ(test::readFile(made.path), "42\n");
    EXPECT_EQ(made.path.rfind(tmp.path().string() + "/.record-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    for (std::string step : {"create", "write", "fsync", "close"}) {
        SCOPED_TRACE(step);
        const auto systemCalls = io::TemporaryFileCalls::system();
        auto calls = systemCalls;
        int closed = 0;
        // Sets errno only at the step under test and then yields true; the other steps go on to
        // the system's call.
        auto fail = [&](const char* at) { return step == at ? (errno = EROFS, true) : false; };
        calls.makeTemporary = [&](char* t) { return fail("create") ? -1 : systemCalls.makeTemporary(t); };
        calls.write = [&](int fd, const void* b, size_t n) { return fail("write") ? -1 : systemCalls.write(fd, b, n); };
        calls.fsync = [&](int fd) { return fail("fsync") ? -1 : systemCalls.fsync(fd); };
        calls.close = [&](int fd) {
            ++closed;
            // Closes the real descriptor even when a failure is then reported, so no round leaks
            // one.
            systemCalls.close(fd);
            return fail("close") ? -1 : 0;
        };
        auto failed = io::writeTemporaryFile(pattern, "42\n", std::nullopt, calls);
        ASSERT_NE(failed.failedStep, nullptr);
        EXPECT_EQ(failed.failedStep, step);
        EXPECT_EQ(failed.error, EROFS);
        // Made, the file is closed whatever failed, and left for the caller to remove.
        EXPECT_EQ(failed.path.empty(), step == "create");
        EXPECT_EQ(closed, step == "create" ? 0 : 1);
        if (!failed.path.empty()) {
            EXPECT_EQ(::unlink(failed.path.c_str()), 0);
        }
    }
}

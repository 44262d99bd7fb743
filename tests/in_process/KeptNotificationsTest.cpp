#include "adapters/desktopnotifications/KeptNotifications.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ampora;
using namespace ampora::desktopnotifications;
using ampora::test::TempDir;
namespace fs = std::filesystem;

// A record written is read back as it was; one with no numbers is no file at all.
TEST(KeptNotificationsTest, KeepsWhatTheServerNumbered) {
    TempDir tmp;
    auto record = tmp / "state" / "low-battery-notifications";
    KeptNotifications kept{"5f3a9c", ":1.42", {{"/dev/hid mouse", 7}, {"00:1F:20:96:33:48", 4294967295u}}};
    ASSERT_TRUE(writeKeptNotifications(record, kept));
    EXPECT_EQ((fs::status(record.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
    test::LogCapture log;
    EXPECT_EQ(readKeptNotifications(record), kept);

    ASSERT_TRUE(writeKeptNotifications(record, {"5f3a9c", ":1.42", {}}));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(readKeptNotifications(record), KeptNotifications{});
    EXPECT_TRUE(writeKeptNotifications(record, {})) << "nothing to remove is no error";
    EXPECT_TRUE(log.records().empty()) << "no record is no error";
}

// Whatever else is in its place (another program's file, one cut short or edited by hand) is
// ignored with an error logged: the agent then keeps nothing from it.
TEST(KeptNotificationsTest, AnythingElseIsIgnoredWithAnError) {
    TempDir tmp;
    auto record = tmp / "low-battery-notifications";
    const std::string head = "bus 5f3a9c\nserver :1.42\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another program's", "[Desktop Entry]\nName=Other\n"},
        {"binary", std::string("\0\x01\xff\n", 4)},
        {"cut short", head + "7\tmouse"},
        {"no server", "bus 5f3a9c\n7\tmouse\n"},
        {"a well-known name for the server", "bus 5f3a9c\nserver org.freedesktop.Notifications\n7\tmouse\n"},
        {"not a number", head + "seven\tmouse\n"},
        {"number zero", head + "0\tmouse\n"},
        {"number too large", head + "4294967296\tmouse\n"},
        {"no identifier", head + "7\t\n"},
        {"a device twice", head + "7\tmouse\n8\tmouse\n"},
        {"too large", head + std::string(70 * 1024, 'x') + "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(record, c.text);
        test::LogCapture log;
        EXPECT_EQ(readKeptNotifications(record), KeptNotifications{});
        EXPECT_EQ(log.count(record.string() + " does not hold the low battery notifications on screen; ignored"), 1u);
    }

    // A folder, a FIFO: not read (a FIFO would block the read).
    fs::remove(record);
    fs::create_directory(record);
    {
        test::LogCapture log;
        EXPECT_EQ(readKeptNotifications(record), KeptNotifications{});
        EXPECT_EQ(log.records().size(), 1u);
    }
    fs::remove(record);
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    test::LogCapture log;
    EXPECT_EQ(readKeptNotifications(record), KeptNotifications{});
    EXPECT_EQ(log.records().size(), 1u);

    // A folder where the record's folder should be: not written, logged.
    auto blocked = tmp / "file" / "low-battery-notifications";
    test::writeFile(tmp / "file", "x");
    EXPECT_FALSE(writeKeptNotifications(blocked, {"5f3a9c", ":1.42", {{"mouse", 7}}}));
}

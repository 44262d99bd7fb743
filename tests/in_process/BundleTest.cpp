/*
 * Tests how bundles are opened and read, using small Info.plist files written into a temporary
 * folder. Opening needs an existing directory and nothing more; a missing or unreadable Info.plist
 * shows up later, as an absent identifier. The last test builds on this by asking whether a file
 * is the main executable of a bundle with a given identifier.
 */
#include "adapters/bundle/Bundle.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

using namespace ampora;
using ampora::test::TempDir;

namespace {
void makeBundle(const std::filesystem::path& dir, const std::string& identifier) {
    std::string info = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>app</string>";
    // An empty identifier leaves the key out altogether, which gives a bundle that opens but has
    // no identifier.
    if (!identifier.empty()) info += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
    info += "</dict></plist>";
    test::writeFile(dir / "Contents" / "Info.plist", info);
}
} // namespace

// A trailing slash is not a component of its own, so /A/B/ gives /A, and the root is its own
// parent.
TEST(Bundle, RemovingLastPathComponent) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/A/B/C/D/Agent.app", "/A/B/C/D"}, {"/A/B/", "/A"}, {"/A", "/"}, {"/", "/"}};
    for (auto& c : cases) EXPECT_EQ(bundle::parentDirectory(c.in), std::filesystem::path(c.out)) << c.in;

    bundle::Path url = "/A/B/C/D/Agent.app";
    // The steps give /A/B/C/D, /A/B/C, /A/B and then /A.
    for (int i = 0; i < 4; ++i) url = bundle::parentDirectory(url);
    EXPECT_EQ(url, std::filesystem::path("/A"));
}

TEST(Bundle, OpensOnlyAccessibleDirectories) {
    TempDir tmp;
    makeBundle(tmp / "Main.app", "com.example.Main");
    auto main = bundle::Bundle::at(tmp / "Main.app");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->bundleIdentifier(), "com.example.Main");
    // The file name comes from CFBundleExecutable. The executable itself was not written, so the
    // path is worked out without needing the file.
    EXPECT_EQ(main->executablePath(), tmp / "Main.app" / "Contents" / "MacOS" / "app");

    EXPECT_FALSE(bundle::Bundle::at(tmp / "missing"));
    test::writeFile(tmp / "file", "x");
    EXPECT_FALSE(bundle::Bundle::at(tmp / "file"));

    // A directory without Info.plist, or without an identifier, opens but names nothing.
    std::filesystem::create_directories(tmp / "Empty.app");
    auto empty = bundle::Bundle::at(tmp / "Empty.app");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->bundleIdentifier());
    makeBundle(tmp / "NoId.app", "");
    EXPECT_FALSE(bundle::Bundle::at(tmp / "NoId.app")->bundleIdentifier());

    test::writeFile(tmp / "Broken.app" / "Contents" / "Info.plist", "<plist><dict><key>x");
    // The plist breaks off in the middle of a key. That costs the identifier, but the directory
    // still opens.
    EXPECT_FALSE(bundle::Bundle::at(tmp / "Broken.app")->bundleIdentifier());
}

TEST(Bundle, MainBundleIsNoneOutsideABundle) {
    // The test binary does not live in <bundle>/Contents/MacOS.
    EXPECT_FALSE(bundle::Bundle::ofRunningProgram());
}

// What the running applications of an identifier run: the main executable of any bundle with
// that identifier, and nothing else beside it.
TEST(Bundle, MainExecutableOfAnIdentifierWhereverItsBundleLies) {
    TempDir tmp;
    makeBundle(tmp / "Main.app", "com.example.Main");
    makeBundle(tmp / "copy" / "Main.app", "com.example.Main");
    makeBundle(tmp / "Other.app", "com.example.Other");
    // One predicate serves both passes below, so the second pass also tests what it remembers from
    // the first, including the answers for bundles that do not match or exist.
    auto runsMain = bundle::isMainExecutableOf("com.example.Main");
    struct Case {
        bundle::Path file;
        bool isMain;
    } cases[] = {
        {tmp / "Main.app" / "Contents" / "MacOS" / "app", true},
        {tmp / "copy" / "Main.app" / "Contents" / "MacOS" / "app", true},
        {tmp / "Main.app" / "Contents" / "MacOS" / "helper", false},
        {tmp / "Main.app" / "Contents" / "Resources" / "app", false},
        {tmp / "Other.app" / "Contents" / "MacOS" / "app", false},
        {tmp / "Missing.app" / "Contents" / "MacOS" / "app", false},
        {tmp / "app", false},
    };
    for (auto& c : cases) EXPECT_EQ(runsMain(c.file), c.isMain) << c.file;
    // Asked again, from what it has opened.
    for (auto& c : cases) EXPECT_EQ(runsMain(c.file), c.isMain) << c.file;
}

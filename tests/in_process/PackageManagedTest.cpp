// Which bundles the package manager owns, read from a dpkg database folder made for the test.
#include "adapters/updater/check/PackageManaged.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

using namespace ampora;
using ampora::test::TempDir;

TEST(PackageManaged, OwnerIsReadFromThePackagesFileList) {
    const std::string bundle = "/usr/lib/ampora/Ampora.app";
    struct Case {
        const char* what;
        const char* list; // the package's file list; nullptr for a package that is not installed
        const char* bundlePath;
        bool owned;
    } cases[] = {
        {"the bundle folder listed", "/.\n/usr\n/usr/lib/ampora\n/usr/lib/ampora/Ampora.app\n", "/usr/lib/ampora/Ampora.app", true},
        {"a file inside listed", "/usr/lib/ampora/Ampora.app/Contents/Info.plist\n", "/usr/lib/ampora/Ampora.app", true},
        {"a path written with a final slash", "/usr/lib/ampora/Ampora.app\n", "/usr/lib/ampora/Ampora.app/", true},
        {"only the parent listed", "/usr\n/usr/lib/ampora\n", "/usr/lib/ampora/Ampora.app", false},
        {"a sibling sharing the name's start", "/usr/lib/ampora/Ampora.app2\n/usr/lib/ampora/Ampora.app.old/x\n",
         "/usr/lib/ampora/Ampora.app", false},
        {"the same layout under another prefix", "/usr/lib/ampora/Ampora.app\n", "/usr/local/lib/ampora/Ampora.app", false},
        {"an empty list", "", "/usr/lib/ampora/Ampora.app", false},
        {"no such package", nullptr, "/usr/lib/ampora/Ampora.app", false},
    };
    for (const auto& c : cases) {
        TempDir info;
        if (c.list) test::writeFile(info / "ampora-helper.list", c.list);
        test::writeFile(info / "other.list", bundle + "\n"); // another package's list is never read
        auto owner = updater::owningPackage(c.bundlePath, "ampora-helper", info.path());
        EXPECT_EQ(owner, c.owned ? std::optional<std::string>("ampora-helper") : std::nullopt) << c.what;
    }
}

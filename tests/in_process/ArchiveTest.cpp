// The names an update archive may hold: one bundle's, inside it.

#include "adapters/updater/install/Archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ampora;
using namespace ampora::updater;
namespace fs = std::filesystem;

TEST(UpdaterArchive, MemberNames) {
    struct Case {
        std::vector<std::string> names;
        bool accepted;
    } cases[] = {
        {{"Ampora.app/", "Ampora.app/Contents/", "Ampora.app/Contents/Info.plist"}, true},
        {{"./Ampora.app/Contents/Info.plist"}, true},
        {{"/Ampora.app/Contents/Info.plist"}, false},
        {{"Ampora.app/../../etc/passwd"}, false},
        {{"../Ampora.app/x"}, false},
        {{"Ampora.app/x", "Other.app/y"}, false},
        {{"Ampora.app/x", "stray-file"}, false},
        {{"Ampora.app/a\\nb"}, false},
        {{"README"}, false},
        {{""}, false},
    };
    for (auto& c : cases) {
        // Fresh for each row and shared by its names, so the bundle found in one name binds those
        // after it: Ampora.app/x followed by Other.app/y is refused.
        std::string topLevel;
        bool accepted = true;
        // A row is accepted only if none of its names is refused. After the first refusal the
        // remaining names are no longer looked at.
        for (auto& name : c.names) accepted = accepted && !refusedMemberName(name, topLevel);
        EXPECT_EQ(accepted, c.accepted) << c.names.front();
    }
}

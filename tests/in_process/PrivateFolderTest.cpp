// Where the suite's file lives: a folder of the user's own, never reached through a link that
// someone else planted.

#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "tests/in_process/SuiteFiles.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::errorLines;
using test::kMainAppFile;

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(SuiteDefaults, TheFileLivesInAFolderOfTheUsersOwnAndNeverBehindAPlantedLink) {
    {
        // Neither variable set: the home folder of the password database, not a shared folder.
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
        passwd* me = getpwuid(geteuid());
        ASSERT_NE(me, nullptr);
        EXPECT_EQ(suite::SuiteDefaults::plistPathForSuite("suite"),
                  std::filesystem::path(me->pw_dir) / ".config" / "suite" / "suite.plist");
    }

    // The folders the suite makes are private.
    {
        test::TempDir tmp;
        auto file = tmp / "config" / "suite" / "suite.plist";
        suite::SuiteDefaults suite(file);
        suite::PreferencesCenter center(suite);
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
        for (auto folder : {file.parent_path(), file.parent_path().parent_path()}) {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
    }

    // What another user can plant in a shared folder: the suite's folder as a link to a folder
    // of theirs with a file that turns everything off, the lock file as a link to a file of the
    // user's, or (seen only when the tests run as root) the folder itself.
    struct Plant {
        const char* what;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> make;
    };
    std::vector<Plant> plants = {
        {"the folder is a link",
          [](auto& folder, auto& elsewhere) {
             std::filesystem::create_directories(folder.parent_path());
             std::filesystem::create_directory_symlink(elsewhere, folder);
         }},
        {"the lock file is a link",
         [](auto& folder, auto& elsewhere) {
             std::filesystem::create_directories(folder);
             std::filesystem::create_symlink(elsewhere / "suite.plist", folder / "suite.plist.lock");
         }},
    };
    if (geteuid() == 0)
        plants.push_back({"the folder belongs to another user", [](auto& folder, auto&) {
                              std::filesystem::create_directories(folder);
                              ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
                              test::writeFile(folder / "suite.plist", kMainAppFile);
                          }});
    for (auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        test::TempDir tmp;
        auto elsewhere = tmp / "theirs";
        test::writeFile(elsewhere / "suite.plist", kMainAppFile);
        auto file = tmp / "shared" / "suite" / "suite.plist";
        plant.make(file.parent_path(), elsewhere);
        suite::SuiteDefaults suite(file);
        suite::PreferencesCenter center(suite);

        test::LogCapture capture;
        if (std::string(plant.what) != "the lock file is a link") {
            // Nothing is read from it: their switches do not count.
            EXPECT_TRUE(center.notificationsEnabled());
            EXPECT_TRUE(center.devicePreferenceEntries().empty());
        }
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
        EXPECT_EQ(test::readFile(elsewhere / "suite.plist"), kMainAppFile);
        EXPECT_GE(errorLines(capture), 1u);
        for (auto& e : std::filesystem::directory_iterator(elsewhere))
            EXPECT_EQ(e.path().filename(), "suite.plist") << "written through the link: " << e.path();
    }
}

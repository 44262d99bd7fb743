// Installs of an update: the swap, the refusals that leave the installed bundle alone, the way
// back when a step fails, and the relaunch.

#include "adapters/updater/install/Installer.h"
#include "adapters/updater/install/Successor.h"
#include "tests/in_process/UpdaterFixture.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace ampora;
using namespace ampora::updater;
namespace fs = std::filesystem;
using test::BundleContents;
using test::makeBundle;
using test::UpdaterTest;
using test::waitFor;

// Takes one update through preparing, swapping in, back and in again, then launching. S climbs
// from Contents/Resources/x to the bundle's root, M goes on through S to the executable, and D
// points at Contents/Resources/missing, still inside.
TEST_F(UpdaterTest, PreparedUpdateSwapsInAndLaunches) {
    // Links that lead through each other and stay inside the bundle are kept.
    auto item = archive("v2", {.version = "200", .marker = "new",
                               .links = {{"Contents/Resources/x/S", "../../.."},
                                         {"Contents/Resources/x/M", "S/Contents/MacOS/ampora"},
                                         {"Contents/Resources/x/D", "../missing"}}});
    std::string why;
    auto prepared = prepareUpdate(installed_, item, why);
    ASSERT_TRUE(prepared) << why;
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old") << "nothing changes before the swap";

    // The swap steps return something that tests false on success, so ASSERT_FALSE here means the
    // swap worked.
    ASSERT_FALSE(swapInUpdate(*prepared));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "new");
    EXPECT_EQ(test::readFile(prepared->oldBundle / "Contents/Resources/marker"), "old");
    // Swapping back and in again shows that one prepared update can be used in both directions
    // while its staging is still there.
    ASSERT_FALSE(swapBackUpdate(*prepared));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    ASSERT_FALSE(swapInUpdate(*prepared));

    ASSERT_FALSE(launchBundle(installed_));
    EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
    removeStaging(*prepared);
    EXPECT_TRUE(noStagingLeft());
}

// Each case spoils one thing in the update and names a fragment of the refusal expected. The items
// are built by functions, so that archives and the unpacking bound are set up only when their case
// runs.
TEST_F(UpdaterTest, RefusedUpdatesLeaveTheInstalledBundleAlone) {
    struct Case {
        const char* name;
        std::function<UpdateItem()> item;
        const char* reason;
    } cases[] = {
        {"wrong signature",
         [&] {
             // The two archives differ in their markers, so the signature of one does not fit the
             // bytes of the other.
             auto good = archive("a", {.version = "200"});
             auto other = archive("b", {.version = "200", .marker = "other"});
             good.edSignature = other.edSignature;
             return good;
         },
         "signature"},
        {"short download",
         [&] {
             // Announces 10 bytes more than the archive has, so the download ends too soon.
             auto i = archive("c", {.version = "200"});
             i.archiveLength += 10;
             return i;
         },
         "incomplete"},
        {"longer than announced",
         [&] {
             auto i = archive("d", {.version = "200"});
             i.archiveLength -= 10;
             return i;
         },
         "larger"},
        {"missing archive",
         [&] {
             // Any wording will do for this refusal: the empty reason is found in every string.
             auto i = archive("e", {.version = "200"});
             i.archiveURL += ".gone";
             return i;
         },
         ""},
        {"another application", [&] { return archive("f", {.identifier = "com.example.Other", .version = "200"}); },
         "instead of"},
        {"version other than announced",
         [&] {
             // The bundle inside says 300 while the item is changed to announce 200.
             auto i = archive("g", {.version = "300"});
             i.version = "200";
             return i;
         },
         "version"},
        {"link out of the bundle",
         [&] { return archive("h", {.version = "200", .links = {{"Contents/escape", "../../../etc"}}}); },
         "outside"},
        // Each link stays inside on its own text; followed, L leaves the bundle through S.
        {"chain of links out of the bundle",
         [&] {
             // By its text alone L comes to Contents: the three steps up cancel S, x and
             // Resources. Followed, S is already the bundle's root, and the three steps lead above
             // it.
             return archive("j", {.version = "200",
                                  .links = {{"Contents/Resources/x/S", "../../.."}, {"Contents/Resources/x/L", "S/../../.."}}});
         },
         "outside"},
        {"link loop", [&] { return archive("k", {.version = "200", .links = {{"Contents/A", "B"}, {"Contents/B", "A"}}}); },
         "outside"},
        {"unpacks past the bound",
         [&] {
             // Lowers the bound to 1 MiB for an archive padded with 2 MiB. The setting is in force
             // in time because the item is built before prepareUpdate is entered.
             setMaxUnpackedBytesForTesting(1 << 20);
             return archive("l", {.version = "200", .paddingBytes = 2 << 20});
         },
         "unpacks to more than"},
        {"new version without update key",
         [&] { return archive("i", {.version = "200", .publicKey = "bm8ga2V5"}); }, "update key"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto prepared = prepareUpdate(installed_, c.item(), why);
        EXPECT_FALSE(prepared);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
        EXPECT_TRUE(noStagingLeft());
        setMaxUnpackedBytesForTesting(0);
    }
}

TEST_F(UpdaterTest, InstalledBundleWithoutKeyAcceptsNoUpdate) {
    fs::remove_all(installed_);
    // The installed bundle is made anew with no public key named, so the update has nothing to be
    // checked against, whatever its own signature.
    makeBundle(installed_, {.marker = "old"});
    std::string why;
    EXPECT_FALSE(prepareUpdate(installed_, archive("v2", {.version = "200"}), why));
    EXPECT_NE(why.find("AmporaUpdatePublicKey"), std::string::npos) << why;
}

TEST_F(UpdaterTest, InstallRelaunchesOrLeavesEverythingAsItWas) {
    // The refused update goes first: it must find the old marker still in place, and the accepted
    // one then replaces it for good.
    for (bool goodSignature : {false, true}) {
        SCOPED_TRACE(goodSignature ? "good signature" : "bad signature");
        auto item = archive(goodSignature ? "good" : "bad", {.version = "200", .marker = "new"});
        if (!goodSignature) item.edSignature = archive("other", {.version = "200"}).edSignature;
        auto run = install(item);
        EXPECT_EQ(run.terminated, goodSignature);
        EXPECT_EQ(run.failure.has_value(), !goodSignature);
        EXPECT_EQ(run.relaunchHooks, goodSignature ? 1 : 0);
        EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), goodSignature ? "new" : "old");
        if (goodSignature) {
            EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
        }
        EXPECT_TRUE(noStagingLeft());
    }
}

TEST_F(UpdaterTest, UnderTheAgentsUnitAServiceLaunchThatFailsPutsTheOldBundleBack) {
    // The service manager refuses; started from the unit, the application would die with the agent.
    auto launcher = tmp_ / "systemd-run";
    test::writeFile(launcher, "#!/bin/sh\necho 'Failed to start transient service unit: Access denied' >&2\nexit 1\n");
    fs::permissions(launcher, fs::perms::owner_all);
    setServiceLauncherForTesting(launcher);
    setRunsAsAgentUnitForTesting(true);
    test::LogCapture log;

    auto run = install(archive("v2", {.version = "200", .marker = "new"}));
    // Put back before the first ASSERT, which on failure would leave the function early and skip
    // the resets.
    setRunsAsAgentUnitForTesting(std::nullopt);
    setServiceLauncherForTesting("/usr/bin/systemd-run");

    EXPECT_FALSE(run.terminated);
    ASSERT_TRUE(run.failure);
    const auto& failure = run.failure;
    // The failure carries both the launcher's own standard error and the reason why the
    // application was not started directly instead.
    EXPECT_NE(failure->find("Access denied"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("would end with the agent"), std::string::npos) << *failure;
    EXPECT_TRUE(log.contains("update not installed: " + *failure));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    // A start that should not happen can only be ruled out by giving it time; without the pause
    // the check could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(installed_ / "Contents/launched")) << "started from inside the unit";
    EXPECT_TRUE(noStagingLeft());
}

// The running main application is asked to end before the swap; when the swap then fails, the old
// bundle stays and its application is started again.
TEST_F(UpdaterTest, AFailedSwapStartsTheEndedApplicationAgain) {
    auto launcher = tmp_ / "systemd-run";
    test::writeFile(launcher, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\n", (tmp_ / "launches").string()));
    fs::permissions(launcher, fs::perms::owner_all);
    setServiceLauncherForTesting(launcher);
    auto item = archive("v2", {.version = "200", .marker = "new"});
    // The running application: a copy of sleep as the bundle's executable, so that its process
    // shows it as /proc/<pid>/exe.
    auto executable = installed_ / "Contents" / "MacOS" / "ampora";
    // copy_file without options fails on an existing target, so the executable already there is
    // removed first.
    fs::remove(executable);
    fs::copy_file("/bin/sleep", executable);
    pid_t running = fork();
    if (running == 0) {
        execl(executable.c_str(), executable.c_str(), "30", nullptr);
        // Reached only if execl fails; _exit keeps the child from going on with the test's own
        // code.
        _exit(127);
    }
    ASSERT_TRUE(test::waitForExec(running, executable)); // the updater finds it by /proc/<pid>/exe

    // The unpacked bundle disappears between its checks and the swap.
    auto run = install(item, [&] {
        // The staging directory lies beside the installed bundle. Only its unpacked part is
        // removed, so the swap finds nothing to move in while the rest of the staging is still
        // there to be cleaned up.
        for (auto& entry : fs::directory_iterator(installed_.parent_path()))
            if (entry.path().filename().string().rfind(".Ampora.app.update-", 0) == 0)
                fs::remove_all(entry.path() / "unpacked");
    });
    setServiceLauncherForTesting("/usr/bin/systemd-run");

    int status = 0;
    // Reaps the child and tells how it ended: left alone, sleep would exit normally after 30
    // seconds, and WIFSIGNALED would be false.
    ASSERT_EQ(waitpid(running, &status, 0), running);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "ended gently: " << status;
    EXPECT_FALSE(run.terminated);
    ASSERT_TRUE(run.failure);
    EXPECT_NE(run.failure->find("cannot put the new bundle in place"), std::string::npos) << *run.failure;
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    auto launches = test::readFile(tmp_ / "launches");
    // One launch, of the old application: the new one would have the same path, so the marker
    // above tells them apart.
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 1) << launches;
    EXPECT_NE(launches.find("-- " + executable.string()), std::string::npos) << launches;
    EXPECT_TRUE(noStagingLeft());
}

TEST_F(UpdaterTest, RelaunchGoesThroughTheUserServiceManagerWhenOneAnswers) {
    // Stand-ins for systemd-run: one that notes its arguments as a user manager took the job,
    // and one that finds no user manager.
    auto arguments = tmp_ / "arguments";
    struct Case {
        const char* name;
        std::string script;
        bool throughManager;
    } cases[] = {
        {"user manager", fmt::format("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '{}'; done\n", arguments.string()), true},
        {"no user manager", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier round left, since the checks below read these files as signs of
        // this round's launch.
        fs::remove(installed_ / "Contents/launched");
        fs::remove(arguments);
        auto launcher = tmp_ / "systemd-run";
        test::writeFile(launcher, c.script);
        fs::permissions(launcher, fs::perms::owner_all);
        setServiceLauncherForTesting(launcher);
        // Succeeds in both cases: here a launcher that finds no user manager leads to a direct
        // start, not to a failure.
        ASSERT_FALSE(launchBundle(installed_));
        if (c.throughManager) {
            std::vector<std::string> args;
            std::istringstream lines(test::readFile(arguments));
            for (std::string line; std::getline(lines, line);) args.push_back(line);
            // A transient service of its own (a scope would run it in the agent's unit and sandbox).
            EXPECT_NE(std::find(args.begin(), args.end(), "--user"), args.end());
            EXPECT_EQ(std::find(args.begin(), args.end(), "--scope"), args.end());
            // Guards the index below, as size() - 2 would wrap round if fewer than two arguments
            // were noted.
            ASSERT_GE(args.size(), 2u);
            EXPECT_EQ(args[args.size() - 2], "--");
            EXPECT_EQ(args.back(), (installed_ / "Contents/MacOS/ampora").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(fs::exists(installed_ / "Contents/launched")) << "started twice";
        } else {
            EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
        }
    }
    setServiceLauncherForTesting("/usr/bin/systemd-run");
}

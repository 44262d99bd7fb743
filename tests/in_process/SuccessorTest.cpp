// Whether the agent takes itself for its systemd unit: what the user manager hands the process it
// spawns decides, wherever the manager sits; the control group alone still counts for a unit file
// that does not name itself.
#include "BuildSettings.h"
#include "adapters/updater/install/Successor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ampora::updater;

namespace {
const std::string kUnit = ampora::build::kAgentUnit;
const std::string kInvocation = "0123456789abcdef0123456789abcdef";

ServiceManagerSigns startedByManager() { return {kUnit, kInvocation, "812", 812, std::nullopt}; }
} // namespace

TEST(SuccessorTest, RunsAsItsUnitOnlyWhenTheManagerSpawnedItForTheUnit) {
    struct Case {
        const char* what;
        ServiceManagerSigns signs;
        bool asUnit;
    };
    auto with = [](auto change) {
        auto signs = startedByManager();
        change(signs);
        return signs;
    };
    const Case cases[] = {
        // A manager at a container's root: no user@UID.service in the control group.
        {"spawned by the manager, control group outside user@UID.service", startedByManager(), true},
        {"spawned by the manager, control group of the unit",
         with([](auto& s) { s.cgroupUnit = kUnit; }), true},
        // A unit file from before the variable (an update replaces the bundle, not the unit).
        {"no variable, control group of the unit",
         ServiceManagerSigns{std::nullopt, kInvocation, "812", 812, kUnit}, true},
        {"inherited by a child of the unit's process", with([](auto& s) { s.parent = 4000; }), false},
        {"no INVOCATION_ID", with([](auto& s) { s.invocationId.reset(); }), false},
        {"an INVOCATION_ID that is not an id", with([](auto& s) { s.invocationId = "not-an-id"; }), false},
        {"no MANAGERPID", with([](auto& s) { s.managerPid.reset(); }), false},
        {"MANAGERPID with trailing text", with([](auto& s) { s.managerPid = "812x"; }), false},
        {"MANAGERPID zero, parent zero", with([](auto& s) { s.managerPid = "0"; s.parent = 0; }), false},
        {"MANAGERPID out of range", with([](auto& s) { s.managerPid = "99999999999999999999"; }), false},
        {"another unit's name", with([](auto& s) { s.unitVariable = "other.service"; }), false},
        {"another unit's control group, no variable",
         ServiceManagerSigns{std::nullopt, kInvocation, "812", 812, "app-terminal.scope"}, false},
        {"nothing at all", ServiceManagerSigns{}, false},
    };
    for (const auto& c : cases) {
        auto decision = decideRunsAsAgentUnit(c.signs);
        EXPECT_EQ(decision.asUnit, c.asUnit) << c.what << ": " << decision.reason;
        EXPECT_FALSE(decision.reason.empty()) << c.what;
    }
}

// Under its unit the agent makes way by ending its own main loop with the unit's restart status:
// the end it is handed, nothing process-wide, and no exec.
TEST(SuccessorTest, UnderItsUnitTheEndGoesThroughTheTerminateItIsGiven) {
    setRunsAsAgentUnitForTesting(true);
    std::vector<int> ended;
    EXPECT_TRUE(makeWayForNewVersion("/nonexistent/ampora-helper", [&](int status) { ended.push_back(status); }));
    setRunsAsAgentUnitForTesting(std::nullopt);
    EXPECT_EQ(ended, std::vector<int>{ampora::build::kUpdateRestartExitStatus});
}

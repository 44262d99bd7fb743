/*
 * Downloads, verifies, unpacks and swaps in a new application bundle, and ends or starts the
 * application around that. prepareUpdate does all its work in a staging folder beside the
 * installed bundle and hands back a PreparedUpdate; swapInUpdate then exchanges the bundles and
 * records where the old one went, which swapBackUpdate needs to undo it. The old bundle lives in
 * the staging folder after a swap, so removeStaging must wait until no way back is needed. The
 * functions that return an optional string give the reason for a failure, and none for success.
 */
#include "adapters/updater/install/Installer.h"

#include "adapters/bundle/Bundle.h"
#include "base/log/Log.h"
#include "adapters/process/ChildProcess.h"
#include "adapters/process/RunningProgram.h"
#include "adapters/updater/install/Archive.h"
#include "adapters/updater/feed/Signature.h"
#include "adapters/updater/install/Successor.h"
#include "adapters/updater/check/Transfer.h"
#include "adapters/updater/feed/Version.h"

#include <algorithm>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/statvfs.h>
#include <unistd.h>

extern char** environ;

namespace ampora::updater {
namespace fs = std::filesystem;

namespace {

// For "Ampora.app" this gives ".Ampora.app.update-". makeStaging and removeLeftoverStaging must
// agree on it, or leftovers would not be found.
std::string stagingPrefix(const fs::path& bundlePath) { return "." + bundlePath.filename().string() + ".update-"; }

std::optional<fs::path> makeStaging(const fs::path& bundlePath, std::string& why) {
    // The folder sits beside the bundle because rename works only within one file system. mkdtemp
    // replaces the six X characters in place, so pattern holds the real path afterwards.
    std::string pattern = (bundlePath.parent_path() / (stagingPrefix(bundlePath) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        why = fmt::format("cannot create a staging folder beside {}: {}", bundlePath.string(), std::strerror(errno));
        return std::nullopt;
    }
    return fs::path(pattern);
}

// The checks a new bundle must pass before it may replace the installed one.
std::optional<std::string> refusedNewBundle(const bundle::Bundle& installed, const fs::path& newPath,
                                            const UpdateItem& item) {
    auto fresh = bundle::Bundle::at(newPath);
    if (!fresh) return "the unpacked bundle cannot be opened";
    if (fresh->bundleIdentifier() != installed.bundleIdentifier())
        return fmt::format("the archive holds {} instead of {}", fresh->bundleIdentifier().value_or("no bundle"),
                           installed.bundleIdentifier().value_or("?"));
    auto version = fresh->infoString("CFBundleVersion").value_or("");
    // A version that cannot be compared gives none, which also differs from 0 and is refused.
    // "1.2" passes for an announced "1.2.0", as the two compare equal.
    if (compareVersions(version, item.version) != 0)
        return fmt::format("the archive holds version \"{}\", the feed announced {}", version, item.version);
    auto executable = fresh->executablePath();
    std::error_code ec;
    if (!executable || !fs::is_regular_file(*executable, ec) || access(executable->c_str(), X_OK) != 0)
        return "the unpacked bundle has no executable";
    // Without a key the new version could never verify the update after it.
    if (!decodePublicKey(fresh->infoString(kPublicKeyInfoKey).value_or("")))
        return "the unpacked bundle carries no valid update key";
    return std::nullopt;
}

// The user's service manager starts what it runs from its own defaults: none of this process's
// sandbox (system call filters, no-new-privileges, address families, umask) follows.
struct ServiceLauncher {
    std::mutex mutex;
    fs::path program = "/usr/bin/systemd-run";
};

// One launcher for the whole process: launchAsUserService reads its path and
// setServiceLauncherForTesting replaces it, both under the mutex.
ServiceLauncher& serviceLauncher() {
    static ServiceLauncher shared;
    return shared;
}

// Starts executable as a transient service of the user's service manager; the reason when there
// is none to reach or it refused.
std::optional<std::string> launchAsUserService(const fs::path& executable) {
    fs::path program;
    {
        // The lock covers only the copy of the path, so it is not held while the child process
        // runs, which can take up to 30 seconds.
        auto& launcher = serviceLauncher();
        std::lock_guard lock(launcher.mutex);
        program = launcher.program;
    }
    if (access(program.c_str(), X_OK) != 0) return fmt::format("{} is missing", program.string());
    process::ChildProcess::Options options;
    // A service, not a scope: a scope would keep the application in this process's context.
    options.argv = {program.string(), "--user", "--collect", "--quiet", "--no-ask-password",
                    "--description=" + executable.filename().string() + " (started again after an update)", "--",
                    executable.string()};
    // systemd-run finds the user's service manager through variables such as XDG_RUNTIME_DIR, so
    // it gets this process's whole environment, unlike the tools started by runTool.
    for (char** variable = environ; *variable; ++variable) options.environment.emplace_back(*variable);
    options.maxOutput = 4096;
    options.maxErrors = 4096;
    options.timeLimit = std::chrono::seconds(30);
    auto ran = process::ChildProcess::run(options);
    if (ran.startError) return *ran.startError;
    if (ran.timedOut) return "the service manager did not answer in time";
    if (ran.exitStatus != 0)
        return fmt::format("{} ended with status {}: {}", program.filename().string(), ran.exitStatus,
                           process::ChildProcess::firstLine(ran.errors));
    return std::nullopt;
}

} // namespace

std::optional<PreparedUpdate> prepareUpdate(const fs::path& bundlePath, const UpdateItem& item, std::string& why) {
    auto installed = bundle::Bundle::at(bundlePath);
    if (!installed) {
        why = fmt::format("the application bundle {} cannot be opened", bundlePath.string());
        return std::nullopt;
    }
    // The key comes from the installed bundle, not from the feed or the archive, so the copy
    // already in place decides which updates are accepted.
    auto key = decodePublicKey(installed->infoString(kPublicKeyInfoKey).value_or(""));
    if (!key) {
        why = fmt::format("the application has no valid update key ({}), so no update can be verified",
                          kPublicKeyInfoKey);
        return std::nullopt;
    }
    auto signature = decodeSignature(item.edSignature);
    if (!signature) {
        why = "the update's signature cannot be read";
        return std::nullopt;
    }
    struct statvfs space {};
    if (statvfs(bundlePath.parent_path().c_str(), &space) == 0) {
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes are 4,096,000 bytes. This covers the archive alone; unpackArchive compares
        // the unpacked size with the free space itself. If statvfs fails, the check is skipped.
        uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
        if (available < item.archiveLength) {
            why = fmt::format("not enough free disk space beside the application ({} bytes free, {} needed)",
                              available, item.archiveLength);
            return std::nullopt;
        }
    }
    auto staging = makeStaging(bundlePath, why);
    if (!staging) return std::nullopt;
    // Built as soon as the folder exists, so that fail can hand it to removeStaging. From here on
    // every failure must return through fail, or the staging folder stays behind.
    PreparedUpdate update{bundlePath, *staging, {}, {}};
    auto fail = [&](std::string reason) -> std::optional<PreparedUpdate> {
        why = std::move(reason);
        removeStaging(update);
        return std::nullopt;
    };

    fs::path archive = *staging / "update.tar.xz";
    if (auto error = downloadToFile(item.archiveURL, archive, item.archiveLength)) return fail(*error);
    std::string signatureWhy;
    // Verified before unpackArchive runs, so tar is not given bytes that the installed key has not
    // vouched for.
    if (!verifyFileSignature(archive, *signature, *key, &signatureWhy)) return fail(signatureWhy);

    fs::path unpacked = *staging / "unpacked";
    std::error_code ec;
    // create_directory also returns false when the folder already exists, and unpackArchive
    // expects an empty one.
    if (!fs::create_directory(unpacked, ec)) return fail("cannot create the unpack folder: " + ec.message());
    std::string unpackWhy;
    auto newBundle = unpackArchive(archive, unpacked, unpackWhy);
    if (!newBundle) return fail(unpackWhy);
    if (auto refused = refusedNewBundle(*installed, *newBundle, item)) return fail(*refused);
    // The archive is no longer needed once unpacked. A failure here is ignored, since
    // removeStaging deletes the whole folder later.
    fs::remove(archive, ec);
    update.newBundle = *newBundle;
    return update;
}

std::optional<std::string> swapInUpdate(PreparedUpdate& update) {
    // RENAME_EXCHANGE swaps the two paths in one step, so a bundle stands at the installed path at
    // every moment. Afterwards the old bundle is found under the new one's former path, hence the
    // assignment below.
    if (renameat2(AT_FDCWD, update.newBundle.c_str(), AT_FDCWD, update.bundle.c_str(), RENAME_EXCHANGE) == 0) {
        update.oldBundle = update.newBundle;
        return std::nullopt;
    }
    // These codes mean that the kernel or the file system does not offer the exchange. Any other
    // error, such as missing permission, would stop plain renames as well, so it is reported at
    // once.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fmt::format("cannot put the new bundle in place: {}", std::strerror(errno));
    // No atomic exchange on this file system: two renames, the first undone if the second fails.
    fs::path previous = update.staging / "previous";
    if (::rename(update.bundle.c_str(), previous.c_str()) != 0)
        return fmt::format("cannot move the installed bundle aside: {}", std::strerror(errno));
    if (::rename(update.newBundle.c_str(), update.bundle.c_str()) != 0) {
        // The rename back may overwrite errno, and the caller should learn why the second rename
        // failed.
        int saved = errno;
        if (::rename(previous.c_str(), update.bundle.c_str()) != 0)
            log::helperLog().error("cannot move the installed bundle back to {}: {}", update.bundle.string(),
                                   std::strerror(errno));
        return fmt::format("cannot put the new bundle in place: {}", std::strerror(saved));
    }
    update.oldBundle = previous;
    return std::nullopt;
}

std::optional<std::string> swapBackUpdate(PreparedUpdate& update) {
    // Nothing was swapped in, or it was already swapped back: success with nothing to do. A failed
    // attempt leaves oldBundle set.
    if (update.oldBundle.empty()) return std::nullopt;
    if (renameat2(AT_FDCWD, update.oldBundle.c_str(), AT_FDCWD, update.bundle.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return fmt::format("cannot restore the previous bundle: {}", std::strerror(errno));
        // rename cannot replace a folder that has contents, so the new bundle must leave the
        // installed path before the old one can return to it.
        fs::path failed = update.staging / "failed";
        if (::rename(update.bundle.c_str(), failed.c_str()) != 0 ||
            ::rename(update.oldBundle.c_str(), update.bundle.c_str()) != 0)
            return fmt::format("cannot restore the previous bundle: {}", std::strerror(errno));
    }
    update.oldBundle.clear();
    return std::nullopt;
}

std::optional<std::string> launchBundle(const fs::path& bundlePath) {
    auto target = bundle::Bundle::at(bundlePath);
    if (!target) return fmt::format("the bundle {} cannot be opened", bundlePath.string());
    auto executable = target->executablePath();
    if (!executable || access(executable->c_str(), X_OK) != 0)
        return fmt::format("the bundle {} has no executable", bundlePath.string());

    // None means the service manager accepted the launch; a value is the reason it did not, which
    // goes into the messages below.
    auto asService = launchAsUserService(*executable);
    if (!asService) {
        log::helperLog().info("launched {} as a service of the user's service manager", executable->string());
        return std::nullopt;
    }
    // From the agent's own unit, a program started directly stays in the unit's control group and
    // sandbox, and the service manager kills it with the agent when the agent ends for the update.
    if (runsAsAgentUnit())
        return fmt::format("the user's service manager did not start {} ({}), and started from the agent's "
                           "unit it would end with the agent",
                           executable->string(), *asService);
    // No user service manager (or it refused): started directly, in a session of its own.
    log::helperLog().info("cannot launch {} through the user's service manager ({}): starting it directly",
                          executable->string(), *asService);
    // Reached only outside the agent's unit, where a directly started program does not share the
    // agent's control group.
    auto launched = process::ChildProcess::launch({executable->string()});
    if (launched.error) return fmt::format("cannot start {}: {}", executable->string(), *launched.error);
    log::helperLog().info("launched {} (process {})", executable->string(), launched.pid);
    return std::nullopt;
}

// True means that a running copy was found and asked to end, even if ending it failed; false means
// that none was found or the bundle could not be identified. Blocks while terminate waits, for
// which grace is the limit before a kill.
bool endRunningApplication(const fs::path& bundlePath, std::chrono::milliseconds grace) {
    auto target = bundle::Bundle::at(bundlePath);
    auto identifier = target ? target->bundleIdentifier() : std::nullopt;
    // A folder that opens but names no bundle identifier has nothing to look up.
    if (!identifier) return false;
    auto running = process::RunningProgram::running(bundle::isMainExecutableOf(*identifier));
    if (running.empty()) return false;
    // The copy in the bundle being replaced is the one that must end; another copy of the same
    // application elsewhere ends only when none runs from here.
    auto own = target->executablePath();
    // Copies are matched by application identifier first, then by the path of their executable. If
    // the bundle names no executable, nothing matches and the first copy found is taken.
    auto inPlace = std::find_if(running.begin(), running.end(), [&](const process::RunningProgram& p) {
        return own && process::RunningProgram::executableOf(p.processIdentifier()) == own;
    });
    // Only this one process is ended per call, even when several copies run.
    const auto& program = inPlace != running.end() ? *inPlace : running.front();
    pid_t pid = program.processIdentifier();
    log::helperLog().info("asking {} (process {}) to end before the update", *identifier, pid);
    switch (program.terminate(grace)) {
    case process::RunningProgram::Ending::ended:
    case process::RunningProgram::Ending::gone:
        log::helperLog().info("process {} ended", pid);
        break;
    case process::RunningProgram::Ending::killed:
        // Rounded up to whole seconds: a grace of 1500 ms is logged as 2.
        log::helperLog().info("process {} did not end within {} seconds: killed", pid,
                              std::chrono::ceil<std::chrono::seconds>(grace).count());
        break;
    case process::RunningProgram::Ending::failed:
        log::helperLog().error("cannot end process {}: {}", pid, std::strerror(errno));
        break;
    }
    return true;
}

void setServiceLauncherForTesting(const fs::path& program) {
    auto& launcher = serviceLauncher();
    std::lock_guard lock(launcher.mutex);
    // Takes effect with the next launch, because launchAsUserService copies the path each time it
    // runs.
    launcher.program = program;
}

void removeStaging(const PreparedUpdate& update) {
    std::error_code ec;
    // After swapInUpdate this also deletes the old bundle, so swapBackUpdate can no longer restore
    // it. A folder that is already gone is not an error for remove_all.
    if (!update.staging.empty()) fs::remove_all(update.staging, ec);
    if (ec) log::helperLog().error("cannot remove the staging folder {}: {}", update.staging.string(), ec.message());
}

// Matches by name alone and cannot tell a leftover from a folder still in use, so it must not run
// while an update of the same bundle is being prepared or swapped.
void removeLeftoverStaging(const fs::path& bundlePath) {
    std::error_code ec;
    auto prefix = stagingPrefix(bundlePath);
    // If the parent folder cannot be opened, ec is set and the iterator equals the end, so the
    // loop does not run.
    for (auto& entry : fs::directory_iterator(bundlePath.parent_path(), ec)) {
        auto name = entry.path().filename().string();
        std::error_code typeError;
        // is_directory follows symbolic links, so links are ruled out separately: one that merely
        // has a matching name is left alone.
        if (name.rfind(prefix, 0) != 0 || !entry.is_directory(typeError) || entry.is_symlink(typeError)) continue;
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
        log::helperLog().info("removed the leftover staging folder {}", entry.path().string());
    }
}

} // namespace ampora::updater

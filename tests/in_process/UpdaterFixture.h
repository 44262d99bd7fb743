/*
 * Builds the world an updater test runs in: a key pair, an installed bundle that carries the
 * public key, archives signed with the matching secret key, and a feed file that lists them. A
 * test turns contents into an UpdateItem with archive(), then either lists it through feedURL()
 * for a check or hands it straight to install(). Updater work is posted to the main queue first
 * and happens once runMainQueue() is called, so handlers must stop the queue to end the wait.
 * Recorder gathers what the delegate hooks were told, and the fixture's temporary folder holds
 * each file involved.
 */
#pragma once
// What the updater's tests share: bundles and signed archives made in a temporary folder, feeds
// read through file:// addresses (switched on for tests only), and a run of the main queue.
#include "base/dispatch/SerialQueue.h"
#include "adapters/bundle/Bundle.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/check/Updater.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/install/Archive.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Bundle specs name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ampora::test {

namespace fs = std::filesystem;

inline std::string base64(const unsigned char* data, size_t size) {
    // The encoded length counts a terminating NUL, which the resize below drops: a 32-byte key
    // gives 45 here and a string of 44 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// The defaults describe the installed bundle, version 100, so an update in a test needs a higher
// version, such as 200.
struct BundleContents {
    std::string identifier = "com.example.Ampora";
    std::string version = "100";
    std::string publicKey; // base64; empty for none
    std::string marker;    // written to Contents/Resources/marker
    std::vector<std::pair<std::string, std::string>> links; // name in the bundle, target
    // Zeros compress to almost nothing, so a large value gives a big unpacked bundle from a small
    // archive.
    size_t paddingBytes = 0; // a file of zeros this long, Contents/Resources/padding
};

// A bundle whose executable notes each launch in Contents/launched.
inline void makeBundle(const fs::path& dir, const BundleContents& contents) {
    // Values go into the XML as they are, so they must hold no markup characters such as & or <.
    std::string info = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>ampora</string>"
                       "<key>CFBundleIdentifier</key><string>" + contents.identifier + "</string>"
                       "<key>CFBundleVersion</key><string>" + contents.version + "</string>";
    if (!contents.publicKey.empty()) info += "<key>AmporaUpdatePublicKey</key><string>" + contents.publicKey + "</string>";
    info += "</dict></plist>";
    test::writeFile(dir / "Contents" / "Info.plist", info);
    auto exe = dir / "Contents" / "MacOS" / "ampora";
    // Each launch appends the shell's process id as one line, so the file tells both how often the
    // bundle was started and by which processes.
    test::writeFile(exe, "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/../launched\"\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    test::writeFile(dir / "Contents" / "Resources" / "marker", contents.marker);
    // The target is stored as given and never resolved, so a link may dangle or lead out of the
    // bundle. Parent folders are made first because a link can sit in a folder that nothing else
    // creates.
    for (auto& [name, target] : contents.links) {
        fs::create_directories((dir / name).parent_path());
        fs::create_symlink(target, dir / name);
    }
    if (contents.paddingBytes) test::writeFile(dir / "Contents" / "Resources" / "padding", std::string(contents.paddingBytes, '\0'));
}

// Polls for about five seconds, 200 tries 25 ms apart, with one last look after the final sleep.
// It blocks the calling thread and does not run the main queue, so the condition has to come true
// through another thread or process.
inline bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

class Recorder final : public updater::UpdaterDelegate {
public:
    explicit Recorder(fs::path relaunch) : relaunch_(std::move(relaunch)) {}
    std::optional<std::string> relaunchPathForUpdate() override { return relaunch_.string(); }
    void onUpdateFound(updater::SoftwareUpdater& updater, const updater::UpdateItem& update) override {
        found.push_back(update.version);
        // Asks from inside the hook, while the check that found the update is still being
        // reported.
        if (askInteractively) updater.checkForUpdates();
    }
    void onRelaunchForUpdate() override {
        ++relaunchHooks;
        if (beforeSwap) beforeSwap();
    }

    std::vector<std::string> found;
    int relaunchHooks = 0;
    std::function<void()> beforeSwap; // on the main queue, just before the swap is queued
    bool askInteractively = false;

private:
    fs::path relaunch_;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init() returns 1 when the library is already initialised, as in later tests of
        // the same process; only a negative result is a failure.
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey_, secretKey_);
        updater::setFileURLsAllowedForTesting(true);
        installed_ = tmp_ / "Applications" / "Ampora.app";
        makeBundle(installed_, {.publicKey = key(), .marker = "old"});
    }
    void TearDown() override {
        // countTransfers() may have pointed this process-wide setting at a script in the test's
        // own folder, so the next test must get the real program back.
        transfer::TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM);
        updater::setFileURLsAllowedForTesting(false);
    }

    std::string key() const { return base64(publicKey_, sizeof publicKey_); }

    // The updater on the main queue, showing no notification (interactive results reach no
    // server); an end it asks for stops the queue.
    updater::UpdaterHost host() {
        return {&dispatch::mainQueue(), nullptr, [](int) { dispatch::mainQueue().stop(); }};
    }

    // A signed archive of a bundle built from contents; returns its feed item.
    updater::UpdateItem archive(const std::string& name, BundleContents contents) {
        // An update carries the fixture's key unless the case names another. The signature below
        // is made with the fixture's secret key either way, so a bundle with a different key still
        // arrives in a correctly signed archive.
        if (contents.publicKey.empty()) contents.publicKey = key();
        auto work = tmp_ / ("work-" + name);
        makeBundle(work / "Ampora.app", contents);
        auto file = tmp_ / (name + ".tar.xz");
        // With --directory the entries start at Ampora.app instead of the temporary path.
        auto made = updater::runTool({updater::tarPath(), "--create", "--xz", "--file", file.string(), "--directory", work.string(), "Ampora.app"});
        EXPECT_EQ(made.exitStatus, 0) << made.errors;
        auto data = test::readFile(file);
        unsigned char sig[crypto_sign_BYTES];
        // The signature covers the compressed file's bytes, so it must be made after tar has
        // finished; changing the file later invalidates it.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), secretKey_);
        updater::UpdateItem item;
        item.version = item.displayVersion = contents.version;
        item.archiveURL = "file://" + file.string();
        item.archiveLength = data.size();
        item.edSignature = base64(sig, sizeof sig);
        return item;
    }

    // Items keep the order given, and displayVersion is not written to the feed.
    std::string feedURL(const std::string& name, const std::vector<updater::UpdateItem>& items) {
        std::string xml = R"(<rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel>)";
        for (auto& i : items)
            xml += fmt::format(R"(<item><au:buildVersion>{}</au:buildVersion><enclosure url="{}" length="{}" au:ed25519Signature="{}"/></item>)",
                               i.version, i.archiveURL, i.archiveLength, i.edSignature);
        xml += "</channel></rss>";
        test::writeFile(tmp_ / name, xml);
        return "file://" + (tmp_ / name).string();
    }

    // Runs the main queue until stop() or a time limit.
    void runMainQueue() {
        auto& main = dispatch::mainQueue();
        asio::steady_timer limit(main.context(), std::chrono::seconds(20));
        bool timedOut = false;
        limit.async_wait([&](const asio::error_code& ec) {
            // A cancelled wait still delivers its handler, possibly in a later run of the queue
            // when timedOut no longer exists, so this return has to come before it is touched.
            if (ec) return;
            timedOut = true;
            main.stop();
        });
        main.run();
        limit.cancel();
        EXPECT_FALSE(timedOut) << "the updater did not finish in time";
    }

    // An install of item, run on the main queue until it has ended the updater or failed.
    struct InstallRun {
        // After a time limit both this and failure stay unset.
        bool terminated = false;
        std::optional<std::string> failure;
        int relaunchHooks = 0;
    };
    InstallRun install(const updater::UpdateItem& item, std::function<void()> beforeSwap = {}) {
        // The local variable shares the namespace's name; lookup before :: skips variables, so the
        // right side still means the namespace.
        auto updater = updater::Updater::create(*bundle::Bundle::at(installed_), host());
        auto delegate = std::make_shared<Recorder>(installed_);
        delegate->beforeSwap = std::move(beforeSwap);
        updater->setDelegate(delegate);
        InstallRun run;
        updater->setTerminateHandler([&] {
            run.terminated = true;
            dispatch::mainQueue().stop();
        });
        updater->setInstallFailedHandler([&](const std::string& why) {
            run.failure = why;
            dispatch::mainQueue().stop();
        });
        // The lambda borrows item and updater, which works because the queue runs before this
        // method returns.
        dispatch::mainQueue().async([&] {
            updater->installUpdate(item);
            updater->installUpdate(item); // ignored while the first runs
        });
        runMainQueue();
        run.relaunchHooks = delegate->relaunchHooks;
        return run;
    }

    // The build's transfer program behind a script that counts its runs (transfers()).
    void countTransfers() {
        auto script = tmp_ / "counting-transfer";
        // The line is written before the transfer starts, so failed transfers count too. exec then
        // replaces the shell, and the caller sees the real program's output and exit status.
        test::writeFile(script, fmt::format("#!/bin/sh\necho run \"$*\" >> '{}'\nexec '{}' \"$@\"\n",
                                            (tmp_ / "transfers").string(), AMPORA_TRANSFER_PROGRAM));
        fs::permissions(script, fs::perms::owner_all);
        transfer::TransferProgram::setPathForTesting(script);
    }
    size_t transfers() const {
        auto text = test::readFile(tmp_ / "transfers");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The transfers that fetched an update's archive.
    size_t downloads() const {
        std::istringstream lines(test::readFile(tmp_ / "transfers"));
        size_t count = 0;
        // Relies on archive() naming its files .tar.xz: one feed read and one archive fetch make
        // transfers() 2 and downloads() 1.
        for (std::string line; std::getline(lines, line);) count += line.find(".tar.xz") != std::string::npos;
        return count;
    }

    bool noStagingLeft() const {
        // Looks beside the installed bundle, not inside it; rfind with position 0 matches only
        // names that begin with the prefix.
        for (auto& entry : fs::directory_iterator(installed_.parent_path()))
            if (entry.path().filename().string().rfind(".Ampora.app.update-", 0) == 0) return false;
        return true;
    }

    TempDir tmp_;
    fs::path installed_;
    unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
};

} // namespace ampora::test

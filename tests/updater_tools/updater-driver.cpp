// Drives the updater and the analytics client for integration tests.
//
//   updater-driver keygen                         prints "public <base64>" and "secret <base64>"
//   updater-driver sign <secret-base64> <file>    prints the file's base64 Ed25519 signature
//   updater-driver check --bundle DIR --feed URL [--interactive [--repeat N]] [--allow-file-urls]
//       Runs one check for the bundle at DIR on a main loop (with --repeat, N interactive ones,
//       each asked as the one before ends, as a client that floods CheckForUpdates). Prints
//       "found <version>" when the
//       update-found hook is called, "relaunch-hook" before the relaunch, and
//       "finished update=<version|none> interactive=<0|1> error=<reason|none>" when the check
//       ends. A background check then exits 0; an interactive one keeps serving its
//       notification until an install ends it (0) or SIGTERM; "install-failed <reason>" tells
//       of a failed install. With --install-requests it serves the agent's install request
//       (/com/ampora/Updater) on the session bus and first prints "bus <unique name>".
//       With --found-asks-interactive the update-found hook asks for an interactive check, as the
//       agent's delegate does. The relaunch hook force-terminates the first running instance of
//       the bundle's application.
//   updater-driver launch --bundle DIR [--sandbox]
//       Launches the bundle at DIR as the updater does after an install; with --sandbox from
//       under no-new-privileges and a system call filter, as the agent's unit runs it. Prints
//       "launched" or "failed <reason>".
//   updater-driver analytics --state DIR --url URL --secret S [--off] [--crash]
//       Starts usage analytics and crash reporting (with --off neither, as when the user turned
//       them off); once the round of sending is over prints "sent <n> kept <m>" and exits, or
//       with --crash dies of SIGSEGV.
#include "adapters/analytics/AnalyticsClient.h"
#include "adapters/bundle/Bundle.h"
#include "adapters/bus/BusConnection.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "adapters/desktopnotifications/NotificationClient.h"
#include "base/dispatch/Application.h"
#include "base/dispatch/SerialQueue.h"
#include "adapters/service/UpdateRequests.h"
#include "programs/agent/InstallRequest.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/install/Installer.h"
#include "adapters/updater/check/SoftwareUpdater.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/check/Updater.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sodium.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace ampora;

namespace {

std::map<std::string, std::string> options(int argc, char** argv, int first) {
    std::map<std::string, std::string> out;
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0) continue;
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
            out[key] = argv[++i];
        else
            out[key] = "1";
    }
    return out;
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

class Delegate final : public updater::UpdaterDelegate {
public:
    Delegate(bundle::Path bundle, bool foundAsksInteractive)
        : bundle_(std::move(bundle)), foundAsksInteractive_(foundAsksInteractive) {}
    std::optional<std::string> relaunchPathForUpdate() override { return bundle_.string(); }
    void onUpdateFound(updater::SoftwareUpdater& updater, const updater::UpdateItem& update) override {
        say("found " + update.version);
        if (foundAsksInteractive_) updater.checkForUpdates();
    }
    // The updater ends the running application itself.
    void onRelaunchForUpdate() override { say("relaunch-hook"); }

private:
    bundle::Path bundle_;
    bool foundAsksInteractive_;
};

class Launch final : public dispatch::ApplicationDelegate {
public:
    explicit Launch(std::function<void()> fn) : fn_(std::move(fn)) {}
    void didStart() override { fn_(); }

private:
    std::function<void()> fn_;
};

int check(std::map<std::string, std::string> opts) {
    if (opts.count("--allow-file-urls")) updater::setFileURLsAllowedForTesting(true);
    auto bundle = bundle::Bundle::at(opts["--bundle"]);
    bool interactive = opts.count("--interactive") > 0;
    int repeat = opts.count("--repeat") ? std::stoi(opts["--repeat"]) : 1;
    auto delegate = std::make_shared<Delegate>(opts["--bundle"], opts.count("--found-asks-interactive") > 0);
    std::shared_ptr<updater::Updater> updater;
    auto& app = dispatch::Application::shared();
    // The agent's session-bus pieces: one served connection, the notification client on it.
    auto session = bus::BusConnection::open(bus::BusType::session, "session bus");
    if (session) session->start();
    auto notifications =
        desktopnotifications::NotificationClient::open(session, desktopnotifications::defaultKeptNotificationsRecord());
    std::unique_ptr<service::UpdateRequests> requests;
    if (opts.count("--install-requests")) {
        requests = service::UpdateRequests::publish(
            session, app.queue(), [&] { return agent::answerInstallRequest(updater.get()); });
        if (!requests) return 2;
        say("bus " + requests->uniqueName());
    }
    app.setDelegate(std::make_shared<Launch>([&] {
        auto generic = updater::SoftwareUpdater::updaterForBundle(
            bundle, updater::UpdaterHost{&app.queue(), notifications, [&app](int status) { app.terminate(status); }});
        updater = std::dynamic_pointer_cast<updater::Updater>(generic);
        if (!updater) {
            say("no-updater");
            app.terminate(2);
            return;
        }
        updater->setDelegate(delegate);
        updater->setFeedURL(updater::SoftwareUpdater::parseFeedURL(opts["--feed"]));
        updater->setAutomaticallyDownloadsUpdates(false);
        updater->setCheckFinishedHandler([&](const updater::Updater::CheckOutcome& outcome) {
            say("finished update=" + (outcome.update ? outcome.update->version : std::string("none")) +
                " interactive=" + (outcome.interactive ? "1" : "0") + " error=" + outcome.error.value_or("none"));
            if (!outcome.interactive) app.terminate(0);
            else if (--repeat > 0) updater->checkForUpdates();
        });
        // Installed: this program ends (the agent would make way for its new version).
        updater->setTerminateHandler([&] { app.terminate(0); });
        updater->setInstallFailedHandler([&](const std::string& why) {
            // Keeps running, so that the failure notification can be seen; SIGTERM ends it.
            say("install-failed " + why);
        });
        if (interactive)
            updater->checkForUpdates();
        else
            updater->checkForUpdatesInBackground();
    }));
    return app.run();
}

int launch(std::map<std::string, std::string> opts) {
    if (opts.count("--sandbox")) {
        // A filter that allows everything: it shows in /proc/<pid>/status all the same.
        sock_filter allowAll = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allowAll};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            say("failed cannot sandbox this process");
            return 1;
        }
    }
    auto error = updater::launchBundle(opts["--bundle"]);
    say(error ? "failed " + *error : "launched");
    return error ? 1 : 0;
}

int runAnalytics(std::map<std::string, std::string> opts) {
    analytics::Configuration config = analytics::defaultConfiguration();
    config.stateDirectory = opts["--state"];
    config.ingestionURL = opts["--url"];
    std::vector<analytics::Service> services;
    if (!opts.count("--off"))
        services = {analytics::Service::usageAnalytics, analytics::Service::crashReporting};
    std::promise<analytics::SendSummary> done;
    analytics::startWithConfiguration(opts["--secret"], services, config,
                                      [&done](const analytics::SendSummary& summary) { done.set_value(summary); });
    auto summary = done.get_future().get();
    say("sent " + std::to_string(summary.sent) + " kept " + std::to_string(summary.kept));
    if (opts.count("--crash")) {
        volatile uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0 || argc < 2) return 2;
    // This program is not in the agent's bundle: it runs the transfer program of the build.
    transfer::TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM);
    std::string command = argv[1];
    if (command == "keygen") {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        say("public " + base64(pk, sizeof pk));
        say("secret " + base64(sk, sizeof sk));
        return 0;
    }
    if (command == "sign" && argc == 4) {
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        size_t length = 0;
        std::string text = argv[2];
        if (sodium_base642bin(sk, sizeof sk, text.data(), text.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0 || length != sizeof sk)
            return 2;
        std::ifstream in(argv[3], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        say(base64(sig, sizeof sig));
        return 0;
    }
    if (command == "check") return check(options(argc, argv, 2));
    if (command == "analytics") return runAnalytics(options(argc, argv, 2));
    if (command == "launch") return launch(options(argc, argv, 2));
    return 2;
}

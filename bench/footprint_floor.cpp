// The agent's memory floor: a program linked to the libraries the agent keeps, as the agent links
// them (libstdc++, libsystemd, sdbus-c++, libplist and utf8proc shared; spdlog, fmt and libsodium
// compiled in), each of them used once so that it is loaded and set up, holding a session bus
// connection (and the system bus's, when there is one) and doing nothing more. Its VmRSS and
// RssAnon are what the agent cannot go under; footprint.py measures the agent itself.
//
//     footprint_floor    prints "ready <pid>", then sleeps until SIGTERM or SIGINT
#include <fmt/format.h>
#include <plist/plist.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    if (sodium_init() < 0) return 1;
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "k", plist_new_string(utf8proc_version()));
    plist_free(dict);
    spdlog::set_level(spdlog::level::info);

    auto session = sdbus::createSessionBusConnection();
    std::unique_ptr<sdbus::IConnection> system;
    try {
        system = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error&) {
        // No system bus here: the session connection alone.
    }
    std::puts(fmt::format("ready {}", getpid()).c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

#pragma once
// The service's delegate: how a client's connection reaches the center.
#include "adapters/service/DeviceServiceDelegate.h"
#include "core/ConnectionCenter.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ampora::agent {

// The service's delegate: each new connection serves the center's remote device protocol and
// is handed to the center, whose registry the service asks for a request's connection. Accepts
// every connection while the center lives.
class ClientAcceptance final : public service::DeviceServiceDelegate {
public:
    // The programs whose clients keep their place in a crowd: any executable inside the main
    // application's bundle folder (none when empty), and the command-line client at its path
    // (the installed one).
    struct KnownPrograms {
        std::filesystem::path mainApplicationFolder;
        std::filesystem::path controlProgram;
    };
    ClientAcceptance(std::weak_ptr<core::ConnectionCenter> center, KnownPrograms known)
        : center_(std::move(center)), known_(std::move(known)) {}
    std::shared_ptr<core::Client> connectionNamed(const std::string& peerName) override;
    bool shouldAcceptNewConnection(service::DeviceService& service,
                                   std::shared_ptr<service::ClientConnection> connection) override;
    core::Client::Standing standingOfProcess(int processIdentifier) override;
    // What a process running executable is to the agent.
    static core::Client::Standing standingOfExecutable(const std::filesystem::path& executable,
                                                       const KnownPrograms& known);

private:
    const std::weak_ptr<core::ConnectionCenter> center_;
    const KnownPrograms known_;
};

} // namespace ampora::agent

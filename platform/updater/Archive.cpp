#include "platform/updater/Archive.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ampora::updater {
namespace fs = std::filesystem;

namespace {

constexpr size_t maxOutput = 4 * 1024 * 1024;
constexpr size_t maxErrors = 64 * 1024;

struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void closeBoth() {
        for (int& fd : fds)
            if (fd >= 0) ::close(fd), fd = -1;
    }
};

std::string firstLine(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    return line.size() > 300 ? line.substr(0, 300) : line;
}

} // namespace

std::string tarPath() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "/usr/bin/tar";
}

ToolResult runTool(const std::vector<std::string>& args) {
    ToolResult result;
    if (args.empty() || args[0].empty() || args[0][0] != '/') return result;
    Pipe out, err;
    if (!out.open() || !err.open()) {
        out.closeBoth();
        err.closeBoth();
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A fixed environment: nothing the user's environment holds (TAR_OPTIONS, XZ_OPT, ...) can
    // change what the tools do.
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C.UTF-8";
    char* envp[] = {path, locale, nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out.fds[1]), out.fds[1] = -1;
    ::close(err.fds[1]), err.fds[1] = -1;
    if (rc != 0) {
        result.errors = std::strerror(rc);
        out.closeBoth();
        err.closeBoth();
        return result;
    }
    result.started = true;

    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    size_t limits[2] = {maxOutput, maxErrors};
    int openCount = 2;
    char buffer[16384];
    while (openCount > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --openCount;
                continue;
            }
            size_t room = limits[i] - std::min(limits[i], sinks[i]->size());
            sinks[i]->append(buffer, std::min(room, static_cast<size_t>(n)));
        }
    }
    out.closeBoth();
    err.closeBoth();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::string> refusedMemberName(const std::string& raw, std::string& topLevel) {
    std::string name = raw;
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.empty() || name == ".") return "an empty member name";
    if (name.front() == '/') return "an absolute member path";
    // tar lists unusual bytes as backslash escapes; a bundle needs none of them.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return "a member name with unusual characters";
    fs::path path(name);
    std::string first;
    for (auto& part : path) {
        auto s = part.string();
        if (s == "..") return "a member path with \"..\"";
        if (first.empty() && !s.empty() && s != ".") first = s;
    }
    if (first.size() < 5 || first.compare(first.size() - 4, 4, ".app") != 0)
        return "a member outside an .app folder";
    if (topLevel.empty()) topLevel = first;
    if (first != topLevel) return "members in more than one top-level folder";
    return std::nullopt;
}

namespace {

// The unpacked tree holds only folders, regular files without set-id bits, and symbolic links
// that stay inside the bundle.
std::optional<std::string> refusedTree(const fs::path& bundle) {
    std::error_code ec;
    auto root = bundle.lexically_normal();
    for (auto it = fs::recursive_directory_iterator(bundle, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        auto relative = it->path().lexically_relative(bundle).string();
        if (fs::is_symlink(status)) {
            auto target = fs::read_symlink(it->path(), ec);
            if (ec) break;
            auto resolved = (it->path().parent_path() / target).lexically_normal();
            auto inside = resolved.lexically_relative(root);
            if (target.is_absolute() || inside.empty() || *inside.begin() == "..")
                return fmt::format("the link {} points outside the bundle", relative);
        } else if (fs::is_regular_file(status)) {
            auto perms = status.permissions();
            if ((perms & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none)
                return fmt::format("the file {} has set-id permissions", relative);
        } else if (!fs::is_directory(status)) {
            return fmt::format("{} is neither a file, a folder nor a link", relative);
        }
    }
    if (ec) return "cannot read the unpacked bundle: " + ec.message();
    return std::nullopt;
}

} // namespace

std::optional<fs::path> unpackArchive(const fs::path& archive, const fs::path& staging, std::string& why) {
    const std::string tar = tarPath();
    // First the list of members: nothing is written before every name has been checked.
    auto listing = runTool({tar, "--list", "--xz", "--file", archive.string()});
    if (!listing.started) {
        why = "cannot run tar: " + listing.errors;
        return std::nullopt;
    }
    if (listing.exitStatus != 0) {
        why = "the archive cannot be read: " + firstLine(listing.errors);
        return std::nullopt;
    }
    if (listing.output.size() >= maxOutput) {
        why = "the archive lists too many members";
        return std::nullopt;
    }
    std::string topLevel;
    size_t start = 0, count = 0;
    while (start < listing.output.size()) {
        size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        std::string name = listing.output.substr(start, end - start);
        start = end + 1;
        ++count;
        if (auto refused = refusedMemberName(name, topLevel)) {
            why = fmt::format("the archive holds {} (\"{}\")", *refused, name.substr(0, 200));
            return std::nullopt;
        }
    }
    if (count == 0 || topLevel.empty()) {
        why = "the archive is empty";
        return std::nullopt;
    }

    auto extract = runTool({tar, "--extract", "--xz", "--file", archive.string(), "--directory", staging.string(),
                            "--no-same-owner", "--no-same-permissions", "--delay-directory-restore"});
    if (!extract.started || extract.exitStatus != 0) {
        why = "the archive cannot be unpacked: " + firstLine(extract.started ? extract.errors : "tar did not start");
        return std::nullopt;
    }
    fs::path bundle = staging / topLevel;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
        why = "the archive's top-level member is not a folder";
        return std::nullopt;
    }
    if (auto refused = refusedTree(bundle)) {
        why = *refused;
        return std::nullopt;
    }
    return bundle;
}

} // namespace ampora::updater

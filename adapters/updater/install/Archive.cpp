#include "adapters/updater/install/Archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ampora::updater {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOutput = 4 * 1024 * 1024;
constexpr size_t kMaxErrors = 64 * 1024;
// Links followed, one through another, before a chain counts as a loop (the system's own limit).
constexpr int kMaxLinkDepth = 40;

using process::ChildProcess;

std::atomic<uint64_t> unpackLimitForTesting{0};

uint64_t unpackLimit() {
    auto forTesting = unpackLimitForTesting.load();
    return forTesting ? forTesting : kMaxUnpackedBytes;
}

} // namespace

void setMaxUnpackedBytesForTesting(uint64_t bytes) { unpackLimitForTesting = bytes; }

std::string tarPath() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "/usr/bin/tar";
}

ChildProcess::Result runTool(const std::vector<std::string>& args, std::chrono::milliseconds timeLimit) {
    ChildProcess::Options options;
    options.timeLimit = timeLimit;
    options.argv = args;
    // A fixed environment: nothing the user's environment holds (TAR_OPTIONS, XZ_OPT, ...) can
    // change what the tools do.
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.maxOutput = kMaxOutput;
    options.maxErrors = kMaxErrors;
    return ChildProcess::run(options);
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

// Where target, the text of a link in the folder linkFolder (both relative to root), leads when the
// system follows it, and any link it meets on the way, through the tree under root; none when it
// leaves root at any step or does not end (a loop, or a chain too long to follow).
std::optional<std::vector<std::string>> followInside(const fs::path& root, std::vector<std::string> folder,
                                                      const fs::path& target, int depth) {
    if (target.is_absolute() || depth > kMaxLinkDepth) return std::nullopt;
    for (auto& part : target) {
        auto name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (folder.empty()) return std::nullopt;
            folder.pop_back();
            continue;
        }
        folder.push_back(name);
        fs::path here = root;
        for (auto& component : folder) here /= component;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(here, ec))) continue; // a folder, a file, or nothing yet
        auto next = fs::read_symlink(here, ec);
        if (ec) return std::nullopt;
        folder.pop_back();
        auto resolved = followInside(root, std::move(folder), next, depth + 1);
        if (!resolved) return std::nullopt;
        folder = std::move(*resolved);
    }
    return folder;
}

// The unpacked tree holds only folders, regular files without set-id bits, and symbolic links
// that stay inside the bundle when followed through the tree, links within them included.
std::optional<std::string> refusedTree(const fs::path& bundle) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bundle, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        auto relative = it->path().lexically_relative(bundle);
        if (fs::is_symlink(status)) {
            auto target = fs::read_symlink(it->path(), ec);
            if (ec) break;
            std::vector<std::string> folder;
            for (auto& part : relative.parent_path()) folder.push_back(part.string());
            if (!followInside(bundle, std::move(folder), target, 0))
                return fmt::format("the link {} points outside the bundle", relative.string());
        } else if (fs::is_regular_file(status)) {
            auto perms = status.permissions();
            if ((perms & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none)
                return fmt::format("the file {} has set-id permissions", relative.string());
        } else if (!fs::is_directory(status)) {
            return fmt::format("{} is neither a file, a folder nor a link", relative.string());
        }
    }
    if (ec) return "cannot read the unpacked bundle: " + ec.message();
    return std::nullopt;
}

std::vector<std::string_view> lines(const std::string& text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
    return out;
}

// The size a line of tar's verbose listing declares ("-rw-r--r-- 0/0 1234 2024-03-04 10:00
// name"): the third field, a number for every member but devices, which a bundle never holds.
std::optional<uint64_t> declaredSize(std::string_view line) {
    for (int field = 0; field < 2; ++field) {
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
    if (ec != std::errc() || end == line.data() || end == line.data() + line.size() || *end != ' ')
        return std::nullopt;
    return size;
}

} // namespace

std::optional<fs::path> unpackArchive(const fs::path& archive, const fs::path& staging, std::string& why) {
    const std::string tar = tarPath();
    // First the list of members: nothing is written before every name has been checked.
    auto listing = runTool({tar, "--list", "--xz", "--file", archive.string()});
    if (listing.startError) {
        why = "cannot run tar: " + *listing.startError;
        return std::nullopt;
    }
    if (listing.timedOut) {
        why = "the archive cannot be read: tar took too long";
        return std::nullopt;
    }
    if (listing.outputOverflowed) {
        why = "the archive lists too many members";
        return std::nullopt;
    }
    if (listing.exitStatus != 0) {
        why = "the archive cannot be read: " + ChildProcess::firstLine(listing.errors);
        return std::nullopt;
    }
    std::string topLevel;
    auto names = lines(listing.output);
    for (auto line : names) {
        std::string name(line);
        if (auto refused = refusedMemberName(name, topLevel)) {
            why = fmt::format("the archive holds {} (\"{}\")", *refused, name.substr(0, 200));
            return std::nullopt;
        }
    }
    if (names.empty() || topLevel.empty()) {
        why = "the archive is empty";
        return std::nullopt;
    }

    // Then what the members unpack to, as their headers declare it (tar writes no more than that):
    // a small archive of a highly compressible file could otherwise fill the file system.
    auto details = runTool({tar, "--list", "--verbose", "--numeric-owner", "--xz", "--file", archive.string()});
    if (details.startError || details.outputOverflowed || details.timedOut || details.exitStatus != 0) {
        why = "the archive cannot be read: " +
              (details.outputOverflowed ? std::string("it lists too many members")
                                        : details.timedOut ? std::string("tar took too long")
                                                           : ChildProcess::firstLine(details.errors));
        return std::nullopt;
    }
    auto described = lines(details.output);
    if (described.size() != names.size()) {
        why = "the archive's listings disagree";
        return std::nullopt;
    }
    uint64_t limit = unpackLimit(), total = 0;
    struct statvfs space {};
    if (statvfs(staging.c_str(), &space) == 0)
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>(space.f_bavail) * space.f_frsize);
    for (size_t i = 0; i < described.size(); ++i) {
        auto size = declaredSize(described[i]);
        if (!size) {
            why = fmt::format("the archive holds a member that is neither a file, a folder nor a link (\"{}\")",
                              std::string(names[i].substr(0, 200)));
            return std::nullopt;
        }
        total += std::min<uint64_t>(*size, limit + 1);
        if (total > limit) {
            why = fmt::format("the archive unpacks to more than {} bytes", limit);
            return std::nullopt;
        }
    }

    auto extract = runTool({tar, "--extract", "--xz", "--file", archive.string(), "--directory", staging.string(),
                            "--no-same-owner", "--no-same-permissions", "--delay-directory-restore"});
    if (extract.startError || extract.timedOut || extract.exitStatus != 0) {
        why = "the archive cannot be unpacked: " +
              (extract.startError  ? std::string("tar did not start")
               : extract.timedOut ? std::string("tar took too long")
                                  : ChildProcess::firstLine(extract.errors));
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

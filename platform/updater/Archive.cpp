/*
 * Unpacks an update archive by running tar twice: once to list the members and once to extract
 * them into the staging folder. Every listed name goes through refusedMemberName, which also fixes
 * the one top-level folder; after extraction refusedTree walks what was really written, since a
 * listing of names shows neither file types nor link targets. Each refusal ends the work with a
 * reason in why.
 */
#include "platform/updater/Archive.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ampora::updater {
namespace fs = std::filesystem;

namespace {

// Bounds the listing as well: with names of 100 bytes plus a newline, 4194304 / 101 gives room for
// about 41500 members.
constexpr size_t maxOutput = 4 * 1024 * 1024;
constexpr size_t maxErrors = 64 * 1024;

using process::ChildProcess;

} // namespace

std::string tarPath() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (access(candidate, X_OK) == 0) return candidate;
    // With no executable candidate the usual path is still returned, and the failure shows up when
    // runTool tries to start it.
    return "/usr/bin/tar";
}

ChildProcess::Result runTool(const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.argv = args;
    // A fixed environment: nothing the user's environment holds (TAR_OPTIONS, XZ_OPT, ...) can
    // change what the tools do.
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.maxOutput = maxOutput;
    options.maxErrors = maxErrors;
    return ChildProcess::run(options);
}

// Called for one member after another with the same topLevel, which the first acceptable name sets
// and later names must match. For "./Ampora.app/Contents" the prefix goes, the first part is
// "Ampora.app", and that becomes topLevel.
std::optional<std::string> refusedMemberName(const std::string& raw, std::string& topLevel) {
    std::string name = raw;
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    // These checks must follow the removal of "./": ".//etc" only then shows itself as the
    // absolute "/etc", and a bare "./" as empty.
    if (name.empty() || name == ".") return "an empty member name";
    if (name.front() == '/') return "an absolute member path";
    // tar lists unusual bytes as backslash escapes; a bundle needs none of them.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return "a member name with unusual characters";
    fs::path path(name);
    std::string first;
    for (auto& part : path) {
        auto s = part.string();
        // Looks at whole parts, so a name such as "a..b" passes while "Ampora.app/../x" does not.
        if (s == "..") return "a member path with \"..\"";
        if (first.empty() && !s.empty() && s != ".") first = s;
    }
    // At least five characters, so that ".app" alone, with nothing before the suffix, is refused.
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
    // The iterator does not follow links to folders, so a link is judged itself and the walk stays
    // in the tree.
    for (auto it = fs::recursive_directory_iterator(bundle, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        auto relative = it->path().lexically_relative(bundle).string();
        if (fs::is_symlink(status)) {
            auto target = fs::read_symlink(it->path(), ec);
            if (ec) break;
            // Worked out from the text of the paths alone. A link a/b in the bundle with target
            // ../../x resolves to x beside the bundle; seen from root that is ../x, whose first
            // part ".." gets it refused.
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
    // An error ends the loop just as the last entry does; a tree read only in part must not pass.
    if (ec) return "cannot read the unpacked bundle: " + ec.message();
    return std::nullopt;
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
    // Names beyond the kept output would go unchecked, so a cut listing is refused as a whole.
    if (listing.outputOverflowed) {
        why = "the archive lists too many members";
        return std::nullopt;
    }
    if (listing.exitStatus != 0) {
        why = "the archive cannot be read: " + ChildProcess::firstLine(listing.errors);
        return std::nullopt;
    }
    std::string topLevel;
    size_t start = 0, count = 0;
    while (start < listing.output.size()) {
        size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        std::string name = listing.output.substr(start, end - start);
        // Steps over the newline, so the one ending the last line yields no extra empty name.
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

    // Files belong to the current user and the umask applies to their modes. Folder modes and
    // times are set last, so a folder stored read-only does not block its own members.
    auto extract = runTool({tar, "--extract", "--xz", "--file", archive.string(), "--directory", staging.string(),
                            "--no-same-owner", "--no-same-permissions", "--delay-directory-restore"});
    // Nothing here cleans staging: after this or a later refusal it may still hold unpacked files,
    // which are left to the caller.
    if (extract.startError || extract.exitStatus != 0) {
        why = "the archive cannot be unpacked: " + ChildProcess::firstLine(extract.startError ? "tar did not start" : extract.errors);
        return std::nullopt;
    }
    fs::path bundle = staging / topLevel;
    std::error_code ec;
    // Taken without following links, so a top-level link to a folder does not count as a folder.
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

/*
 * Opens application bundles and answers questions about them from the string values of their
 * Info.plist, read once at construction. Both ofRunningProgram and isMainExecutableOf derive the
 * bundle folder from an executable's path and open it through at, which checks the folder before
 * constructing. A bundle whose Info.plist is missing or unreadable still opens, but its lookups
 * give none.
 */
#include "adapters/bundle/Bundle.h"

#include "adapters/plist/PropertyList.h"
#include "base/log/Log.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ampora::bundle {
namespace fs = std::filesystem;

namespace {
// The bundle folder of <bundle>/Contents/MacOS/<executable>; empty for a file elsewhere.
Path folderOfExecutable(const Path& executable) {
    // Judged by the path's text alone: /opt/A/Contents/MacOS/a gives /opt/A.
    Path macos = executable.parent_path();
    Path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
    return contents.parent_path();
}
} // namespace

Path parentDirectory(const Path& url) {
    Path u = url;
    // "/A/B/" has an empty last component, so this step makes it "/A/B" and the final one gives
    // "/A".
    if (u.has_relative_path() && !u.has_filename()) u = u.parent_path(); // trailing slash
    if (u == u.root_path()) return u;
    return u.parent_path();
}

Bundle::Bundle(Path url) : url_(std::move(url)) {
    std::ifstream in(url_ / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto plist = suite::parsePropertyList(ss.str());
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
        log::helperLog().error("bundle info at {} cannot be read", url_.string());
        return;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(plist.get(), &it);
    for (;;) {
        // key, the string value and the iterator are allocated for the caller and freed here;
        // value still belongs to the dictionary and must not be freed.
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(plist.get(), it, &key, &value);
        if (!key) break;
        // Values of other types are left out, so infoString reports them as missing.
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(value, &s);
            if (s) {
                info_[key] = s;
                free(s);
            }
        }
        free(key);
    }
    free(it);
}

std::optional<Bundle> Bundle::at(const Path& url) {
    std::error_code ec;
    if (url.empty() || !fs::is_directory(url, ec) || access(url.c_str(), R_OK | X_OK) != 0) return std::nullopt;
    return Bundle(url);
}

std::optional<Bundle> Bundle::ofRunningProgram() {
    std::error_code ec;
    Path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return at(folderOfExecutable(exe));
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<Path> Bundle::executablePath() const {
    auto exe = infoString("CFBundleExecutable");
    // A name with a slash could lead out of Contents/MacOS.
    if (!exe || exe->find('/') != std::string::npos) return std::nullopt;
    return url_ / "Contents" / "MacOS" / *exe;
}

std::function<bool(const Path& executable)> isMainExecutableOf(std::string identifier) {
    // Bundle folder -> its main executable when the bundle has the identifier.
    std::map<Path, std::optional<Path>> opened;
    // The cache lives inside the function object: each copy has its own, and calls on one copy
    // must not overlap. Negative results are kept too, so a later change to a bundle goes
    // unnoticed.
    return [identifier = std::move(identifier), opened](const Path& executable) mutable {
        Path folder = folderOfExecutable(executable);
        if (folder.empty()) return false;
        auto known = opened.find(folder);
        if (known == opened.end()) {
            auto bundle = Bundle::at(folder);
            bool identified = bundle && bundle->bundleIdentifier() == identifier;
            known = opened.emplace(folder, identified ? bundle->executablePath() : std::nullopt).first;
        }
        // An empty optional equals no path, so a bundle with another identifier gives false.
        return known->second == executable;
    };
}

} // namespace ampora::bundle

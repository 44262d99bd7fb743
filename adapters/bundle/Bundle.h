#pragma once
// A bundle: a directory with Contents/Info.plist and Contents/MacOS/<CFBundleExecutable>.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ampora::bundle {

using Path = std::filesystem::path;

// The Path with its last path component removed ("/A/B/C" -> "/A/B"; "/" stays "/").
Path parentDirectory(const Path& url);

class Bundle {
public:
    // The bundle that contains the running executable (/proc/self/exe), or none.
    static std::optional<Bundle> ofRunningProgram();
    // Opens the bundle at url: none when no accessible directory is there.
    static std::optional<Bundle> at(const Path& url);

    const Path& directory() const { return url_; }
    std::string path() const { return url_.string(); }
    // CFBundleIdentifier, none when missing or empty.
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
    // A string value of Contents/Info.plist.
    std::optional<std::string> infoString(const std::string& key) const;
    // Contents/MacOS/<CFBundleExecutable>, none without CFBundleExecutable.
    std::optional<Path> executablePath() const;

private:
    explicit Bundle(Path url);
    Path url_;
    std::map<std::string, std::string> info_;
};

// Whether a file is the main executable of a bundle with identifier, wherever that bundle lies:
// what the running applications with that identifier run. Each bundle is opened once.
std::function<bool(const Path& executable)> isMainExecutableOf(std::string identifier);

} // namespace ampora::bundle

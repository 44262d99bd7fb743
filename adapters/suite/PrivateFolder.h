#pragma once
// The suite's folder, as a folder the suite may use: a real folder (not a symbolic link) of this
// user's that neither its group nor others can write in (whoever may write there may replace the
// file or plant files beside it). Folders the suite creates on the way are 0700.
#include "adapters/suite/FileOperations.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace ampora::suite {

class PrivateFolder {
public:
    // file: the file that the folder holds (its parent is the folder; empty: no home folder).
    PrivateFolder(const FileOperations& files, std::filesystem::path file);

    enum class State { ours, absent, refused };
    // create makes the folder (0700, with any missing folder above it) when it is missing. A
    // refusal is logged, once while it lasts.
    State check(bool create);
    // The same check, logging nothing: a refusal's reason goes to why (for a report to the user).
    State check(bool create, std::string& why) const;

private:
    const FileOperations& files_;
    const std::filesystem::path file_;
    const std::filesystem::path folder_; // file_'s parent, split off once
    // Set while a refused folder has been reported; any thread (every read and write checks).
    std::atomic<bool> refusalReported_{false};
};

} // namespace ampora::suite

/*
 * Decides whether the folder that holds a file may be used, creating it on request. The logging
 * overload hands the work to the one that fills why; there each step runs only while why is empty,
 * so the first reason found is the one given, and an empty why at the end means ours.
 */
#include "adapters/suite/PrivateFolder.h"

#include "base/log/Log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace ampora::suite {
namespace fs = std::filesystem;

namespace {
// The agent never changes its user: asked once.
uid_t effectiveUser() {
    static const uid_t user = ::geteuid();
    return user;
}
} // namespace

PrivateFolder::PrivateFolder(const FileOperations& files, fs::path file)
    : files_(files), file_(std::move(file)), folder_(file_.parent_path()) {}

PrivateFolder::State PrivateFolder::check(bool create) {
    std::string why;
    State state = check(create, why);
    // A good result rearms the report, so a later refusal is logged again. The exchange lets one
    // thread log when several meet the same refusal.
    if (state == State::ours) {
        refusalReported_ = false;
    } else if (state == State::refused && !refusalReported_.exchange(true)) {
        log::helperLog().error("preferences file {} is neither read nor written: {}", file_.string(), why);
    }
    return state;
}

PrivateFolder::State PrivateFolder::check(bool create, std::string& why) const {
    const fs::path& folder = folder_;
    why.clear();
    struct stat st {};
    if (file_.empty()) {
        why = "there is no home folder";
    } else if (int looked = files_.lstat(folder.c_str(), &st); looked != 0 && errno != ENOENT) {
        why = "cannot look at " + folder.string() + ": " + std::strerror(errno);
    } else if (looked != 0) {
        if (!create) return State::absent;
        // Every missing folder on the way is made private to this user.
        std::vector<fs::path> missing;
        // Collects from the deepest folder upwards: with only /a present, /a/b/c gives /a/b/c,
        // then /a/b. The loop below runs in reverse, because mkdir needs the parent first.
        for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            struct stat up {};
            if (files_.lstat(p.c_str(), &up) == 0) break;
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            // EEXIST is no failure: another process may have made the folder meanwhile, and the
            // checks below still judge the final one.
            if (files_.mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
                why = "cannot create " + it->string() + ": " + std::strerror(errno);
                break;
            }
        }
        // The first lstat failed and left st without the folder's data, which the checks below
        // need.
        if (why.empty() && files_.lstat(folder.c_str(), &st) != 0)
            why = "cannot create " + folder.string() + ": " + std::strerror(errno);
    }
    if (why.empty() && S_ISLNK(st.st_mode)) why = folder.string() + " is a symbolic link";
    if (why.empty() && !S_ISDIR(st.st_mode)) why = folder.string() + " is not a folder";
    if (why.empty() && st.st_uid != effectiveUser()) why = folder.string() + " belongs to another user";
    if (why.empty() && (st.st_mode & (S_IWGRP | S_IWOTH)))
        why = folder.string() + " can be written by its group or by others (chmod go-w " + folder.string() +
              ")";
    return why.empty() ? State::ours : State::refused;
}

} // namespace ampora::suite

// Stands in for the main application in test bundles: notes each launch in
// <bundle>/Contents/launches (one process id a line), then waits until it is ended.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

int main() {
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    std::string path(exe, static_cast<size_t>(n));
    // <bundle>/Contents/MacOS/<exe>
    std::string contents = path.substr(0, path.rfind('/'));
    contents = contents.substr(0, contents.rfind('/'));
    if (FILE* f = std::fopen((contents + "/launches").c_str(), "a")) {
        std::fprintf(f, "%d\n", static_cast<int>(getpid()));
        std::fclose(f);
    }
    for (;;) pause();
}

// Does to its own program file what argv[1] says (keep, replace, remove,
// move it to argv[2], plant another account's script in its place, or
// replace it after its folder was opened to every account) while it runs,
// then prints what own_executable() answers: the path, or "none".

#include "common/own_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    // As the application's entry does, before anything touches the file.
    auto started = qm::own_executable();
    if (!started || argc < 2)
        return 2;
    std::string_view action = argv[1];
    std::error_code error;
    if (action == "replace-in-shared-folder" && ::chmod(started->parent_path().c_str(), 01777) != 0)
        return 3;
    if (action == "replace" || action == "replace-in-shared-folder") {
        // As a package upgrade does: the new file beside, then renamed over.
        auto next = fs::path(started->string() + ".new");
        fs::copy_file(*started, next, error);
        if (!error)
            fs::rename(next, *started, error);
    } else if (action == "plant-foreign") {
        // The file removed, and another account's script put at its path.
        fs::remove(*started, error);
        std::ofstream(*started) << "#!/bin/sh\necho planted\n";
        if (::chmod(started->c_str(), 0755) != 0 || ::chown(started->c_str(), 65534, 65534) != 0)
            return 3;
    } else if (action == "remove") {
        fs::remove(*started, error);
    } else if (action == "move" && argc > 2) {
        fs::rename(*started, argv[2], error);
    }
    if (error)
        return 3;
    auto now = qm::own_executable();
    std::printf("%s\n", now ? now->c_str() : "none");
    return 0;
}

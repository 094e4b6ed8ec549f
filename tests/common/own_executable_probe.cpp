// Does to its own program file what argv[1] says (keep, replace, remove or
// move it to argv[2]) while it runs, then prints what own_executable()
// answers: the path, or "none".

#include "common/own_executable.h"

#include <cstdio>
#include <filesystem>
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
    if (action == "replace") {
        // As a package upgrade does: the new file beside, then renamed over.
        auto next = fs::path(started->string() + ".new");
        fs::copy_file(*started, next, error);
        if (!error)
            fs::rename(next, *started, error);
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

/*
 * Turns the process's environment into a folder path for application data, and makes such a folder
 * private to its owner. One function takes a snapshot of the environment, and the two that choose
 * a path work from that snapshot alone, so the same struct gives the same answer. Choosing touches
 * no disk; only the creating function does. A failed choice comes back as a message, a failed
 * system call as its errno value.
 */
#include "platform/paths/data_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qm {

namespace {

std::optional<std::string> home_from_user_database()
{
    // sysconf gives -1 when the system states no maximum, and the buffer is then 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
    // so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    // `pw_dir` points into `buffer`, which ends with this function, so the text is copied out.
    return std::string(found->pw_dir);
}

bool is_absolute_text(const std::optional<std::string>& value)
{
    return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

DataDirectoryEnvironment current_data_directory_environment()
{
    DataDirectoryEnvironment environment;
    environment.quillmarrow_data_dir = environment_value("QUILLMARROW_DATA_DIR");
    environment.xdg_data_home = environment_value("XDG_DATA_HOME");
    environment.home = environment_value("HOME");
    // An empty HOME counts as unset. A relative one is kept here and later refused by
    // application_data_directory, without asking the user database.
    if (!environment.home || environment.home->empty())
        environment.home = home_from_user_database();
    return environment;
}

Result<std::filesystem::path, PathError> application_data_directory(const DataDirectoryEnvironment& environment)
{
    // The XDG base directory rules say to ignore a relative value.
    if (is_absolute_text(environment.xdg_data_home))
        return std::filesystem::path(*environment.xdg_data_home) / APPLICATION_IDENTIFIER;
    if (is_absolute_text(environment.home))
        return std::filesystem::path(*environment.home) / ".local" / "share" / APPLICATION_IDENTIFIER;
    return unexpected(PathError{"the application data directory is unavailable: no home folder was found"});
}

Result<std::filesystem::path, PathError> choose_data_directory(const DataDirectoryEnvironment& environment)
{
    auto application_directory = TRY(application_data_directory(environment));
    if (is_absolute_text(environment.quillmarrow_data_dir))
        return std::filesystem::path(*environment.quillmarrow_data_dir);
    return application_directory;
}

std::error_code create_private_directories(const std::filesystem::path& directory)
{
    // Grows one part at a time, so parents come first: "/a/b" is tried as "/", "/a" and "/a/b".
    std::filesystem::path built;
    for (const auto& part : directory) {
        built /= part;
        struct stat existing {};
        if (::stat(built.c_str(), &existing) == 0)
            continue;
        if (::mkdir(built.c_str(), 0700) == 0) {
            // The umask may have taken bits away, never added: set exactly.
            if (::chmod(built.c_str(), 0700) != 0)
                return std::error_code(errno, std::generic_category());
            continue;
        }
        // Something else may have created the same name since the stat above; the check after the
        // loop decides whether the final path is a directory.
        if (errno == EEXIST)
            continue;
        return std::error_code(errno, std::generic_category());
    }
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        return std::error_code(errno, std::generic_category());
    if (!S_ISDIR(status.st_mode))
        return std::make_error_code(std::errc::not_a_directory);
    // Only the owner's mode is tightened; a folder of another user is left as it is. The mask
    // drops group and other bits but keeps the owner's and the special ones: 0755 becomes 0700,
    // 02775 becomes 02700.
    if ((status.st_mode & 077) != 0 && status.st_uid == ::geteuid() &&
        ::chmod(directory.c_str(), status.st_mode & 07700) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace qm

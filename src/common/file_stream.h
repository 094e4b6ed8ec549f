#pragma once
// File streams whose descriptor is close-on-exec from birth. The standard
// streams open without the flag, so a program started by another thread
// while one is open would inherit the file.

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <ostream>

namespace qm {

// Reads `path` (binary); fails as std::ifstream does when it cannot be
// opened.
class InputFileStream : public std::istream {
public:
    explicit InputFileStream(const std::filesystem::path& path);

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Writes `path` (binary), created with 0666 less the umask or emptied, as
// std::ofstream with std::ios::trunc does.
class OutputFileStream : public std::ostream {
public:
    explicit OutputFileStream(const std::filesystem::path& path);

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace qm

/*
 * Makes a uniquely named folder under the system's temporary directory, deletes it with its
 * contents on destruction, and reads and writes whole files byte for byte.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::testing {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Resolve links (a temp folder under a linked /tmp) so paths compare equal.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir()
{
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace qm::testing

#pragma once
// A file system of a few megabytes of its own (a tmpfs mounted on a private
// temporary folder), which a test fills to the last byte to see what the
// application says and keeps when the disk is full. Mounting needs root, as
// CI runs; elsewhere the test skips and says why (QM_SKIP_FOR_MISSING_TOOL).
//
//     SmallDisk disk(8);
//     if (!disk.mounted())
//         QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
//     ... disk.fill(); ... disk.make_room();

#include "common/scratch_folders.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qm::testing {

class SmallDisk {
public:
    explicit SmallDisk(int megabytes)
    {
        auto options = "size=" + std::to_string(megabytes) + "m,mode=0700";
        if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            why_not_ = std::string("a tmpfs could not be mounted (it needs root): ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return folder_.path(); }

    // Writes a filler file until the disk has no byte left.
    void fill()
    {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        static const std::string block(4096, 'f');
        for (std::size_t size = block.size(); size > 0;) {
            if (::write(fd, block.data(), size) < 0) {
                if (errno != ENOSPC)
                    break;
                size /= 2;  // the last pages take what smaller writes still fit
            }
        }
        ::close(fd);
    }

    // Removes the filler: the disk has room again.
    void make_room() { std::filesystem::remove(filler()); }

private:
    std::filesystem::path filler() const { return folder_.path() / ".filler"; }

    TempDir folder_;
    bool mounted_ = false;
    std::string why_not_;
};

// Puts the application's scratch folders (the scratch indexes of applies,
// undos and checkpoints) in `parent` while it lives, as the start puts them
// in the data folder; the system's temporary folder again afterwards.
class ScratchFoldersIn {
public:
    explicit ScratchFoldersIn(const std::filesystem::path& parent) { use_scratch_parent(parent); }
    ~ScratchFoldersIn() { use_scratch_parent({}); }
    ScratchFoldersIn(const ScratchFoldersIn&) = delete;
    ScratchFoldersIn& operator=(const ScratchFoldersIn&) = delete;
};

}  // namespace qm::testing

#pragma once
// Whether a failed write failed for want of disk space (or of the user's
// quota): the one storage failure that every reply names, because the user
// can mend it (DISK_FULL_MESSAGE in command_error.h says how).

#include <cerrno>
#include <system_error>

namespace qm {

inline bool is_disk_full_errno(int error) { return error == ENOSPC || error == EDQUOT; }

inline bool is_disk_full_error(const std::error_code& error)
{
    return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
           is_disk_full_errno(error.value());
}

}  // namespace qm

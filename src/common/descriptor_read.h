#pragma once
// Reading an open file up to a limit, retrying interrupted reads.

#include "common/result.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qm {

// At most `max` bytes from `fd`, from its current offset (or from `offset`
// when given, without moving it); fewer at the end of the file. The error is
// the errno of the failed read.
Result<std::string, int> read_descriptor(int fd, std::size_t max, off_t offset = -1);

}  // namespace qm

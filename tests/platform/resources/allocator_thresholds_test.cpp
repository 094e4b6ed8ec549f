#include "platform/resources/process_resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace qm {
namespace {

std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A large buffer freed once would raise glibc's thresholds, so that later
// buffers of a thread came from its arena, whose free top trimming never
// returns. With the threshold fixed, a thread's freed burst goes back.
TEST(AllocatorThresholds, AThreadsFreedBurstGoesBackAfterALargeBufferWasFreed)
{
    fix_allocator_trim_threshold(APPLICATION_TRIM_THRESHOLD_BYTES);
    {
        std::vector<char> large(24 * 1024 * 1024, 'x');
        ASSERT_EQ(large.back(), 'x');
    }
    constexpr std::size_t PIECES = 96;
    constexpr std::size_t PIECE_BYTES = 256 * 1024;
    std::size_t held = 0;
    std::size_t left = 0;
    std::thread burst([&] {
        std::vector<void*> pieces;
        for (std::size_t i = 0; i < PIECES; ++i) {
            void* piece = std::malloc(PIECE_BYTES);
            std::memset(piece, 1, PIECE_BYTES);
            pieces.push_back(piece);
        }
        held = resident_bytes();
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
            std::free(*it);
        left = resident_bytes();
    });
    burst.join();
    // 24 MiB were touched and freed; nearly all of it is given back.
    EXPECT_LT(left + 20 * 1024 * 1024, held) << "held " << held << ", left " << left;
}

}  // namespace
}  // namespace qm

#include "common/json/large_tree_storage.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace qm {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;

std::size_t whole_huge_pages(std::size_t bytes)
{
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

// Blocks mapped straight from the system and marked for huge pages (a hint:
// where the system has none to give, they are ordinary pages).
class HugePageBlocks final : public boost::json::memory_resource {
private:
    void* do_allocate(std::size_t bytes, std::size_t) override
    {
        auto size = whole_huge_pages(bytes);
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(block, size, MADV_HUGEPAGE);
        return block;
    }

    void do_deallocate(void* block, std::size_t bytes, std::size_t) override
    {
        ::munmap(block, whole_huge_pages(bytes));
    }

    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr large_tree_storage(std::size_t text_bytes)
{
    // Never destroyed: a tree may still be let go while the process exits.
    static auto* const blocks = new HugePageBlocks();
    return boost::json::make_shared_resource<boost::json::monotonic_resource>(std::max(HUGE_PAGE_BYTES, text_bytes),
                                                                              boost::json::storage_ptr(blocks));
}

}  // namespace qm

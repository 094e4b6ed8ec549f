#pragma once
// Storage for a large JSON tree (a call body of many megabytes): one run of
// growing blocks on transparent huge pages instead of an allocation per
// value, given back at once when the last value using it goes. A tree of
// millions of values then costs a few hundred page faults instead of
// hundreds of thousands, and its parse takes no allocator lock that other
// threads wait for.

#include <boost/json/storage_ptr.hpp>

#include <cstddef>

namespace qm {

// For a tree parsed from about `text_bytes` of JSON text. Values copied from
// the tree share the storage and keep it alive.
boost::json::storage_ptr large_tree_storage(std::size_t text_bytes);

}  // namespace qm

#pragma once

// Mapping memory that is about to be written whole.

#include <cstddef>
#include <cstdint>

namespace morvex_package::detail {

// Asks the kernel to map, in one call, every page inside `bytes` that is
// not mapped yet. Memory fresh from the kernel is otherwise mapped page by
// page as it is first written, at the cost of a trap per page, which for a
// large output is most of the time spent writing it. Only a hint: pages
// already mapped are left as they are, and a kernel that cannot do it, or
// has not the memory, leaves them to be mapped as they are written. Fresh
// memory is advised for huge pages first (huge_pages.hpp), so that where
// the kernel offers them it maps 2 MiB at a time.
void prefault_for_writing(std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace morvex_package::detail

#include "prefault.hpp"

#include "huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace morvex_package::detail {
namespace {

// Below this a call costs about what the traps it saves do. Mapping a
// page in this way costs well under a microsecond; a trap on a fresh page
// several, and more in a virtual machine.
constexpr std::size_t kWorthPages = 16;

// Whether the page at `address` is mapped in. Asking the kernel to map
// pages that are costs time too, and memory the allocator recycles mostly
// is: the first and last pages tell which memory this is.
bool mapped_in(std::uintptr_t address, std::uintptr_t page) noexcept {
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(address), page, &resident) == 0 && (resident & 1) != 0;
}

}  // namespace

void prefault_for_writing(std::uint8_t* bytes, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages inside the object: user addresses are far from wrapping.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + size) / page * page;
  if (end <= first || (end - first) / page < kWorthPages) return;
  if (mapped_in(first, page) && mapped_in(end - page, page)) return;
  advise_huge_pages(bytes, size);
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)bytes;
  (void)size;
#endif
}

}  // namespace morvex_package::detail

/*
 * Shrinks a buffer inward to 2 MiB boundaries and passes what is left to madvise if the kernel's
 * setting, read on first use and then kept, allows it. The result of madvise is ignored, as the
 * memory works with ordinary pages too.
 */
#include "huge_pages.hpp"

#include <fstream>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morvex_package::detail {

std::optional<AddressRange> whole_huge_pages(std::uintptr_t begin, std::size_t size) noexcept {
  constexpr std::uintptr_t kMask = kHugePageBytes - 1;
  if (begin > UINTPTR_MAX - size || begin > UINTPTR_MAX - kMask) return std::nullopt;
  // With begin 0x2ff000 and size 0x400000, first is 0x400000 and last 0x600000: one page.
  const std::uintptr_t first = (begin + kMask) & ~kMask;
  const std::uintptr_t last = (begin + size) & ~kMask;
  if (last <= first) return std::nullopt;
  return AddressRange{first, last};
}

bool huge_pages_offered() noexcept {
  static const bool offered = [] {
    try {
      // The mode in use is the bracketed one: "always [madvise] never".
      std::ifstream modes("/sys/kernel/mm/transparent_hugepage/enabled");
      // If the file cannot be opened, this stays empty and the answer is false.
      std::string line;
      std::getline(modes, line);
      return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
    } catch (...) {
      return false;
    }
  }();
  return offered;
}

void advise_huge_pages(std::uint8_t* bytes, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto range = whole_huge_pages(reinterpret_cast<std::uintptr_t>(bytes), size);
  if (!range || !huge_pages_offered()) return;
  madvise(reinterpret_cast<void*>(range->begin), range->end - range->begin, MADV_HUGEPAGE);
#else
  (void)bytes;
  (void)size;
#endif
}

}  // namespace morvex_package::detail

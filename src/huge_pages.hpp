#pragma once

// Asking for transparent huge pages for memory about to be written whole.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvex_package::detail {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// The whole 2 MiB pages inside [begin, begin + size): from the first
// boundary at or after `begin` to the last one at or before the end;
// nothing when no whole page fits.
struct AddressRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};
std::optional<AddressRange> whole_huge_pages(std::uintptr_t begin, std::size_t size) noexcept;

// Whether the kernel hands out transparent huge pages to memory that asks
// for them ("always" or "madvise"); read once.
bool huge_pages_offered() noexcept;

// Advises the whole 2 MiB pages inside `bytes` for huge pages, so that a
// fault maps 2 MiB at once instead of 4 KiB. Only for memory that will be
// written through before it is used, and only where the kernel offers
// them: elsewhere, and for a buffer that holds no whole huge page, nothing.
void advise_huge_pages(std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace morvex_package::detail

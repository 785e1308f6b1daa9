// Huge pages are asked for only over whole 2 MiB pages inside a buffer.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <doctest/doctest.h>

#include "huge_pages.hpp"

namespace morvex_package::detail {
namespace {

TEST_CASE("only whole 2 MiB pages inside a buffer are advised") {
  constexpr std::uintptr_t M2 = kHugePageBytes;
  struct Case {
    std::uintptr_t begin;
    std::size_t size;
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> pages;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {M2, M2 - 1, std::nullopt},                      // one byte short of a page
      {M2, M2, std::pair{M2, 2 * M2}},                 // exactly one page
      {M2 + 16, 2 * M2, std::pair{2 * M2, 3 * M2}},    // a malloc header before: the page after
      {M2 - 4096, 3 * M2, std::pair{M2, 3 * M2}},      // ends part way into a page
      {M2 + 1, 2 * M2 - 2, std::nullopt},              // spans a boundary, holds no whole page
      {UINTPTR_MAX - M2, M2, std::nullopt},            // at the top of the address space
      {UINTPTR_MAX - 4 * M2, SIZE_MAX, std::nullopt},  // an end past the address space
  };
  for (const auto& c : cases) {
    CAPTURE(c.begin);
    CAPTURE(c.size);
    const auto range = whole_huge_pages(c.begin, c.size);
    REQUIRE(range.has_value() == c.pages.has_value());
    if (range) {
      CHECK(range->begin == c.pages->first);
      CHECK(range->end == c.pages->second);
    }
  }
}

TEST_CASE("advising memory changes none of its bytes") {
  std::vector<std::uint8_t> bytes(3 * kHugePageBytes, 0xA5);
  advise_huge_pages(bytes.data(), bytes.size());
  advise_huge_pages(nullptr, 0);
  CHECK(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xA5; }));
}

}  // namespace
}  // namespace morvex_package::detail

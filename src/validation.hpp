#pragma once

// Package validation, for the library's own use. Application::validate is
// the way in for callers; the reader applies the tile rules to each tile as
// it decodes it, while the tile is still in cache, and the remaining rules
// once the whole package is decoded.
//
// The rules take a package in either of two shapes, with the same rules in
// the same order for both: Application, and the PackageShape of a package
// view, whose segments hold their data in place and which holds verdicts
// in place of binding slices and profile steps (see package_shape.hpp).

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <morvex_package/application.hpp>

#include "checked_math.hpp"

namespace morvex_package::detail {

// The tile rules, applied one tile at a time and in list order. Only the
// first failure is kept; the package rules report it in its place among
// the rules, so checking tiles early changes no result.
class TileChecks {
 public:
  using TileIds = std::unordered_set<std::uint32_t>;
  using Range = std::pair<std::uint32_t, std::uint32_t>;  // [start, end) of a non-empty segment

  void reserve(std::size_t tiles) { ids_.reserve(tiles); }
  // For TileImage and TileView.
  template <class Tile>
  void check(const Tile& tile);

  // The first failure of the tiles checked, if any.
  [[nodiscard]] Result<void> result() const;
  // The ids of the tiles checked.
  const TileIds& ids() const { return ids_; }
  // Whether `id` is among them: a bit for the ids compilers give (small
  // numbers), asked once per binding slice.
  bool has(std::uint32_t id) const {
    if (id >= kIdBits) return ids_.contains(id);
    return id / 64 < id_bits_.size() && (id_bits_[id / 64] >> (id % 64) & 1) != 0;
  }

 private:
  static constexpr std::uint32_t kIdBits = 1 << 20;  // ids below have a bit too (128 KiB at most)

  TileIds ids_;
  std::vector<std::uint64_t> id_bits_;
  std::vector<Range> scratch_;  // reused across tiles
  std::optional<PackageError> failure_;
};

// The first part of the slice rule a binding slice breaks, in the order
// the rule tries them; OutsideTiles also where `tiles` has failed, since
// the tile rules then decide.
enum class SliceFault : std::uint8_t { None, TooLarge, AddressOverflow, OutsideTiles };
inline SliceFault slice_fault(const RegionSlice& slice, const TileChecks& tiles) {
  if (slice.size > std::numeric_limits<std::uint32_t>::max()) return SliceFault::TooLarge;
  const auto end = checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
  if (!end) return SliceFault::AddressOverflow;
  if (slice.tile_address < TILE_MEMORY_BASE || *end > TILE_MEMORY_BASE + TILE_MEMORY_SIZE ||
      !tiles.has(slice.tile)) {
    return SliceFault::OutsideTiles;
  }
  return SliceFault::None;
}

// Every rule in order, for a package whose tiles have all gone through
// `tiles`. For Application and PackageShape.
template <class Package>
[[nodiscard]] Result<void> validate_package(const Package& app, const TileChecks& tiles);

}  // namespace morvex_package::detail

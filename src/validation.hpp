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

// A set of tile ids: a bit for each id compilers give (small numbers, up
// to 8 KiB of bits), a hash set for the rest.
class IdSet {
 public:
  // False when `id` was in the set already.
  bool insert(std::uint32_t id) {
    if (id >= kBits) return large_.insert(id).second;
    const std::size_t word = id / 64;
    if (word >= bits_.size()) bits_.resize(word + 1);
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if ((bits_[word] & bit) != 0) return false;
    bits_[word] |= bit;
    return true;
  }
  bool contains(std::uint32_t id) const {
    if (id >= kBits) return large_.contains(id);
    return id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64) & 1) != 0;
  }

 private:
  static constexpr std::uint32_t kBits = 1 << 16;

  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::uint32_t> large_;
};

// The tile rules, applied one tile at a time and in list order, to a whole
// tile or piece by piece as a walk meets it: the tile's id, each segment,
// then the tile with all its segments. Only the first failure is kept; the
// package rules report it in its place among the rules, so checking tiles
// early changes no result.
class TileChecks {
 public:
  using TileIds = IdSet;
  using Range = std::pair<std::uint32_t, std::uint32_t>;  // [start, end) of a non-empty segment

  // For TileImage and TileView.
  template <class Tile>
  void check(const Tile& tile);

  void begin_tile(std::uint32_t physical_tile);
  // For Segment and SegmentView.
  template <class Segment>
  void add_segment(const Segment& segment);
  template <class Tile>
  void end_tile(const Tile& tile);

  // The first failure of the tiles checked, if any.
  [[nodiscard]] Result<void> result() const;
  // The ids of the tiles checked.
  const TileIds& ids() const { return ids_; }

 private:
  TileIds ids_;
  std::optional<PackageError> failure_;
  // The tile being checked: its id, the last non-empty segment, whether
  // they come in address order and the first overlap of neighbours.
  std::uint32_t tile_ = 0;
  std::optional<Range> previous_;
  bool in_order_ = true;
  std::optional<std::pair<Range, Range>> first_overlap_;
  std::vector<Range> scratch_;  // reused across tiles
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
      !tiles.ids().contains(slice.tile)) {
    return SliceFault::OutsideTiles;
  }
  return SliceFault::None;
}

// Every rule in order, for a package whose tiles have all gone through
// `tiles`. For Application and PackageShape.
template <class Package>
[[nodiscard]] Result<void> validate_package(const Package& app, const TileChecks& tiles);

}  // namespace morvex_package::detail

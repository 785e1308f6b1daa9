#pragma once

/// \file
/// Where each tile's memory goes: every byte of every tile's window
/// (TILE_MEMORY_BASE up to TILE_MEMORY_BASE + TILE_MEMORY_SIZE) given to
/// exactly one owner or left free, by one rule; the device-wide totals and
/// the distribution of occupancy; and two such maps compared.
///
/// The rule, for each byte of a tile's window:
///  1. a debug region of that tile covers it: the smallest such region owns
///     it (the one listed first among regions of that size);
///  2. otherwise a binding slice on that tile covers it: the binding owns
///     it (the first such slice in the order inputs, outputs, weights, each
///     binding's slices in order);
///  3. otherwise a segment of the tile covers it: the segment owns it;
///  4. otherwise it is free.
/// Regions are grouped by name (one owner for all regions of one name, on
/// any tile), bindings are each their own owner, and segments are grouped
/// by their place in the tile's list and their flags ("segment 1 (flags
/// 0x6)" on every tile that has one). Whoever owns a byte, the byte is also
/// counted as stored (a segment's data puts it there) or zero-filled (a
/// segment's rest past its data), or neither (no segment covers it).
///
/// A byte is counted once, for its owner only. Where two claims of one rank
/// meet, the map lists an overlap beside the figures: two slices on the
/// same bytes, a slice on bytes that a segment's data fills, and two debug
/// regions of the same, smallest size on the same bytes. A region nested in
/// a larger one is no overlap: it names a piece of the larger one.
///
/// A debug region tied to no tile (UNTIED_DEBUG_TILE), and the part of a
/// region that lies outside the window, own no tile's bytes; such regions
/// are listed apart. Every sum is a 64-bit count, which the bytes of a
/// package cannot exceed.
///
/// The work grows with the number of segments, slices and regions (n log n
/// at most), never with the bytes they cover.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/application.hpp>
#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/package_view.hpp>
#include <morvex_package/profile_compare.hpp>

namespace morvex_package {

/// What owns bytes of a tile's memory.
enum class MemoryOwnerKind : std::uint8_t {
  Region = 0,   ///< Debug regions of one name.
  Input = 1,    ///< An input binding.
  Output = 2,   ///< An output binding.
  Weight = 3,   ///< A weight binding.
  Segment = 4,  ///< The segments at one place in their tiles' lists, with one value of flags.
};

/// "region", "input", "output", "weight" or "segment".
MORVEX_PACKAGE_API [[nodiscard]] std::string_view memory_owner_kind_name(MemoryOwnerKind kind) noexcept;

/// An owner of bytes, and what it owns over the device.
struct MORVEX_PACKAGE_API MemoryOwner {
  MemoryOwnerKind kind = MemoryOwnerKind::Region;  ///< What it is.
  /// The region's or binding's name; for segments their place and flags,
  /// "1 (flags 0x6)".
  std::string name;
  std::uint32_t segment_index = 0;      ///< For segments: the place in their tiles' lists, from 0.
  std::uint32_t segment_flags = 0;      ///< For segments: their flags.
  std::uint64_t bytes = 0;              ///< Bytes it owns over the device.
  std::uint64_t stored_bytes = 0;       ///< Of them, bytes a segment's data fills.
  std::uint64_t zero_filled_bytes = 0;  ///< Of them, bytes of a segment past its data.
  std::uint64_t tiles = 0;              ///< Tiles on which it owns a byte.

  /// The kind's name, a space and the name: "segment 1 (flags 0x6)",
  /// "weight conv1.w".
  [[nodiscard]] std::string label() const;
  /// Every field equal.
  bool operator==(const MemoryOwner&) const = default;
};

/// What a package puts into a byte when it loads a tile.
enum class MemoryFill : std::uint8_t {
  None = 0,        ///< Nothing: no segment covers it.
  Stored = 1,      ///< A segment's data.
  ZeroFilled = 2,  ///< A zero: the segment's rest past its data.
};

/// "-", "stored" or "zero-filled".
MORVEX_PACKAGE_API [[nodiscard]] std::string_view memory_fill_name(MemoryFill fill) noexcept;

/// The place of no owner: MemorySpan::owner of free bytes.
inline constexpr std::uint32_t NO_MEMORY_OWNER = 0xFFFFFFFF;

/// One owner's bytes on one tile, each count at most TILE_MEMORY_SIZE.
struct MORVEX_PACKAGE_API TileOwnerBytes {
  std::uint32_t owner = 0;              ///< The owner: its place in MemoryMap::owners.
  std::uint32_t bytes = 0;              ///< Bytes it owns on the tile.
  std::uint32_t stored_bytes = 0;       ///< Of them, bytes a segment's data fills.
  std::uint32_t zero_filled_bytes = 0;  ///< Of them, bytes of a segment past its data.
  /// Every field equal.
  bool operator==(const TileOwnerBytes&) const = default;
};

/// A run of bytes with one owner and one fill, in a tile's address map.
struct MORVEX_PACKAGE_API MemorySpan {
  std::uint32_t start = 0;                ///< The first address.
  std::uint32_t end = 0;                  ///< The address after the last.
  std::uint32_t owner = NO_MEMORY_OWNER;  ///< Its place in MemoryMap::owners, or NO_MEMORY_OWNER: free.
  MemoryFill fill = MemoryFill::None;     ///< What the package loads there.
  /// Every field equal.
  bool operator==(const MemorySpan&) const = default;
};

/// Which claims met on some bytes.
enum class MemoryOverlapKind : std::uint8_t {
  Regions = 0,              ///< Debug regions of the same, smallest size.
  Slices = 1,               ///< Binding slices.
  SliceOverStoredData = 2,  ///< A binding slice and a segment's data.
};

/// "regions", "slices" or "slice over stored data".
MORVEX_PACKAGE_API [[nodiscard]] std::string_view memory_overlap_kind_name(MemoryOverlapKind kind) noexcept;

/// Bytes that more than one claim of one rank covers. The bytes are
/// counted for `owner` only.
struct MORVEX_PACKAGE_API MemoryOverlap {
  MemoryOverlapKind kind = MemoryOverlapKind::Slices;  ///< Which claims met.
  std::uint32_t start = 0;                             ///< The first address.
  std::uint32_t end = 0;                               ///< The address after the last.
  std::uint32_t owner = 0;  ///< The owner the rule gave the bytes: the region or slice's.
  /// Another claimant: the next region or slice by the rule, or the segment
  /// whose data lies there.
  std::uint32_t other = 0;
  /// The most claims of the overlap's rank that cover one byte of it: 2
  /// for two slices; for a slice over stored data, the slices.
  std::uint64_t claims = 0;
  /// Every field equal.
  bool operator==(const MemoryOverlap&) const = default;
};

/// One tile's memory.
struct MORVEX_PACKAGE_API TileMemory {
  std::uint32_t physical_tile = 0;        ///< The tile.
  std::uint64_t used_bytes = 0;           ///< Bytes of the window an owner has.
  std::uint64_t free_bytes = 0;           ///< Bytes of the window nobody has: TILE_MEMORY_SIZE - used_bytes.
  std::uint32_t largest_gap_address = 0;  ///< Where the longest run of free bytes starts (0 without one).
  std::uint64_t largest_gap_bytes = 0;    ///< Its length; the lowest such run where several are longest.
  /// The owner with the most bytes on the tile (of several, the one lowest
  /// in memory): its place in MemoryMap::owners, or NO_MEMORY_OWNER.
  std::uint32_t largest_owner = NO_MEMORY_OWNER;
  std::uint64_t largest_owner_bytes = 0;  ///< Its bytes on the tile.
  /// Owners with bytes on the tile, in the order of their lowest address
  /// on it; empty unless MemoryMapOptions::tile_owners.
  std::vector<TileOwnerBytes> owners;
  std::vector<MemoryOverlap> overlaps;  ///< In address order.
  /// The tile's address map, the whole window in address order, free runs
  /// included; only for the tiles MemoryMapOptions asks for.
  std::vector<MemorySpan> spans;

  /// used_bytes / TILE_MEMORY_SIZE.
  [[nodiscard]] double occupancy() const noexcept {
    return static_cast<double>(used_bytes) / static_cast<double>(TILE_MEMORY_SIZE);
  }
  /// Every field equal.
  bool operator==(const TileMemory&) const = default;
};

/// A debug region that owns none, or not all, of its bytes: one tied to
/// no tile, or reaching outside the window.
struct MORVEX_PACKAGE_API RegionApart {
  std::uint32_t region = 0;         ///< Its place in Application::debug_regions.
  std::uint32_t physical_tile = 0;  ///< As DebugRegion::physical_tile.
  std::uint32_t address = 0;        ///< As DebugRegion::address.
  std::uint32_t size = 0;           ///< As DebugRegion::size.
  std::string name;                 ///< As DebugRegion::name.
  /// Bytes it owns on no tile: all of them for a region tied to no tile,
  /// else those outside the window.
  std::uint64_t bytes_apart = 0;
  /// Every field equal.
  bool operator==(const RegionApart&) const = default;
};

/// Occupancy bands: band k holds the tiles that use at least k tenths of
/// the window and less than k + 1 (the last band up to all of it).
inline constexpr std::size_t MEMORY_BANDS = 10;

/// The band of a tile that uses `used_bytes` of its window.
[[nodiscard]] constexpr std::size_t occupancy_band(std::uint64_t used_bytes) noexcept {
  const std::uint64_t band =
      used_bytes >= TILE_MEMORY_SIZE ? MEMORY_BANDS - 1 : used_bytes * MEMORY_BANDS / TILE_MEMORY_SIZE;
  return static_cast<std::size_t>(band);
}

/// Where each tile's memory goes.
struct MORVEX_PACKAGE_API MemoryMap {
  std::uint64_t used_bytes = 0;         ///< Bytes used, all tiles together.
  std::uint64_t free_bytes = 0;         ///< Bytes free, all tiles together.
  std::uint64_t stored_bytes = 0;       ///< Bytes filled with segment data, all tiles together.
  std::uint64_t zero_filled_bytes = 0;  ///< Bytes of segments past their data, all tiles together.
  std::uint64_t overlap_bytes = 0;      ///< Bytes of all overlaps, each overlap counted once.
  /// Tiles per occupancy band (see MEMORY_BANDS).
  std::array<std::uint64_t, MEMORY_BANDS> occupancy_bands{};
  /// Every owner the package has, with no bytes too: the most bytes over
  /// the device first, ties by kind and name.
  std::vector<MemoryOwner> owners;
  std::vector<TileMemory> tiles;           ///< In the order of Application::tiles.
  std::vector<RegionApart> regions_apart;  ///< In the order of Application::debug_regions.

  /// TILE_MEMORY_SIZE times the number of tiles.
  [[nodiscard]] std::uint64_t window_bytes() const noexcept {
    return std::uint64_t{TILE_MEMORY_SIZE} * tiles.size();
  }
  /// The places in `tiles` of the `count` fullest tiles (all of them by
  /// default), the most used bytes first, ties by tile number.
  [[nodiscard]] std::vector<std::size_t> fullest_tiles(std::size_t count = SIZE_MAX) const;
  /// The places in `tiles` of the tiles using more than `used_bytes`,
  /// fullest first, ties by tile number.
  [[nodiscard]] std::vector<std::size_t> tiles_above(std::uint64_t used_bytes) const;
  /// The tile with this number, or null.
  [[nodiscard]] const TileMemory* find_tile(std::uint32_t physical_tile) const;
  /// Every field equal.
  bool operator==(const MemoryMap&) const = default;
};

/// The bytes that are more than `percent` of a tile's window: the most a
/// tile may use to stay at or below that share. `percent` is taken exactly
/// as `per_million` millionths of a per cent (92.5 % is 92'500'000).
MORVEX_PACKAGE_API [[nodiscard]] std::uint64_t window_share_bytes(std::uint64_t per_million_percent) noexcept;

/// What a map keeps of each tile beyond its figures.
struct MORVEX_PACKAGE_API MemoryMapOptions {
  bool all_spans = false;                      ///< Every tile's address map (TileMemory::spans).
  std::optional<std::uint32_t> spans_of_tile;  ///< This tile's address map.
  /// Each tile's owners (TileMemory::owners). Without them a map of a
  /// device holds a few figures per tile and the owners' totals.
  bool tile_owners = true;
};

/// The memory map of a package. A package that breaks a rule is refused
/// with the error of Application::validate; a tile asked for in `options`
/// that the package does not have, with PackageError::Invalid "unknown tile
/// N". Fails with PackageError::Capnp when memory runs out.
MORVEX_PACKAGE_API [[nodiscard]] Result<MemoryMap> memory_map(const Application& app,
                                                              const MemoryMapOptions& options = {});

/// The same map, read from the package in place: the binding slices are
/// taken from the stored words, no record is built. Equal to memory_map of
/// the package view.to_application() gives.
MORVEX_PACKAGE_API [[nodiscard]] Result<MemoryMap> memory_map(const PackageView& view,
                                                              const MemoryMapOptions& options = {});

/// A count in the first map (`a`) and in the second (`b`): the record of a
/// profile comparison's counts, with its magnitude(), fell() and ratio().
using ByteChange = CycleChange;

/// One owner in both maps, known by its kind and name.
struct MORVEX_PACKAGE_API OwnerChange {
  MemoryOwnerKind kind = MemoryOwnerKind::Region;    ///< As MemoryOwner::kind.
  std::string name;                                  ///< As MemoryOwner::name.
  ProfilePresence presence = ProfilePresence::Both;  ///< Which maps have it.
  ByteChange bytes;                                  ///< Its bytes over the device.
  ByteChange tiles;                                  ///< The tiles it owns bytes on.
  /// As MemoryOwner::label.
  [[nodiscard]] std::string label() const;
  /// Every field equal.
  bool operator==(const OwnerChange&) const = default;
};

/// One tile in both maps.
struct MORVEX_PACKAGE_API TileUseChange {
  std::uint32_t physical_tile = 0;                   ///< The tile.
  ProfilePresence presence = ProfilePresence::Both;  ///< Which maps have it.
  ByteChange used;                                   ///< Its used bytes (0 where a map lacks it).
  /// Every field equal.
  bool operator==(const TileUseChange&) const = default;
};

/// Two maps compared: the device's totals, and every owner and tile of
/// either map, the largest change of bytes first, ties by kind and name or
/// by tile number.
struct MORVEX_PACKAGE_API MemoryMapComparison {
  ByteChange tiles;                                        ///< Tiles of each package.
  ByteChange window_bytes;                                 ///< MemoryMap::window_bytes().
  ByteChange used_bytes;                                   ///< MemoryMap::used_bytes.
  ByteChange free_bytes;                                   ///< MemoryMap::free_bytes.
  ByteChange stored_bytes;                                 ///< MemoryMap::stored_bytes.
  ByteChange zero_filled_bytes;                            ///< MemoryMap::zero_filled_bytes.
  ByteChange overlap_bytes;                                ///< MemoryMap::overlap_bytes.
  std::array<ByteChange, MEMORY_BANDS> occupancy_bands{};  ///< MemoryMap::occupancy_bands.
  std::vector<OwnerChange> owners;                         ///< The largest change first.
  std::vector<TileUseChange> tile_changes;                 ///< The largest change first.
  /// Every field equal.
  bool operator==(const MemoryMapComparison&) const = default;
};

/// Compares two maps: `a` of the earlier build, `b` of the later. Fails
/// with PackageError::Capnp when memory runs out.
MORVEX_PACKAGE_API [[nodiscard]] Result<MemoryMapComparison> compare_memory_maps(const MemoryMap& a,
                                                                                 const MemoryMap& b);

}  // namespace morvex_package

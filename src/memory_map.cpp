// Where each tile's memory goes (memory_map.hpp has the rule).
//
// The work is a sweep over the ends of claims, never a walk over bytes.
// Each tile's claims come in three layers of rank: debug regions, binding
// slices, segments. Within the regions and within the slices, a sweep over
// their starts and ends with a heap of the claims in force gives runs of
// bytes, each with its winner by the rule, the runner-up and how many
// claims are in force; segments never overlap in a valid package and are
// runs already. A last walk over the three lists of runs gives each piece
// of the window its owner, its fill and its overlaps. Slices are gathered
// per tile by counting, so the whole map costs n log n in the claims of
// the fullest tile at most, and linear time where claims do not overlap.

#include <morvex_package/memory_map.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "failure.hpp"
#include "message_text.hpp"
#include "package_shape.hpp"

namespace morvex_package {
namespace {

constexpr std::uint32_t kWindowStart = TILE_MEMORY_BASE;
constexpr std::uint32_t kWindowEnd = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;
constexpr std::uint32_t kNone = NO_MEMORY_OWNER;

// A region or slice on one tile, cut to the window. The lower key wins.
struct Claim {
  std::uint32_t start;
  std::uint32_t end;
  std::uint64_t key;
  std::uint32_t owner;
  std::uint32_t tile;  // the tile's place in the package
};

// Bytes over which one layer's winner, runner-up and claims stay the same.
struct Run {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t owner;
  std::uint32_t other;  // the runner-up's owner, when claims > 1
  std::uint64_t claims;
  bool tie;  // the runner-up is of the winner's rank: an overlap
};

// A segment of one tile: [start, stored) holds its data, [stored, end) zeros.
struct SegmentRun {
  std::uint32_t start;
  std::uint32_t stored;
  std::uint32_t end;
  std::uint32_t owner;
};

// Regions rank by size, the size in the key's upper half; slices all rank
// alike.
bool same_region_rank(std::uint64_t a, std::uint64_t b) { return (a >> 32) == (b >> 32); }
bool same_slice_rank(std::uint64_t, std::uint64_t) { return true; }

struct HeapEntry {
  std::uint64_t key;
  std::uint32_t end;
  std::uint32_t owner;
};

// The smallest key at the front.
bool heap_after(const HeapEntry& a, const HeapEntry& b) { return a.key > b.key; }

void add_run(std::vector<Run>& runs, const Run& run) {
  if (!runs.empty()) {
    Run& last = runs.back();
    if (last.end == run.start && last.owner == run.owner && last.other == run.other &&
        last.claims == run.claims && last.tie == run.tie) {
      last.end = run.end;
      return;
    }
  }
  runs.push_back(run);
}

// Scratch space of the sweeps, kept from tile to tile.
struct SweepScratch {
  std::vector<std::uint32_t> bounds;
  std::vector<std::uint32_t> ends;
  std::vector<HeapEntry> heap;
};

// Runs of one layer of one tile; `claims` sorted by start.
void sweep(std::span<const Claim> claims, bool (*same_rank)(std::uint64_t, std::uint64_t),
           std::vector<Run>& runs, SweepScratch& scratch) {
  runs.clear();
  // Claims that follow one another without overlapping are their own runs.
  bool apart = true;
  for (std::size_t i = 1; i < claims.size() && apart; ++i) apart = claims[i].start >= claims[i - 1].end;
  if (apart) {
    for (const Claim& c : claims)
      add_run(
          runs,
          Run{.start = c.start, .end = c.end, .owner = c.owner, .other = kNone, .claims = 1, .tie = false});
    return;
  }
  auto& bounds = scratch.bounds;
  auto& ends = scratch.ends;
  auto& heap = scratch.heap;
  bounds.clear();
  ends.clear();
  heap.clear();
  for (const Claim& c : claims) {
    bounds.push_back(c.start);
    bounds.push_back(c.end);
    ends.push_back(c.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::sort(ends.begin(), ends.end());
  const auto drop_ended = [&](std::uint32_t at) {
    while (!heap.empty() && heap.front().end <= at) {
      std::pop_heap(heap.begin(), heap.end(), heap_after);
      heap.pop_back();
    }
  };
  std::size_t started = 0;
  std::size_t ended = 0;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const std::uint32_t at = bounds[b];
    for (; started < claims.size() && claims[started].start <= at; ++started) {
      heap.push_back(HeapEntry{claims[started].key, claims[started].end, claims[started].owner});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
    for (; ended < ends.size() && ends[ended] <= at; ++ended) {
    }
    const std::size_t in_force = started - ended;
    if (in_force == 0) continue;
    drop_ended(at);
    Run run{.start = at,
            .end = bounds[b + 1],
            .owner = heap.front().owner,
            .other = kNone,
            .claims = in_force,
            .tie = false};
    if (in_force > 1) {
      std::pop_heap(heap.begin(), heap.end(), heap_after);
      const HeapEntry winner = heap.back();
      heap.pop_back();
      drop_ended(at);
      run.other = heap.front().owner;
      run.tie = same_rank(winner.key, heap.front().key);
      heap.push_back(winner);
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
    add_run(runs, run);
  }
}

void sort_by_start(std::span<Claim> claims) {
  const auto before = [](const Claim& a, const Claim& b) { return a.start < b.start; };
  if (!std::is_sorted(claims.begin(), claims.end(), before)) std::sort(claims.begin(), claims.end(), before);
}

// The owners of a package: regions by name, each binding, segments by
// place and flags.
class OwnerTable {
 public:
  // One owner per name, in the order the names first appear; the place of
  // each region's owner.
  std::vector<std::uint32_t> regions(const std::vector<DebugRegion>& regions) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> owner_of;
    owner_of.reserve(regions.size());
    std::size_t added = 0;
    for (const auto& region : regions) {
      const auto [at, fresh] =
          ids.try_emplace(region.name, static_cast<std::uint32_t>(owners_.size() + added));
      added += fresh;
      owner_of.push_back(at->second);
    }
    owners_.reserve(owners_.size() + added);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (owner_of[i] == owners_.size())
        owners_.push_back(MemoryOwner{.kind = MemoryOwnerKind::Region, .name = regions[i].name});
    }
    return owner_of;
  }
  std::uint32_t binding(MemoryOwnerKind kind, std::string_view name) {
    owners_.push_back(MemoryOwner{.kind = kind, .name = std::string(name)});
    return static_cast<std::uint32_t>(owners_.size() - 1);
  }
  std::uint32_t segment(std::uint32_t index, std::uint32_t flags) {
    const auto [at, added] =
        segments_.try_emplace(std::uint64_t{index} << 32 | flags, static_cast<std::uint32_t>(owners_.size()));
    if (added) {
      owners_.push_back(MemoryOwner{.kind = MemoryOwnerKind::Segment,
                                    .name = detail::concat(index, " (flags 0x", detail::Hex{flags}, ")"),
                                    .segment_index = index,
                                    .segment_flags = flags});
    }
    return at->second;
  }
  std::vector<MemoryOwner>& owners() { return owners_; }

 private:
  std::vector<MemoryOwner> owners_;
  std::unordered_map<std::uint64_t, std::uint32_t> segments_;
};

// Claims grouped by tile, by counting: the claims of tile t are
// claims[first[t]..first[t + 1]).
class TileClaims {
 public:
  std::vector<Claim> claims;

  void group(std::size_t tiles) {
    first_.assign(tiles + 1, 0);
    for (const Claim& c : claims) ++first_[c.tile + 1];
    std::partial_sum(first_.begin(), first_.end(), first_.begin());
    bool grouped = true;
    for (std::size_t i = 1; i < claims.size() && grouped; ++i) grouped = claims[i - 1].tile <= claims[i].tile;
    if (grouped) return;
    std::vector<Claim> placed(claims.size());
    std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
    for (const Claim& c : claims) placed[next[c.tile]++] = c;
    claims = std::move(placed);
  }
  std::span<Claim> of(std::size_t tile) {
    return std::span(claims).subspan(first_[tile], first_[tile + 1] - first_[tile]);
  }
  void release() { std::vector<Claim>().swap(claims); }

 private:
  std::vector<std::size_t> first_;
};

// What a tile's walk adds up, per owner, kept across tiles.
struct OwnerSums {
  std::vector<std::uint64_t> bytes;
  std::vector<std::uint64_t> stored;
  std::vector<std::uint64_t> zero_filled;
  std::vector<std::uint32_t> touched;

  void grow(std::size_t owners) {
    if (owners <= bytes.size()) return;
    bytes.resize(owners);
    stored.resize(owners);
    zero_filled.resize(owners);
  }

  void add(std::uint32_t owner, std::uint64_t length, MemoryFill fill) {
    if (bytes[owner] == 0) touched.push_back(owner);
    bytes[owner] += length;
    if (fill == MemoryFill::Stored) stored[owner] += length;
    if (fill == MemoryFill::ZeroFilled) zero_filled[owner] += length;
  }
  // The tile's owners; the sums start again from zero.
  std::vector<TileOwnerBytes> take() {
    std::vector<TileOwnerBytes> out;
    out.reserve(touched.size());
    for (const auto owner : touched) {
      out.push_back(TileOwnerBytes{.owner = owner,
                                   .bytes = bytes[owner],
                                   .stored_bytes = stored[owner],
                                   .zero_filled_bytes = zero_filled[owner]});
      bytes[owner] = stored[owner] = zero_filled[owner] = 0;
    }
    touched.clear();
    return out;
  }
};

void add_overlap(std::vector<MemoryOverlap>& overlaps, std::array<std::size_t, 3>& last,
                 MemoryOverlap overlap) {
  auto& at = last[static_cast<std::size_t>(overlap.kind)];
  if (at != SIZE_MAX) {
    MemoryOverlap& previous = overlaps[at];
    if (previous.end == overlap.start && previous.owner == overlap.owner && previous.other == overlap.other) {
      previous.end = overlap.end;
      previous.claims = std::max(previous.claims, overlap.claims);
      return;
    }
  }
  at = overlaps.size();
  overlaps.push_back(overlap);
}

// Which of the layer's runs covers `at`, moving `index` on; null if none.
// `next` comes down to where the answer may change.
template <class R>
const R* covering(const std::vector<R>& runs, std::size_t& index, std::uint32_t at, std::uint32_t& next) {
  while (index < runs.size() && runs[index].end <= at) ++index;
  if (index == runs.size()) return nullptr;
  const R& run = runs[index];
  if (run.start > at) {
    next = std::min(next, run.start);
    return nullptr;
  }
  next = std::min(next, run.end);
  return &run;
}

// The last walk over one tile: each piece of the window to its owner.
void walk_tile(const std::vector<Run>& regions, const std::vector<Run>& slices,
               const std::vector<SegmentRun>& segments, bool keep_spans, OwnerSums& sums, TileMemory& tile) {
  std::size_t r = 0, s = 0, g = 0;
  std::array<std::size_t, 3> last_overlap{SIZE_MAX, SIZE_MAX, SIZE_MAX};
  std::uint32_t gap_start = 0;
  bool in_gap = false;
  for (std::uint32_t at = kWindowStart; at < kWindowEnd;) {
    std::uint32_t next = kWindowEnd;
    const Run* region = covering(regions, r, at, next);
    const Run* slice = covering(slices, s, at, next);
    const SegmentRun* segment = covering(segments, g, at, next);
    MemoryFill fill = MemoryFill::None;
    std::uint32_t segment_owner = kNone;
    if (segment) {
      segment_owner = segment->owner;
      if (at < segment->stored) {
        fill = MemoryFill::Stored;
        next = std::min(next, segment->stored);
      } else {
        fill = MemoryFill::ZeroFilled;
      }
    }
    const std::uint32_t owner = region ? region->owner : slice ? slice->owner : segment_owner;
    const std::uint64_t length = next - at;
    if (owner == kNone) {
      tile.free_bytes += length;
      if (!in_gap) gap_start = at;
      in_gap = true;
      if (next - gap_start > tile.largest_gap_bytes) {
        tile.largest_gap_bytes = next - gap_start;
        tile.largest_gap_address = gap_start;
      }
    } else {
      in_gap = false;
      sums.add(owner, length, fill);
    }
    if (region && region->claims > 1 && region->tie) {
      add_overlap(tile.overlaps, last_overlap,
                  {MemoryOverlapKind::Regions, at, next, region->owner, region->other, region->claims});
    }
    if (slice && slice->claims > 1) {
      add_overlap(tile.overlaps, last_overlap,
                  {MemoryOverlapKind::Slices, at, next, slice->owner, slice->other, slice->claims});
    }
    if (slice && fill == MemoryFill::Stored) {
      add_overlap(
          tile.overlaps, last_overlap,
          {MemoryOverlapKind::SliceOverStoredData, at, next, slice->owner, segment_owner, slice->claims});
    }
    if (keep_spans) {
      if (!tile.spans.empty() && tile.spans.back().owner == owner && tile.spans.back().fill == fill) {
        tile.spans.back().end = next;
      } else {
        tile.spans.push_back(MemorySpan{.start = at, .end = next, .owner = owner, .fill = fill});
      }
    }
    at = next;
  }
  tile.used_bytes = TILE_MEMORY_SIZE - tile.free_bytes;
}

// The package as the map reads it, from records or in place.
struct MapSource {
  std::vector<std::string_view> binding_names[3];  // inputs, outputs, weights
  const std::vector<DebugRegion>* regions = nullptr;
  // Calls visit(binding, slice) for each slice of one list.
  std::function<void(std::size_t list, const std::function<void(std::uint32_t, const RegionSlice&)>&)> slices;
};

constexpr MemoryOwnerKind kListKinds[3] = {MemoryOwnerKind::Input, MemoryOwnerKind::Output,
                                           MemoryOwnerKind::Weight};

bool owner_before(const MemoryOwner& a, const MemoryOwner& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.name < b.name;
}

// Tile numbers to their places in the package: a table where the numbers
// are about as many as the tiles, as they mostly are, else a hash map.
class TilePlaces {
 public:
  template <class Tiles>
  explicit TilePlaces(const Tiles& tiles) {
    std::uint32_t highest = 0;
    for (const auto& tile : tiles) highest = std::max(highest, tile.physical_tile);
    if (highest < 2 * tiles.size() + 1024) {
      dense_.assign(std::size_t{highest} + 1, kNone);
      for (std::size_t t = 0; t < tiles.size(); ++t)
        dense_[tiles[t].physical_tile] = static_cast<std::uint32_t>(t);
      return;
    }
    sparse_.reserve(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t)
      sparse_.emplace(tiles[t].physical_tile, static_cast<std::uint32_t>(t));
  }
  // The place, or kNone.
  std::uint32_t find(std::uint32_t physical_tile) const {
    if (!dense_.empty() || sparse_.empty())
      return physical_tile < dense_.size() ? dense_[physical_tile] : kNone;
    const auto found = sparse_.find(physical_tile);
    return found == sparse_.end() ? kNone : found->second;
  }

 private:
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_;
};

// A tile's segments as runs in address order, their owners registered.
template <class Tile>
void segment_runs(const Tile& tile, OwnerTable& table, std::vector<SegmentRun>& runs) {
  runs.clear();
  std::uint32_t index = 0;
  for (const auto& segment : tile.segments) {
    const std::uint32_t owner = table.segment(index++, segment.flags);
    if (segment.memory_size == 0) continue;
    const auto held =
        static_cast<std::uint32_t>(std::min<std::size_t>(segment.data.size(), segment.memory_size));
    runs.push_back(SegmentRun{.start = segment.address,
                              .stored = segment.address + held,
                              .end = segment.address + segment.memory_size,
                              .owner = owner});
  }
  const auto before = [](const SegmentRun& a, const SegmentRun& b) { return a.start < b.start; };
  if (!std::is_sorted(runs.begin(), runs.end(), before)) std::sort(runs.begin(), runs.end(), before);
}

// The package is valid: every slice lies in the window of one of its
// tiles, every region tied to a tile names one of them, segments do not
// overlap, and no end wraps.
template <class Tiles>
Result<MemoryMap> build_map(const Tiles& tiles, const MapSource& source, const MemoryMapOptions& options) {
  const TilePlaces places(tiles);
  std::size_t spans_of = SIZE_MAX;
  if (options.spans_of_tile) {
    spans_of = places.find(*options.spans_of_tile);
    if (spans_of == kNone) return detail::invalid("unknown tile ", *options.spans_of_tile);
  }

  MemoryMap map;
  OwnerTable table;
  TileClaims slices;
  TileClaims regions;
  std::uint64_t order = 0;
  for (std::size_t list = 0; list < 3; ++list) {
    std::vector<std::uint32_t> ids;
    ids.reserve(source.binding_names[list].size());
    for (const auto name : source.binding_names[list]) ids.push_back(table.binding(kListKinds[list], name));
    source.slices(list, [&](std::uint32_t binding, const RegionSlice& slice) {
      const std::uint64_t key = order++;
      const std::uint32_t tile = places.find(slice.tile);
      if (slice.size == 0 || tile == kNone) return;
      slices.claims.push_back(Claim{.start = slice.tile_address,
                                    .end = static_cast<std::uint32_t>(slice.tile_address + slice.size),
                                    .key = key,
                                    .owner = ids[binding],
                                    .tile = tile});
    });
  }
  // Segments' owners before the regions', whose table is then sized once.
  for (const auto& tile : tiles) {
    std::uint32_t index = 0;
    for (const auto& segment : tile.segments) table.segment(index++, segment.flags);
  }
  const auto& debug_regions = *source.regions;
  const std::vector<std::uint32_t> region_owners = table.regions(debug_regions);
  for (std::size_t i = 0; i < debug_regions.size(); ++i) {
    const DebugRegion& region = debug_regions[i];
    const std::uint32_t owner = region_owners[i];
    const std::uint64_t end = std::uint64_t{region.address} + region.size;
    const std::uint64_t start_in = std::max<std::uint64_t>(region.address, kWindowStart);
    const std::uint64_t end_in = std::min<std::uint64_t>(end, kWindowEnd);
    const std::uint32_t tile =
        region.physical_tile == UNTIED_DEBUG_TILE ? kNone : places.find(region.physical_tile);
    const std::uint64_t inside = tile != kNone && end_in > start_in ? end_in - start_in : 0;
    if (inside < region.size) {
      map.regions_apart.push_back(RegionApart{.region = static_cast<std::uint32_t>(i),
                                              .physical_tile = region.physical_tile,
                                              .address = region.address,
                                              .size = region.size,
                                              .name = region.name,
                                              .bytes_apart = region.size - inside});
    }
    if (inside == 0) continue;
    regions.claims.push_back(Claim{.start = static_cast<std::uint32_t>(start_in),
                                   .end = static_cast<std::uint32_t>(end_in),
                                   .key = std::uint64_t{region.size} << 32 | i,
                                   .owner = owner,
                                   .tile = tile});
  }
  slices.group(tiles.size());
  regions.group(tiles.size());

  OwnerSums sums;
  SweepScratch scratch;
  std::vector<Run> region_runs;
  std::vector<Run> slice_runs;
  std::vector<SegmentRun> segments;
  map.tiles.resize(tiles.size());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    TileMemory& tile = map.tiles[t];
    tile.physical_tile = tiles[t].physical_tile;
    segment_runs(tiles[t], table, segments);
    sums.grow(table.owners().size());
    const auto tile_regions = regions.of(t);
    const auto tile_slices = slices.of(t);
    sort_by_start(tile_regions);
    sort_by_start(tile_slices);
    sweep(tile_regions, same_region_rank, region_runs, scratch);
    sweep(tile_slices, same_slice_rank, slice_runs, scratch);
    walk_tile(region_runs, slice_runs, segments, options.all_spans || t == spans_of, sums, tile);
    tile.owners = sums.take();
    for (const auto& entry : tile.owners) {
      MemoryOwner& owner = table.owners()[entry.owner];
      owner.bytes += entry.bytes;
      owner.stored_bytes += entry.stored_bytes;
      owner.zero_filled_bytes += entry.zero_filled_bytes;
      ++owner.tiles;
    }
  }
  slices.release();
  regions.release();
  sums = OwnerSums();
  scratch = SweepScratch();
  std::vector<Run>().swap(region_runs);
  std::vector<Run>().swap(slice_runs);
  auto& owners = table.owners();

  // The owners in their final order, and every reference to them with it.
  std::vector<std::uint32_t> by_size(owners.size());
  std::iota(by_size.begin(), by_size.end(), 0u);
  std::sort(by_size.begin(), by_size.end(),
            [&](std::uint32_t a, std::uint32_t b) { return owner_before(owners[a], owners[b]); });
  std::vector<std::uint32_t> renamed(owners.size());
  for (std::uint32_t i = 0; i < by_size.size(); ++i) renamed[by_size[i]] = i;
  // Each owner to its place, cycle by cycle, without a second table.
  for (std::uint32_t i = 0; i < owners.size(); ++i) {
    while (renamed[i] != i) {
      std::swap(owners[i], owners[renamed[i]]);
      std::swap(renamed[i], renamed[renamed[i]]);
    }
  }
  for (std::uint32_t i = 0; i < by_size.size(); ++i) renamed[by_size[i]] = i;
  std::vector<std::uint32_t>().swap(by_size);
  map.owners = std::move(owners);
  const auto rename = [&](std::uint32_t& owner) {
    if (owner != kNone) owner = renamed[owner];
  };
  for (auto& tile : map.tiles) {
    for (auto& entry : tile.owners) rename(entry.owner);
    std::sort(tile.owners.begin(), tile.owners.end(), [](const TileOwnerBytes& a, const TileOwnerBytes& b) {
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.owner < b.owner;
    });
    for (auto& overlap : tile.overlaps) {
      rename(overlap.owner);
      rename(overlap.other);
      map.overlap_bytes += overlap.end - overlap.start;
    }
    for (auto& span : tile.spans) rename(span.owner);
    map.used_bytes += tile.used_bytes;
    map.free_bytes += tile.free_bytes;
    ++map.occupancy_bands[occupancy_band(tile.used_bytes)];
  }
  for (const auto& owner : map.owners) {
    map.stored_bytes += owner.stored_bytes;
    map.zero_filled_bytes += owner.zero_filled_bytes;
  }
  return map;
}

template <class Bindings>
std::vector<std::string_view> names_of(const Bindings& bindings) {
  std::vector<std::string_view> names;
  names.reserve(bindings.size());
  for (const auto& binding : bindings) names.emplace_back(binding.name);
  return names;
}

}  // namespace

std::string_view memory_owner_kind_name(MemoryOwnerKind kind) noexcept {
  switch (kind) {
    case MemoryOwnerKind::Region: return "region";
    case MemoryOwnerKind::Input: return "input";
    case MemoryOwnerKind::Output: return "output";
    case MemoryOwnerKind::Weight: return "weight";
    case MemoryOwnerKind::Segment: return "segment";
  }
  return "?";
}

std::string_view memory_fill_name(MemoryFill fill) noexcept {
  switch (fill) {
    case MemoryFill::None: return "-";
    case MemoryFill::Stored: return "stored";
    case MemoryFill::ZeroFilled: return "zero-filled";
  }
  return "?";
}

std::string_view memory_overlap_kind_name(MemoryOverlapKind kind) noexcept {
  switch (kind) {
    case MemoryOverlapKind::Regions: return "regions";
    case MemoryOverlapKind::Slices: return "slices";
    case MemoryOverlapKind::SliceOverStoredData: return "slice over stored data";
  }
  return "?";
}

std::string MemoryOwner::label() const { return detail::concat(memory_owner_kind_name(kind), " ", name); }
std::string OwnerChange::label() const { return detail::concat(memory_owner_kind_name(kind), " ", name); }

std::vector<std::size_t> MemoryMap::fullest_tiles(std::size_t count) const {
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto fuller = [&](std::size_t a, std::size_t b) {
    const TileMemory& x = tiles[a];
    const TileMemory& y = tiles[b];
    return x.used_bytes != y.used_bytes ? x.used_bytes > y.used_bytes : x.physical_tile < y.physical_tile;
  };
  count = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), fuller);
  order.resize(count);
  return order;
}

std::vector<std::size_t> MemoryMap::tiles_above(std::uint64_t used) const {
  std::vector<std::size_t> above;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (tiles[t].used_bytes > used) above.push_back(t);
  }
  std::sort(above.begin(), above.end(), [&](std::size_t a, std::size_t b) {
    const TileMemory& x = tiles[a];
    const TileMemory& y = tiles[b];
    return x.used_bytes != y.used_bytes ? x.used_bytes > y.used_bytes : x.physical_tile < y.physical_tile;
  });
  return above;
}

const TileMemory* MemoryMap::find_tile(std::uint32_t physical_tile) const {
  const auto found = std::find_if(tiles.begin(), tiles.end(), [&](const TileMemory& tile) {
    return tile.physical_tile == physical_tile;
  });
  return found == tiles.end() ? nullptr : &*found;
}

std::uint64_t window_share_bytes(std::uint64_t per_million_percent) noexcept {
  constexpr std::uint64_t kWhole = 100'000'000;  // 100 %, in millionths of a per cent
  if (per_million_percent >= kWhole) return TILE_MEMORY_SIZE;
  return per_million_percent * TILE_MEMORY_SIZE / kWhole;  // below 2^47: no overflow
}

Result<MemoryMap> memory_map(const Application& app, const MemoryMapOptions& options) {
  if (auto valid = app.validate(); !valid) return tl::unexpected(std::move(valid.error()));
  return detail::guarded([&]() -> Result<MemoryMap> {
    const std::vector<Binding>* lists[3] = {&app.inputs, &app.outputs, &app.weights};
    MapSource source{.binding_names = {names_of(app.inputs), names_of(app.outputs), names_of(app.weights)},
                     .regions = &app.debug_regions,
                     .slices = [&](std::size_t list, const auto& visit) {
                       const auto& bindings = *lists[list];
                       for (std::size_t b = 0; b < bindings.size(); ++b) {
                         for (const auto& slice : bindings[b].slices)
                           visit(static_cast<std::uint32_t>(b), slice);
                       }
                     }};
    return build_map(app.tiles, source, options);
  });
}

Result<MemoryMap> memory_map(const PackageView& view, const MemoryMapOptions& options) {
  return detail::guarded([&]() -> Result<MemoryMap> {
    const detail::ReceivedShape& shape = detail::ViewAccess::shape(view);
    constexpr detail::BindingList kLists[3] = {detail::BindingList::Inputs, detail::BindingList::Outputs,
                                               detail::BindingList::Weights};
    MapSource source{.binding_names = {names_of(view.input_outlines()), names_of(view.output_outlines()),
                                       names_of(view.weight_outlines())},
                     .regions = &view.debug_regions(),
                     .slices = [&](std::size_t list, const auto& visit) {
                       detail::for_each_binding_slice(
                           *shape.message, kLists[list],
                           [&](std::uint32_t binding, const RegionSlice& slice) { visit(binding, slice); });
                     }};
    return build_map(view.tiles(), source, options);
  });
}

namespace {

ByteChange change(std::uint64_t a, std::uint64_t b) { return ByteChange{.a = a, .b = b}; }

}  // namespace

Result<MemoryMapComparison> compare_memory_maps(const MemoryMap& a, const MemoryMap& b) {
  return detail::guarded([&]() -> Result<MemoryMapComparison> {
    MemoryMapComparison diff{.tiles = change(a.tiles.size(), b.tiles.size()),
                             .window_bytes = change(a.window_bytes(), b.window_bytes()),
                             .used_bytes = change(a.used_bytes, b.used_bytes),
                             .free_bytes = change(a.free_bytes, b.free_bytes),
                             .stored_bytes = change(a.stored_bytes, b.stored_bytes),
                             .zero_filled_bytes = change(a.zero_filled_bytes, b.zero_filled_bytes),
                             .overlap_bytes = change(a.overlap_bytes, b.overlap_bytes)};
    for (std::size_t k = 0; k < MEMORY_BANDS; ++k)
      diff.occupancy_bands[k] = change(a.occupancy_bands[k], b.occupancy_bands[k]);

    // Owners by kind and name, merged.
    const auto by_key = [](const MemoryMap& map) {
      std::vector<const MemoryOwner*> sorted;
      sorted.reserve(map.owners.size());
      for (const auto& owner : map.owners) sorted.push_back(&owner);
      std::sort(sorted.begin(), sorted.end(), [](const MemoryOwner* x, const MemoryOwner* y) {
        return x->kind != y->kind ? x->kind < y->kind : x->name < y->name;
      });
      return sorted;
    };
    const auto in_a = by_key(a);
    const auto in_b = by_key(b);
    std::size_t i = 0, j = 0;
    while (i < in_a.size() || j < in_b.size()) {
      const MemoryOwner* x = i < in_a.size() ? in_a[i] : nullptr;
      const MemoryOwner* y = j < in_b.size() ? in_b[j] : nullptr;
      const bool x_first = x && (!y || (x->kind != y->kind ? x->kind < y->kind : x->name < y->name));
      const bool y_first = y && (!x || (x->kind != y->kind ? y->kind < x->kind : y->name < x->name));
      const MemoryOwner* known = x_first || !y ? x : y;
      OwnerChange entry{.kind = known->kind, .name = known->name};
      if (x_first) {
        entry.presence = ProfilePresence::FirstOnly;
        entry.bytes = change(x->bytes, 0);
        entry.tiles = change(x->tiles, 0);
        ++i;
      } else if (y_first) {
        entry.presence = ProfilePresence::SecondOnly;
        entry.bytes = change(0, y->bytes);
        entry.tiles = change(0, y->tiles);
        ++j;
      } else {
        entry.bytes = change(x->bytes, y->bytes);
        entry.tiles = change(x->tiles, y->tiles);
        ++i;
        ++j;
      }
      diff.owners.push_back(std::move(entry));
    }
    std::sort(diff.owners.begin(), diff.owners.end(), [](const OwnerChange& x, const OwnerChange& y) {
      if (x.bytes.magnitude() != y.bytes.magnitude()) return x.bytes.magnitude() > y.bytes.magnitude();
      return x.kind != y.kind ? x.kind < y.kind : x.name < y.name;
    });

    // Tiles by number, merged; a package lists each tile once.
    const auto by_number = [](const MemoryMap& map) {
      std::vector<const TileMemory*> sorted;
      sorted.reserve(map.tiles.size());
      for (const auto& tile : map.tiles) sorted.push_back(&tile);
      std::sort(sorted.begin(), sorted.end(),
                [](const TileMemory* x, const TileMemory* y) { return x->physical_tile < y->physical_tile; });
      return sorted;
    };
    const auto tiles_a = by_number(a);
    const auto tiles_b = by_number(b);
    i = j = 0;
    while (i < tiles_a.size() || j < tiles_b.size()) {
      const TileMemory* x = i < tiles_a.size() ? tiles_a[i] : nullptr;
      const TileMemory* y = j < tiles_b.size() ? tiles_b[j] : nullptr;
      if (x && (!y || x->physical_tile < y->physical_tile)) {
        diff.tile_changes.push_back({.physical_tile = x->physical_tile,
                                     .presence = ProfilePresence::FirstOnly,
                                     .used = change(x->used_bytes, 0)});
        ++i;
      } else if (y && (!x || y->physical_tile < x->physical_tile)) {
        diff.tile_changes.push_back({.physical_tile = y->physical_tile,
                                     .presence = ProfilePresence::SecondOnly,
                                     .used = change(0, y->used_bytes)});
        ++j;
      } else {
        diff.tile_changes.push_back({.physical_tile = x->physical_tile,
                                     .presence = ProfilePresence::Both,
                                     .used = change(x->used_bytes, y->used_bytes)});
        ++i;
        ++j;
      }
    }
    std::sort(diff.tile_changes.begin(), diff.tile_changes.end(),
              [](const TileUseChange& x, const TileUseChange& y) {
                if (x.used.magnitude() != y.used.magnitude()) return x.used.magnitude() > y.used.magnitude();
                return x.physical_tile < y.physical_tile;
              });
    return diff;
  });
}

}  // namespace morvex_package

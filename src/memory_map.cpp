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
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "application.capnp.h"
#include "failure.hpp"
#include "message_text.hpp"
#include "package_shape.hpp"
#include "prefault.hpp"
#include "wire/plain_words.hpp"
#include "wire/schema_layout.hpp"
#include "wire/words.hpp"

namespace morvex_package {
namespace {

constexpr std::uint32_t kWindowStart = TILE_MEMORY_BASE;
constexpr std::uint32_t kWindowEnd = TILE_MEMORY_END;
constexpr std::uint32_t kNone = NO_MEMORY_OWNER;
// The slices' claims are placed in batches of tiles (TileClaims): at least
// this many claims a batch, and at most this many batches.
constexpr std::size_t kSliceBatchClaims = 32768;
constexpr std::size_t kMaxSliceBatches = 4;

// A slice on one tile. It ranks by its place among the tile's slices,
// which come in the order of the bindings.
struct SliceClaim {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t owner;
};

// A region on one tile, cut to the window. It ranks by its size, then by
// `index`, its place in the package's list.
struct RegionClaim {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t owner;
  std::uint32_t index;
};

// A claim with its rank, the lower winning, for the sweep over overlaps.
struct RankedClaim {
  std::uint64_t key;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t owner;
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
  std::vector<RankedClaim> ranked;
  std::vector<std::uint32_t> bounds;
  std::vector<std::uint32_t> ends;
  std::vector<HeapEntry> heap;
};

// Whether claims follow one another in address order without overlapping:
// the common case, where they are the layer's runs as they are.
template <class Claim>
bool apart(std::span<const Claim> claims) {
  for (std::size_t i = 1; i < claims.size(); ++i) {
    if (claims[i].start < claims[i - 1].end) return false;
  }
  return true;
}

// Runs of one layer of one tile whose claims are not apart. `key_of(i,
// claim)` ranks the i-th claim.
template <class Claim, class KeyOf>
void sweep(std::span<const Claim> claims, KeyOf key_of, bool (*same_rank)(std::uint64_t, std::uint64_t),
           std::vector<Run>& runs, SweepScratch& scratch) {
  runs.clear();
  auto& ranked = scratch.ranked;
  auto& bounds = scratch.bounds;
  auto& ends = scratch.ends;
  auto& heap = scratch.heap;
  ranked.clear();
  bounds.clear();
  ends.clear();
  heap.clear();
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const Claim& c = claims[i];
    ranked.push_back(RankedClaim{.key = key_of(i, c), .start = c.start, .end = c.end, .owner = c.owner});
    bounds.push_back(c.start);
    bounds.push_back(c.end);
    ends.push_back(c.end);
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const RankedClaim& a, const RankedClaim& b) { return a.start < b.start; });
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
    for (; started < ranked.size() && ranked[started].start <= at; ++started) {
      heap.push_back(HeapEntry{ranked[started].key, ranked[started].end, ranked[started].owner});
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

// Claims grouped by tile, by counting: each claim's tile is counted in a
// first pass, and the claim put in its tile's place in a second, in the
// order they come. Memory the process has not touched yet costs far more
// to write the first time than again (a fault per page, and in a virtual
// machine often the host's too), so the claims are placed a batch of
// consecutive tiles at a time into one buffer reused by every batch: the
// second pass runs once per batch, and the batches are few (a bounded
// number beyond a floor) so that the passes stay cheap.
template <class Claim>
class TileClaims {
 public:
  explicit TileClaims(std::size_t tiles) : first_(tiles + 1, 0), next_(tiles, 0) {}

  void count(std::uint32_t tile) { ++first_[tile + 1]; }

  // Ends the counting: every tile's claims in one batch (regions, few), or
  // in batches of about `batch_claims` or a `1 / max_batches` share of
  // them, whichever is more (a tile with more has a batch of its own).
  void make_room(std::size_t batch_claims = SIZE_MAX, std::size_t max_batches = 1) {
    std::partial_sum(first_.begin(), first_.end(), first_.begin());
    const std::size_t total = first_.back();
    const std::size_t limit = std::max(batch_claims, total / max_batches + 1);
    batch_ends_.clear();
    std::size_t largest = 0;
    std::size_t begin = 0;
    for (std::size_t t = 1; t < first_.size(); ++t) {
      const bool last = t + 1 == first_.size();
      if (last || first_[t + 1] - first_[begin] > limit) {
        batch_ends_.push_back(t);
        largest = std::max(largest, first_[t] - first_[begin]);
        begin = t;
      }
    }
    claims_ = std::make_unique_for_overwrite<Claim[]>(largest);
    detail::prefault_for_writing(reinterpret_cast<std::uint8_t*>(claims_.get()), largest * sizeof(Claim));
  }
  // The batches' ends, in tile order: each batch holds the tiles from the
  // end of the one before up to its own.
  std::span<const std::size_t> batch_ends() const { return batch_ends_; }
  // Starts placing the claims of tiles [begin, end).
  void start_batch(std::size_t begin, std::size_t end) {
    begin_ = begin;
    end_ = end;
    for (std::size_t t = begin; t < end; ++t) next_[t] = first_[t] - first_[begin];
  }
  void place(std::uint32_t tile, const Claim& claim) {
    if (tile >= begin_ && tile < end_) claims_[next_[tile]++] = claim;
  }
  // A tile of the current batch.
  std::span<const Claim> of(std::size_t tile) const {
    return std::span(claims_.get() + (first_[tile] - first_[begin_]), first_[tile + 1] - first_[tile]);
  }
  void release() {
    claims_.reset();
    std::vector<std::size_t>().swap(next_);
  }

 private:
  std::vector<std::size_t> first_;
  std::vector<std::size_t> next_;
  std::vector<std::size_t> batch_ends_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<Claim[]> claims_;
};

// What a tile's walk adds up, per owner, kept across tiles.
struct OwnerSums {
  std::vector<std::uint64_t> bytes;
  std::vector<std::uint64_t> stored;
  std::vector<std::uint64_t> zero_filled;
  std::vector<std::uint32_t> touched;

  explicit OwnerSums(std::size_t owners) : bytes(owners), stored(owners), zero_filled(owners) {}

  void add(std::uint32_t owner, std::uint64_t length, MemoryFill fill) {
    if (bytes[owner] == 0) touched.push_back(owner);
    bytes[owner] += length;
    if (fill == MemoryFill::Stored) stored[owner] += length;
    if (fill == MemoryFill::ZeroFilled) zero_filled[owner] += length;
  }
  // Ends a tile: adds its sums to the owners', gives the tile its largest
  // owner and, when `keep`, its owners; the sums start again from zero.
  void take(std::vector<MemoryOwner>& owners, bool keep, TileMemory& tile) {
    if (keep) tile.owners.reserve(touched.size());
    for (const auto owner : touched) {
      MemoryOwner& total = owners[owner];
      total.bytes += bytes[owner];
      total.stored_bytes += stored[owner];
      total.zero_filled_bytes += zero_filled[owner];
      ++total.tiles;
      if (bytes[owner] > tile.largest_owner_bytes) {
        tile.largest_owner = owner;
        tile.largest_owner_bytes = bytes[owner];
      }
      if (keep) {
        // A tile's figures are within its window: 32 bits hold them.
        tile.owners.push_back(
            TileOwnerBytes{.owner = owner,
                           .bytes = static_cast<std::uint32_t>(bytes[owner]),
                           .stored_bytes = static_cast<std::uint32_t>(stored[owner]),
                           .zero_filled_bytes = static_cast<std::uint32_t>(zero_filled[owner])});
      }
      bytes[owner] = stored[owner] = zero_filled[owner] = 0;
    }
    touched.clear();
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
const R* covering(std::span<const R> runs, std::size_t& index, std::uint32_t at, std::uint32_t& next) {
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

// A claim that overlaps no other of its layer is a run of its own.
std::uint64_t claims_of(const Run& run) { return run.claims; }
std::uint32_t other_of(const Run& run) { return run.other; }
bool tie_of(const Run& run) { return run.tie; }
template <class Claim>
std::uint64_t claims_of(const Claim&) {
  return 1;
}
template <class Claim>
std::uint32_t other_of(const Claim&) {
  return kNone;
}
template <class Claim>
bool tie_of(const Claim&) {
  return false;
}

// The last walk over one tile: each piece of the window to its owner. The
// layers of regions and slices are runs (Run), or their claims where none
// overlap.
template <class RegionLayer, class SliceLayer>
void walk_tile(std::span<const RegionLayer> regions, std::span<const SliceLayer> slices,
               std::span<const SegmentRun> segments, bool keep_spans, OwnerSums& sums, TileMemory& tile) {
  std::size_t r = 0, s = 0, g = 0;
  std::array<std::size_t, 3> last_overlap{SIZE_MAX, SIZE_MAX, SIZE_MAX};
  std::uint32_t gap_start = 0;
  bool in_gap = false;
  for (std::uint32_t at = kWindowStart; at < kWindowEnd;) {
    std::uint32_t next = kWindowEnd;
    const RegionLayer* region = covering(regions, r, at, next);
    const SliceLayer* slice = covering(slices, s, at, next);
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
    if (region && claims_of(*region) > 1 && tie_of(*region)) {
      add_overlap(
          tile.overlaps, last_overlap,
          {MemoryOverlapKind::Regions, at, next, region->owner, other_of(*region), claims_of(*region)});
    }
    if (slice && claims_of(*slice) > 1) {
      add_overlap(tile.overlaps, last_overlap,
                  {MemoryOverlapKind::Slices, at, next, slice->owner, other_of(*slice), claims_of(*slice)});
    }
    if (slice && fill == MemoryFill::Stored) {
      add_overlap(
          tile.overlaps, last_overlap,
          {MemoryOverlapKind::SliceOverStoredData, at, next, slice->owner, segment_owner, claims_of(*slice)});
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

// The package as the map reads it: its records, or a view whose binding
// slices are read from the stored words, one at a time. Each calls
// visit(binding, tile, address, size) for the slices of one list (inputs,
// outputs, weights) in stored order.
struct RecordsSource {
  const Application& app;

  std::span<const TileImage> tiles() const { return app.tiles; }
  const std::vector<DebugRegion>& regions() const { return app.debug_regions; }
  const std::vector<Binding>& bindings(std::size_t list) const {
    return list == 0 ? app.inputs : list == 1 ? app.outputs : app.weights;
  }
  std::vector<std::string_view> names(std::size_t list) const {
    std::vector<std::string_view> names;
    for (const auto& binding : bindings(list)) names.emplace_back(binding.name);
    return names;
  }

  template <class Start, class Visit>
  void for_each_slice(std::size_t list, Start&& start, Visit&& visit) const {
    const auto& all = bindings(list);
    for (std::size_t b = 0; b < all.size(); ++b) {
      const auto& slices = all[b].slices;
      const auto binding = static_cast<std::uint32_t>(b);
      for (std::size_t i = start(binding); i < slices.size(); ++i) {
        const RegionSlice& slice = slices[i];
        if (!visit(binding, i, slice.tile, slice.tile_address, slice.size)) break;
      }
    }
  }
};

struct ViewSource {
  const PackageView& view;
  const detail::ReceivedMessage& message;

  std::span<const TileView> tiles() const { return view.tiles(); }
  const std::vector<DebugRegion>& regions() const { return view.debug_regions(); }
  std::vector<std::string_view> names(std::size_t list) const {
    const auto outlines = list == 0   ? view.input_outlines()
                          : list == 1 ? view.output_outlines()
                                      : view.weight_outlines();
    std::vector<std::string_view> names;
    for (const auto& binding : outlines) names.emplace_back(binding.name);
    return names;
  }

  // A binding's slices are read straight from the words where they have
  // the plain layout (see plain_words.hpp), else through the accessors: the
  // view has read the message through them once, so both give the same.
  template <class Start, class Visit>
  void for_each_slice(std::size_t list, Start&& start, Visit&& visit) const {
    static const std::uint64_t slices_slot = detail::field_slot<wire::Binding>("slices");
    static const std::uint64_t tile_at = 4 * detail::field_slot<wire::RegionSlice>("tile");
    static const std::uint64_t address_at = 4 * detail::field_slot<wire::RegionSlice>("tileAddress");
    static const std::uint64_t size_at = 8 * detail::field_slot<wire::RegionSlice>("size");
    const auto reader = message.fresh_reader();
    const auto root = reader->getRoot<wire::Application>();
    const auto bindings = list == 0 ? root.getInputs() : list == 1 ? root.getOutputs() : root.getWeights();
    detail::PlainWords words(message.segments(), message.traversal_bound());
    std::uint32_t b = 0;
    for (const auto binding : bindings) {
      if (const auto* pointer = detail::plain_pointer(binding, slices_slot)) {
        detail::PlainWords::Structs slices;
        try {
          slices = words.structs(pointer, detail::layout_of<wire::RegionSlice>());
        } catch (const detail::NotPlain&) {
          pointer = nullptr;
        } catch (const detail::OutOfBudget&) {
          pointer = nullptr;
        }
        for (std::size_t i = start(b); pointer != nullptr && i < slices.count; ++i) {
          const std::uint8_t* at = slices.first + i * slices.stride;
          if (!visit(b, i, detail::load_le32(at + tile_at), detail::load_le32(at + address_at),
                     detail::load_le64(at + size_at)))
            break;
        }
        if (pointer != nullptr) {
          ++b;
          continue;
        }
      }
      const auto slices = binding.getSlices();
      for (std::size_t i = start(b); i < slices.size(); ++i) {
        const auto slice = slices[static_cast<unsigned>(i)];
        if (!visit(b, i, slice.getTile(), slice.getTileAddress(), slice.getSize())) break;
      }
      ++b;
    }
  }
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

// A tile's segments as runs in address order; `owners` holds the owner of
// each of its segments.
template <class Tile>
void segment_runs(const Tile& tile, const std::uint32_t* owners, std::vector<SegmentRun>& runs) {
  runs.clear();
  for (const auto& segment : tile.segments) {
    const std::uint32_t owner = *owners++;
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
template <class Source>
Result<MemoryMap> build_map(const Source& source, const MemoryMapOptions& options) {
  const auto tiles = source.tiles();
  const TilePlaces places(tiles);
  std::size_t spans_of = SIZE_MAX;
  if (options.spans_of_tile) {
    spans_of = places.find(*options.spans_of_tile);
    if (spans_of == kNone) return detail::invalid("unknown tile ", *options.spans_of_tile);
  }

  MemoryMap map;
  OwnerTable table;
  TileClaims<SliceClaim> slices(tiles.size());
  TileClaims<RegionClaim> regions(tiles.size());
  // A binding whose slices come in the order of their tiles' places, as a
  // compiler mostly writes them, is resumed by each batch where the one
  // before stopped: over all batches its slices are read once more, not
  // once a batch.
  struct BindingCursor {
    std::size_t next = 0;  // the first slice the next batch reads
    std::uint32_t last_place = 0;
    bool in_order = true;
  };
  std::vector<std::uint32_t> binding_ids[3];
  std::vector<BindingCursor> cursors[3];
  const auto from_start = [](std::uint32_t) { return std::size_t{0}; };
  for (std::size_t list = 0; list < 3; ++list) {
    for (const auto name : source.names(list))
      binding_ids[list].push_back(table.binding(kListKinds[list], name));
    auto& listed = cursors[list];
    listed.resize(binding_ids[list].size());
    source.for_each_slice(
        list, from_start,
        [&](std::uint32_t binding, std::size_t, std::uint32_t tile, std::uint32_t, std::uint64_t size) {
          const std::uint32_t place = places.find(tile);
          if (size == 0 || place == kNone) return true;
          slices.count(place);
          BindingCursor& cursor = listed[binding];
          cursor.in_order = cursor.in_order && place >= cursor.last_place;
          cursor.last_place = place;
          return true;
        });
  }
  slices.make_room(kSliceBatchClaims, kMaxSliceBatches);
  const auto place_slices = [&](std::size_t begin, std::size_t end) {
    slices.start_batch(begin, end);
    for (std::size_t list = 0; list < 3; ++list) {
      const auto& ids = binding_ids[list];
      auto& listed = cursors[list];
      source.for_each_slice(
          list, [&](std::uint32_t binding) { return listed[binding].in_order ? listed[binding].next : 0; },
          [&](std::uint32_t binding, std::size_t index, std::uint32_t tile, std::uint32_t address,
              std::uint64_t size) {
            const std::uint32_t place = places.find(tile);
            if (size == 0 || place == kNone) return true;
            BindingCursor& cursor = listed[binding];
            if (cursor.in_order) {
              if (place >= end) return false;  // the next batch's first
              cursor.next = index + 1;
            }
            slices.place(place, SliceClaim{.start = address,
                                           .end = static_cast<std::uint32_t>(address + size),
                                           .owner = ids[binding]});
            return true;
          });
    }
  };
  // Segments' owners before the regions', whose table is then sized once.
  std::vector<std::uint32_t> segment_owners;
  for (const auto& tile : tiles) {
    std::uint32_t index = 0;
    for (const auto& segment : tile.segments) segment_owners.push_back(table.segment(index++, segment.flags));
  }
  const auto& debug_regions = source.regions();
  const std::vector<std::uint32_t> region_owners = table.regions(debug_regions);
  // Where each region lies in the window of its tile: none for a region
  // tied to no tile.
  const auto inside = [&](const DebugRegion& region,
                          std::uint32_t& tile) -> std::pair<std::uint64_t, std::uint64_t> {
    tile = region.physical_tile == UNTIED_DEBUG_TILE ? kNone : places.find(region.physical_tile);
    const std::uint64_t start = std::max<std::uint64_t>(region.address, kWindowStart);
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{region.address} + region.size, kWindowEnd);
    if (tile == kNone || end <= start) return {0, 0};
    return {start, end};
  };
  for (const auto& region : debug_regions) {
    std::uint32_t tile = kNone;
    if (const auto [start, end] = inside(region, tile); end > start) regions.count(tile);
  }
  regions.make_room();
  regions.start_batch(0, tiles.size());
  for (std::size_t i = 0; i < debug_regions.size(); ++i) {
    const DebugRegion& region = debug_regions[i];
    std::uint32_t tile = kNone;
    const auto [start, end] = inside(region, tile);
    if (end - start < region.size) {
      map.regions_apart.push_back(RegionApart{.region = static_cast<std::uint32_t>(i),
                                              .physical_tile = region.physical_tile,
                                              .address = region.address,
                                              .size = region.size,
                                              .name = region.name,
                                              .bytes_apart = region.size - (end - start)});
    }
    if (end == start) continue;
    regions.place(tile, RegionClaim{.start = static_cast<std::uint32_t>(start),
                                    .end = static_cast<std::uint32_t>(end),
                                    .owner = region_owners[i],
                                    .index = static_cast<std::uint32_t>(i)});
  }
  const auto region_rank = [&](std::size_t, const RegionClaim& c) {
    return std::uint64_t{debug_regions[c.index].size} << 32 | c.index;
  };
  const auto slice_rank = [](std::size_t i, const SliceClaim&) { return std::uint64_t{i}; };
  OwnerSums sums(table.owners().size());
  SweepScratch scratch;
  std::size_t first_segment = 0;
  std::vector<Run> region_runs;
  std::vector<Run> slice_runs;
  std::vector<SegmentRun> segments;
  // The tiles' records are fresh memory too: mapped in one call.
  map.tiles.reserve(tiles.size());
  detail::prefault_for_writing(reinterpret_cast<std::uint8_t*>(map.tiles.data()),
                               tiles.size() * sizeof(TileMemory));
  map.tiles.resize(tiles.size());
  const auto batches = slices.batch_ends();
  for (std::size_t t = 0, batch = 0; t < tiles.size(); ++t) {
    if (t == 0 || t == batches[batch - 1]) place_slices(t, batches[batch++]);
    TileMemory& tile = map.tiles[t];
    tile.physical_tile = tiles[t].physical_tile;
    segment_runs(tiles[t], segment_owners.data() + first_segment, segments);
    first_segment += tiles[t].segments.size();
    const bool keep_spans = options.all_spans || t == spans_of;
    const auto tile_regions = regions.of(t);
    const auto tile_slices = slices.of(t);
    const auto walk = [&](auto region_layer, auto slice_layer) {
      walk_tile(region_layer, slice_layer, std::span<const SegmentRun>(segments), keep_spans, sums, tile);
    };
    const bool regions_apart = apart(tile_regions);
    const bool slices_apart = apart(tile_slices);
    if (!regions_apart) sweep(tile_regions, region_rank, same_region_rank, region_runs, scratch);
    if (!slices_apart) sweep(tile_slices, slice_rank, same_slice_rank, slice_runs, scratch);
    const std::span<const Run> region_runs_of(region_runs);
    const std::span<const Run> slice_runs_of(slice_runs);
    if (regions_apart && slices_apart) {
      walk(tile_regions, tile_slices);
    } else if (regions_apart) {
      walk(tile_regions, slice_runs_of);
    } else if (slices_apart) {
      walk(region_runs_of, tile_slices);
    } else {
      walk(region_runs_of, slice_runs_of);
    }
    sums.take(table.owners(), options.tile_owners, tile);
  }
  slices.release();
  regions.release();
  sums = OwnerSums(0);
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
    rename(tile.largest_owner);
    for (auto& entry : tile.owners) rename(entry.owner);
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
  return detail::guarded([&]() -> Result<MemoryMap> { return build_map(RecordsSource{app}, options); });
}

Result<MemoryMap> memory_map(const PackageView& view, const MemoryMapOptions& options) {
  return detail::guarded([&]() -> Result<MemoryMap> {
    return build_map(ViewSource{view, *detail::ViewAccess::shape(view).message}, options);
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

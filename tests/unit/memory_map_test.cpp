// The memory map against a count of every byte made straight from the
// records, on the demo, on random packages and (by hand, --no-skip) at
// device scale; then the rule case by case, the view against the records,
// refusals and the comparison of two builds.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "demo_package.hpp"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "random_package.hpp"
#include "workloads.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;

// The tests' window is half-open, from kBase up to but not including kEnd, and the counter's
// arrays are indexed by address less kBase.
constexpr std::uint32_t kBase = TILE_MEMORY_BASE;
constexpr std::uint32_t kEnd = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

// Lower case with no prefix or padding, because the labels built from it must match the map's own,
// as in "flags 0x6". The buffer holds the 16 digits a 64-bit value can need.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// One tile counted byte by byte: who owns each byte by the rule, with
// what the package loads there, and the bytes of each kind of overlap.
struct TileCount {
  // Holds no zero entries. as_count keeps to the same rule, since the two maps are compared whole.
  std::map<std::pair<std::string, MemoryFill>, std::uint64_t> owned;  // (label, fill) -> bytes
  std::uint64_t free = 0;
  std::uint64_t largest_gap = 0;
  std::uint32_t largest_gap_address = 0;
  // Counts a byte once per kind, however many claims it has. Index 0 is for tied regions, 1 for
  // slices on slices and 2 for slices over stored data, and must follow the order of the enum.
  std::array<std::uint64_t, 3> overlap{};  // by MemoryOverlapKind
  // When asked for: each byte's owner (a code of Labels, -1 free) and fill.
  std::vector<std::int32_t> owner_of;
  std::vector<MemoryFill> fill_of;
};

// Owners' labels as small codes, so that bytes compare as numbers.
class Labels {
 public:
  // A new label gets the next free number and is appended, so labels_[code] gives it back. Owners
  // with the same label share a code, which is how regions of one name become one owner.
  std::int32_t code(const std::string& label) {
    const auto [at, added] = codes_.try_emplace(label, static_cast<std::int32_t>(labels_.size()));
    if (added) labels_.push_back(label);
    return at->second;
  }
  const std::string& label(std::int32_t code) const { return labels_[static_cast<std::size_t>(code)]; }

 private:
  std::map<std::string, std::int32_t> codes_;
  std::vector<std::string> labels_;
};

// The whole rule, painted one byte at a time from the records.
class ByteCounter {
 public:
  // Lists inputs, then outputs, then weights; this order decides which of two slices owns a shared
  // byte. Pointers into the application are kept, so it must outlive the counter, as must the
  // labels.
  ByteCounter(const Application& app, Labels& labels) : app_(app), labels_(labels) {
    for (const auto& [list, kind] : {std::pair{&app.inputs, "input"}, std::pair{&app.outputs, "output"},
                                     std::pair{&app.weights, "weight"}}) {
      for (const auto& binding : *list)
        bindings_.push_back({&binding, labels.code(std::string(kind) + " " + binding.name)});
    }
    for (const auto& region : app.debug_regions)
      region_codes_.push_back(labels.code("region " + region.name));
  }

  // Paints the regions, slices and segments of tile t into arrays with one entry per byte, then
  // walks the window once to settle owner, fill, gaps and overlaps. The arrays are members so that
  // their memory serves again for the next tile, and are reset here so that nothing of the last
  // one remains.
  TileCount count(std::size_t t, bool per_byte) {
    const TileImage& tile = app_.tiles[t];
    region_key_.assign(TILE_MEMORY_SIZE, UINT64_MAX);
    region_tie_.assign(TILE_MEMORY_SIZE, 0);
    slice_order_.assign(TILE_MEMORY_SIZE, UINT64_MAX);
    slice_binding_.assign(TILE_MEMORY_SIZE, 0);
    slice_count_.assign(TILE_MEMORY_SIZE, 0);
    segment_.assign(TILE_MEMORY_SIZE, -1);
    stored_.assign(TILE_MEMORY_SIZE, 0);
    const auto& regions = app_.debug_regions;
    // Clips the region to the window and calls paint with offsets from kBase. The end is worked
    // out in 64 bits: a region near the top of the address space would wrap in 32 and seem to end
    // before it starts. A region wholly outside gives from >= to and paints nothing.
    const auto region_bytes = [&](const DebugRegion& region, auto paint) {
      // A region numbered as no tile is tied to none, even where a tile has that number.
      if (region.physical_tile != tile.physical_tile || region.physical_tile == UNTIED_DEBUG_TILE) return;
      const std::uint64_t from = std::max<std::uint64_t>(region.address, kBase);
      const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{region.address} + region.size, kEnd);
      for (std::uint64_t a = from; a < to; ++a) paint(a - kBase);
    };
    for (std::size_t i = 0; i < regions.size(); ++i) {
      // Size in the high half and place in the list in the low half, so the minimum is the
      // smallest region and, among equals, the first listed. Size 0x100 at place 1 gives
      // 0x10000000001, which is below 0x100000000000 for size 0x1000 at place 0.
      const std::uint64_t key = std::uint64_t{regions[i].size} << 32 | i;
      region_bytes(regions[i], [&](std::uint64_t b) { region_key_[b] = std::min(region_key_[b], key); });
    }
    // Ties need a second pass, once the winners are final. Two equal regions under a smaller one
    // are no tie, as neither owns the byte, but a single pass could have marked them before it met
    // the smaller one.
    for (std::size_t i = 0; i < regions.size(); ++i) {
      region_bytes(regions[i], [&](std::uint64_t b) {
        const std::uint64_t best = region_key_[b];
        if ((best & 0xFFFFFFFF) != i && best >> 32 == regions[i].size) region_tie_[b] = 1;
      });
    }
    std::uint64_t order = 0;
    for (std::size_t k = 0; k < bindings_.size(); ++k) {
      for (const auto& slice : bindings_[k].binding->slices) {
        // Advances for slices of other tiles too, so the number is the slice's place in the whole
        // package's order. The lowest one to reach a byte owns it.
        const std::uint64_t this_order = order++;
        if (slice.tile != tile.physical_tile) continue;
        // Slices are not clipped as regions are: the offset goes straight into the arrays. They
        // must lie inside the window, as must the segments below.
        for (std::uint64_t a = slice.tile_address; a < slice.tile_address + slice.size; ++a) {
          const std::uint64_t b = a - kBase;
          if (this_order < slice_order_[b]) {
            slice_order_[b] = this_order;
            slice_binding_[b] = static_cast<std::uint32_t>(k);
          }
          ++slice_count_[b];
        }
      }
    }
    // Segment labels carry the place in the tile's list, so the codes are gathered anew for each
    // tile. Equal place and flags in two tiles give one label and so one owner across the package.
    std::vector<std::int32_t> segment_codes;
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
      const Segment& segment = tile.segments[s];
      segment_codes.push_back(
          labels_.code("segment " + std::to_string(s) + " (flags 0x" + hex(segment.flags) + ")"));
      for (std::uint64_t off = 0; off < segment.memory_size; ++off) {
        const std::uint64_t b = segment.address + off - kBase;
        segment_[b] = static_cast<std::int32_t>(s);
        // Bytes past the segment's data are zero-filled. With memory_size 0x100 and three bytes of
        // data, offsets 0 to 2 are stored and the other 253 are not.
        stored_[b] = off < segment.data.size();
      }
    }

    TileCount out;
    // Keyed by code during the walk, as comparing numbers is far cheaper than comparing strings;
    // the labels are put back at the end.
    std::map<std::pair<std::int32_t, MemoryFill>, std::uint64_t> owned;
    std::uint64_t gap = 0;
    if (per_byte) {
      out.owner_of.resize(TILE_MEMORY_SIZE);
      out.fill_of.resize(TILE_MEMORY_SIZE);
    }
    std::pair<std::int32_t, MemoryFill> last{-1, MemoryFill::None};
    std::uint64_t run = 0;
    for (std::uint64_t b = 0; b < TILE_MEMORY_SIZE; ++b) {
      // Regions come before slices and slices before segments. A byte that none of them claims
      // stays at -1 and is free.
      std::int32_t owner = -1;
      if (region_key_[b] != UINT64_MAX) {
        owner = region_codes_[region_key_[b] & 0xFFFFFFFF];
      } else if (slice_count_[b] != 0) {
        owner = bindings_[slice_binding_[b]].code;
      } else if (segment_[b] >= 0) {
        owner = segment_codes[static_cast<std::size_t>(segment_[b])];
      }
      // Fill depends on the segment alone, whoever owns the byte: a slice over a segment's data
      // owns bytes that are still stored.
      const MemoryFill fill = segment_[b] < 0 ? MemoryFill::None
                              : stored_[b]    ? MemoryFill::Stored
                                              : MemoryFill::ZeroFilled;
      if (owner < 0) {
        ++out.free;
        // The strict comparison keeps the lowest of several gaps of the same length.
        if (++gap > out.largest_gap) {
          out.largest_gap = gap;
          // The gap ends at b and is gap bytes long, so it starts at b + 1 - gap. Three free bytes
          // ending at offset 12 start at 10.
          out.largest_gap_address = static_cast<std::uint32_t>(kBase + b + 1 - gap);
        }
      } else {
        gap = 0;
      }
      // Bytes counted in runs of one owner and fill, to keep the map small.
      if (std::pair{owner, fill} != last) {
        if (run != 0 && last.first >= 0) owned[last] += run;
        last = {owner, fill};
        run = 0;
      }
      ++run;
      // Overlaps are counted from the claims, not from the owner, so two slices on a byte count
      // even where a region owns it.
      out.overlap[0] += region_tie_[b];
      out.overlap[1] += slice_count_[b] > 1;
      out.overlap[2] += slice_count_[b] > 0 && fill == MemoryFill::Stored;
      if (per_byte) {
        out.owner_of[b] = owner;
        out.fill_of[b] = fill;
      }
    }
    // The last run has no change after it to add it, so it is added here; without this the bytes
    // up to the window's end would be lost.
    if (run != 0 && last.first >= 0) owned[last] += run;
    for (const auto& [key, bytes] : owned) out.owned[{labels_.label(key.first), key.second}] += bytes;
    return out;
  }

 private:
  struct CodedBinding {
    const Binding* binding;
    std::int32_t code;
  };
  const Application& app_;
  Labels& labels_;
  std::vector<CodedBinding> bindings_;
  std::vector<std::int32_t> region_codes_;
  // Best key so far for each byte, with UINT64_MAX where no region covers it; the low 32 bits lead
  // back to the region.
  std::vector<std::uint64_t> region_key_;
  std::vector<std::uint8_t> region_tie_;
  // Lowest slice order seen at each byte, kept beside slice_binding_, which tells whose slice it
  // is. Where slice_count_ is zero the binding means nothing.
  std::vector<std::uint64_t> slice_order_;
  std::vector<std::uint32_t> slice_binding_;
  std::vector<std::uint32_t> slice_count_;
  // Place of the segment over each byte, or -1. stored_ has a meaning only where this is not -1.
  std::vector<std::int32_t> segment_;
  std::vector<std::uint8_t> stored_;
};

// The map's figures for one tile, in the count's terms.
TileCount as_count(const MemoryMap& map, const TileMemory& tile, bool per_byte, Labels& labels) {
  // Turns the map's entries into the shape the counter produces, so that the fields can be
  // compared one by one. The labels must be the counter's own, or the codes in owner_of would not
  // match.
  TileCount out;
  out.free = tile.free_bytes;
  out.largest_gap = tile.largest_gap_bytes;
  // On a full tile the count leaves the address at 0, so the map's address is put to 0 there as
  // well.
  out.largest_gap_address = tile.largest_gap_bytes == 0 ? 0 : tile.largest_gap_address;
  for (const auto& entry : tile.owners) {
    const std::string label = map.owners[entry.owner].label();
    // What is neither stored nor zero-filled has no segment under it: bytes a region or slice owns
    // in otherwise empty memory.
    const std::uint64_t none = entry.bytes - entry.stored_bytes - entry.zero_filled_bytes;
    // Zero figures are skipped, because an entry with 0 bytes would make the maps differ from a
    // count that has no such entry.
    if (entry.stored_bytes) out.owned[{label, MemoryFill::Stored}] += entry.stored_bytes;
    if (entry.zero_filled_bytes) out.owned[{label, MemoryFill::ZeroFilled}] += entry.zero_filled_bytes;
    if (none) out.owned[{label, MemoryFill::None}] += none;
  }
  for (const auto& overlap : tile.overlaps)
    out.overlap[static_cast<std::size_t>(overlap.kind)] += overlap.end - overlap.start;
  // Spreads the spans out byte by byte in their order. A gap, a crossing or a wrong order among
  // them then shows as a shifted or shorter list. The map must have been made with its spans.
  if (per_byte) {
    for (const auto& span : tile.spans) {
      const std::int32_t owner =
          span.owner == NO_MEMORY_OWNER ? -1 : labels.code(map.owners[span.owner].label());
      out.owner_of.insert(out.owner_of.end(), span.end - span.start, owner);
      out.fill_of.insert(out.fill_of.end(), span.end - span.start, span.fill);
    }
  }
  return out;
}

// Every tile of the map agrees with the count; the sums add up.
void check_against_count(const Application& app, const MemoryMap& map, bool per_byte) {
  // The tiles are matched by position, so a difference in number has to stop the test before the
  // loop indexes both lists.
  REQUIRE(map.tiles.size() == app.tiles.size());
  // One set of labels serves both the counter and as_count, so a code means the same owner on both
  // sides.
  Labels labels;
  ByteCounter counter(app, labels);
  std::uint64_t used = 0;
  std::uint64_t stored_bytes = 0;
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    const TileMemory& tile = map.tiles[t];
    INFO("tile " << tile.physical_tile);
    CHECK(tile.physical_tile == app.tiles[t].physical_tile);
    const TileCount expected = counter.count(t, per_byte);
    const TileCount got = as_count(map, tile, per_byte, labels);
    CHECK(got.owned == expected.owned);
    CHECK(got.free == expected.free);
    CHECK(got.largest_gap == expected.largest_gap);
    CHECK(got.largest_gap_address == expected.largest_gap_address);
    CHECK(got.overlap == expected.overlap);
    if (per_byte) {
      CHECK(got.owner_of == expected.owner_of);
      CHECK(got.fill_of == expected.fill_of);
    }
    std::uint64_t owned = 0;
    const TileOwnerBytes* largest = nullptr;
    for (const auto& entry : tile.owners) {
      owned += entry.bytes;
      // The strict comparison keeps the first of equal owners, so on a tie the map must name the
      // one it lists first.
      if (!largest || entry.bytes > largest->bytes) largest = &entry;
    }
    // Owners do not share bytes, so theirs and the free ones fill the window exactly, even where
    // claims overlap.
    CHECK(owned + tile.free_bytes == TILE_MEMORY_SIZE);
    CHECK(tile.largest_owner == (largest ? largest->owner : NO_MEMORY_OWNER));
    CHECK(tile.largest_owner_bytes == (largest ? largest->bytes : 0));
    CHECK(tile.used_bytes == owned);
    used += tile.used_bytes;
    // Summed from the data itself and not from the owners, so stored bytes count whether a
    // segment, slice or region owns them.
    for (const auto& segment : app.tiles[t].segments) stored_bytes += segment.data.size();
  }
  CHECK(map.used_bytes == used);
  CHECK(map.used_bytes + map.free_bytes == map.window_bytes());
  CHECK(map.stored_bytes == stored_bytes);
  std::uint64_t owners_total = 0;
  // Adds up the same bytes by owner across the package; the total must equal the sum over tiles.
  for (const auto& owner : map.owners) owners_total += owner.bytes;
  CHECK(owners_total == map.used_bytes);
}

// A random package with debug regions and slices drawn into its tiles'
// windows, nested, crossing and on the same bytes, where the generator's
// regions mostly fall outside.
Application crowded_random_package(std::uint64_t seed) {
  demo::SeededRandom random(seed);
  Application app = demo::random_package(random, 6);
  const auto any_tile = [&] { return app.tiles[random.uniform(0, app.tiles.size() - 1)].physical_tile; };
  // The start is drawn after the size, up to kEnd - size, so the range is never empty and ends at
  // kEnd at the latest.
  const auto window_range = [&](std::uint64_t max_size) {
    const std::uint64_t size = random.uniform(1, max_size);
    const std::uint64_t start = random.uniform(kBase, kEnd - size);
    return std::pair{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size)};
  };
  const auto region_count = random.uniform(1, 12);
  for (std::uint64_t i = 0; i < region_count; ++i) {
    // Mixes ranges of up to 64 bytes with ranges of up to 128 KiB, so that small ones fall inside
    // or across large ones. Names come from six choices, which makes several regions share an
    // owner.
    const auto [start, size] = window_range(random.coin() ? 64 : 0x20000);
    app.debug_regions.push_back({.physical_tile = any_tile(),
                                 .address = start,
                                 .size = size,
                                 .name = "r" + std::to_string(random.uniform(0, 5))});
    // A copy has the same size and place, which gives a tie wherever no smaller region covers the
    // bytes.
    if (random.coin()) app.debug_regions.push_back(app.debug_regions.back());  // the same bytes again
  }
  Binding crowded{.name = "crowded", .dtype = "u8", .shape = {}, .slices = {}};
  const auto slice_count = random.uniform(1, 12);
  for (std::uint64_t i = 0; i < slice_count; ++i) {
    // These slices all belong to one binding, so their crossings test overlaps within a binding as
    // well as those with the slices the package already had.
    const auto [start, size] = window_range(random.coin() ? 64 : 0x8000);
    crowded.slices.push_back({.tile = any_tile(), .tile_address = start, .file_offset = 0, .size = size});
  }
  app.weights.push_back(std::move(crowded));
  // The ranges are meant to keep the package valid. Checking here puts a failure down to the
  // generator and not to the map.
  ok(app.validate());
  return app;
}

TEST_CASE("every tile's map agrees with a count of its bytes made from the records") {
  SUBCASE("the demo, both runs") {
    for (const auto variant : {demo::DemoVariant::First, demo::DemoVariant::Tuned}) {
      const Application app = demo::demo_run(5, variant).package;
      // The spans of all tiles are needed for the last argument, which compares owner and fill
      // byte by byte.
      check_against_count(app, ok(memory_map(app, {.all_spans = true})), true);
    }
  }
  SUBCASE("slices enough to be placed in several batches of tiles, in no order and in order") {
    Application app = demo::demo_run(16).package;
    demo::SeededRandom random(7);
    Binding many{.name = "many", .dtype = "u8", .shape = {}, .slices = {}};
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      const auto& tile = app.tiles[random.uniform(0, app.tiles.size() - 1)];
      // Stopping at kEnd - 64 leaves room for the 16 bytes of the slice, so none runs past the
      // window.
      const auto start = static_cast<std::uint32_t>(random.uniform(kBase, kEnd - 64));
      many.slices.push_back(
          {.tile = tile.physical_tile, .tile_address = start, .file_offset = 0, .size = 16});
    }
    app.weights.push_back(std::move(many));
    // And one in the order of its tiles, read on from where each batch stopped.
    Binding ordered{.name = "ordered", .dtype = "u8", .shape = {}, .slices = {}};
    for (const auto& tile : app.tiles) {
      for (std::uint32_t i = 0; i < 4'000; ++i) {
        const auto start = static_cast<std::uint32_t>(random.uniform(kBase, kEnd - 64));
        // Four slices in each tile, at i = 0, 1000, 2000 and 3000, are empty. They claim no byte,
        // but must not upset the placing of those around them.
        const std::uint64_t size = i % 1'000 == 0 ? 0 : 8;
        ordered.slices.push_back(
            {.tile = tile.physical_tile, .tile_address = start, .file_offset = 0, .size = size});
      }
    }
    app.inputs.push_back(std::move(ordered));
    ok(app.validate());
    const MemoryMap map = ok(memory_map(app));
    // Totals alone are compared, as the map was made without spans.
    check_against_count(app, map, false);
    const auto bytes = stored(app);
    // The view of the stored bytes must give an equal map, so reading slices in place is held to
    // the same batches.
    CHECK(ok(memory_map(ok(PackageView::open(bytes)))) == map);
  }
  SUBCASE("random packages") {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      INFO("seed " << seed);
      const Application app = crowded_random_package(seed);
      check_against_count(app, ok(memory_map(app, {.all_spans = true})), true);
    }
  }
}

// Run by hand: morvex_package_tests -tc='*device scale*' --no-skip
TEST_CASE("at device scale the map agrees with a count of every byte" * doctest::skip()) {
  for (const std::uint32_t scale : {1u, 4u}) {
    INFO("W1 x" << scale);
    const Application app = bench::device_scale_package(scale);
    const auto bytes = stored(app);
    const MemoryMap map = ok(memory_map(ok(PackageView::open(bytes))));
    // The map under test comes from the view; it must equal the one from the records before it is
    // held against the count.
    CHECK(map == ok(memory_map(app)));
    check_against_count(app, map, false);
  }
  for (const std::uint32_t tiles : {1472u, 5888u}) {
    INFO("demo of " << tiles << " tiles");
    const Application app = demo::demo_run(tiles, demo::DemoVariant::First).package;
    check_against_count(app, ok(memory_map(app)), false);
  }
}

TEST_CASE("a view gives the map of the records, slices read in place") {
  std::vector<Application> packages = {demo::demo_run(4).package,
                                       demo::demo_run(4, demo::DemoVariant::Tuned).package,
                                       tests::populated_sample()};
  for (std::uint64_t seed = 100; seed < 110; ++seed) packages.push_back(crowded_random_package(seed));
  for (const auto& app : packages) {
    const auto bytes = stored(app);
    const PackageView view = ok(PackageView::open(bytes));
    CHECK(ok(memory_map(view)) == ok(memory_map(app)));
    // Asks for the spans of the last tile alone, so an option that names one tile is compared
    // across both sources as well.
    const MemoryMapOptions one{.spans_of_tile = app.tiles.back().physical_tile};
    CHECK(ok(memory_map(view, one)) == ok(memory_map(app, one)));
    // Without each tile's owners, the same figures.
    MemoryMap full = ok(memory_map(view));
    // Clears the owner lists in the full map, so that the equality below covers the other figures,
    // such as the largest owner and the overlaps.
    for (auto& tile : full.tiles) tile.owners.clear();
    CHECK(ok(memory_map(view, {.tile_owners = false})) == full);
  }
}

// A tile 0 whose window holds what each case adds.
Application one_tile() {
  // Tile 0 is the tile that tensor() puts its slices on, and the first in the list, where
  // overlaps_of looks.
  Application app;
  app.tiles = {TileImage{.physical_tile = 0, .segments = {}}};
  return app;
}

// Makes one slice on tile 0 for each (address, size) pair, in the order given, which matters where
// slices share bytes.
Binding tensor(std::string name, std::vector<std::pair<std::uint32_t, std::uint64_t>> places) {
  Binding binding{.name = std::move(name), .dtype = "u8", .shape = {}, .slices = {}};
  for (const auto& [address, size] : places)
    binding.slices.push_back({.tile = 0, .tile_address = address, .file_offset = 0, .size = size});
  return binding;
}

// (label, bytes) of a tile's owners, the most first.
std::vector<std::pair<std::string, std::uint64_t>> owners_of(const MemoryMap& map, std::size_t tile = 0) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& entry : map.tiles[tile].owners)
    out.emplace_back(map.owners[entry.owner].label(), entry.bytes);
  return out;
}

// An overlap with its owners as labels and not as indexes, so that a case can be written without
// knowing how the map numbers them.
struct OverlapSeen {
  MemoryOverlapKind kind;
  std::uint32_t start;
  std::uint32_t end;
  std::string owner;
  std::string other;
  // The most claims on one byte of the stretch, not a sum over it.
  std::uint64_t claims;
  bool operator==(const OverlapSeen&) const = default;
};

std::vector<OverlapSeen> overlaps_of(const MemoryMap& map) {
  std::vector<OverlapSeen> out;
  for (const auto& o : map.tiles[0].overlaps) {
    out.push_back(
        {o.kind, o.start, o.end, map.owners[o.owner].label(), map.owners[o.other].label(), o.claims});
  }
  return out;
}

struct RuleCase {
  const char* name;
  // A plain function pointer, which the captureless lambdas below convert to. Each package is
  // built when its case runs.
  Application (*package)();
  std::vector<std::pair<std::string, std::uint64_t>> owners;
  std::vector<OverlapSeen> overlaps;
};

const RuleCase kRuleCases[] = {
    {"the smallest region covering a byte owns it; a nested region is no overlap",
     [] {
       // The regions differ in size, so the shared 0x100 bytes are no tie: the inner one takes
       // them and the outer keeps 0x1000 - 0x100 = 0xF00.
       Application app = one_tile();
       app.debug_regions = {{.physical_tile = 0, .address = kBase, .size = 0x1000, .name = "outer"},
                            {.physical_tile = 0, .address = kBase + 0x100, .size = 0x100, .name = "inner"}};
       return app;
     },
     {{"region outer", 0xF00}, {"region inner", 0x100}},
     {}},
    {"two regions of the same size on the same bytes: the first listed owns them, an overlap",
     [] {
       // The regions share 0x80 bytes, from kBase + 0x80 to kBase + 0x100. The first listed keeps
       // its full 0x100 and the second is left with 0x80.
       Application app = one_tile();
       app.debug_regions = {{.physical_tile = 0, .address = kBase, .size = 0x100, .name = "a"},
                            {.physical_tile = 0, .address = kBase + 0x80, .size = 0x100, .name = "b"}};
       return app;
     },
     {{"region a", 0x100}, {"region b", 0x80}},
     {{MemoryOverlapKind::Regions, kBase + 0x80, kBase + 0x100, "region a", "region b", 2}}},
    {"regions of one name are one owner",
     [] {
       // Two separate places under one name add up: 0x10 + 0x20 = 0x30.
       Application app = one_tile();
       app.debug_regions = {{.physical_tile = 0, .address = kBase, .size = 0x10, .name = "stack"},
                            {.physical_tile = 0, .address = kBase + 0x100, .size = 0x20, .name = "stack"}};
       return app;
     },
     {{"region stack", 0x30}},
     {}},
    {"a region over a slice and a segment owns their bytes",
     [] {
       // The region takes all 0x200 bytes, with or without a segment beneath. The slice starts at
       // 0x40, past the two stored bytes, so it lies on zero fill and makes no overlap.
       Application app = one_tile();
       app.tiles[0].segments = {{.address = kBase, .memory_size = 0x100, .data = {1, 2}, .flags = 3}};
       app.inputs = {tensor("x", {{kBase + 0x40, 0x40}})};
       app.debug_regions = {{.physical_tile = 0, .address = kBase, .size = 0x200, .name = "all"}};
       return app;
     },
     {{"region all", 0x200}},
     {}},
    {"two slices on the same bytes: the first in the bindings' order owns them, an overlap",
     [] {
       // Inputs are ordered before weights, whatever the order of assignment here. The input keeps
       // its 0x100 bytes and the weight loses the 0x80 they share.
       Application app = one_tile();
       app.weights = {tensor("w", {{kBase, 0x100}})};
       app.inputs = {tensor("x", {{kBase + 0x80, 0x100}})};
       return app;
     },
     {{"weight w", 0x80}, {"input x", 0x100}},
     {{MemoryOverlapKind::Slices, kBase + 0x80, kBase + 0x100, "input x", "weight w", 2}}},
    {"a binding's own slices on the same bytes overlap too",
     [] {
       // The slices cover offsets 0 to 0x10, 8 to 0x18 and 4 to 0xC, together 0x18 bytes. From 4
       // to 0x10 at least two meet, and from 8 to 0xC all three, so one stretch is reported with 3
       // claims.
       Application app = one_tile();
       app.outputs = {tensor("y", {{kBase, 0x10}, {kBase + 8, 0x10}, {kBase + 4, 0x8}})};
       return app;
     },
     {{"output y", 0x18}},
     {{MemoryOverlapKind::Slices, kBase + 4, kBase + 0x10, "output y", "output y", 3}}},
    {"a slice over a segment's data owns it, an overlap; over its zero fill, no overlap",
     [] {
       // The data ends at 0x40 and the slice runs from 0x20 to 0x60, so just 0x20 to 0x40 is an
       // overlap. The segment keeps 0x100 - 0x40 = 0xC0 bytes.
       Application app = one_tile();
       app.tiles[0].segments = {
           {.address = kBase, .memory_size = 0x100, .data = std::vector<std::uint8_t>(0x40), .flags = 6}};
       app.inputs = {tensor("x", {{kBase + 0x20, 0x40}})};
       return app;
     },
     {{"segment 0 (flags 0x6)", 0xC0}, {"input x", 0x40}},
     {{MemoryOverlapKind::SliceOverStoredData, kBase + 0x20, kBase + 0x40, "input x", "segment 0 (flags 0x6)",
       1}}},
    {"segments by place and flags, an empty one owning nothing; gaps free",
     [] {
       // The number in the label is the place in the list, not the rank by address. The empty
       // segment still takes place 1, so the one after it is segment 2.
       Application app = one_tile();
       app.tiles[0].segments = {{.address = kBase + 0x1000, .memory_size = 0x10, .data = {}, .flags = 1},
                                {.address = kBase + 0x2000, .memory_size = 0, .data = {}, .flags = 1},
                                {.address = kBase, .memory_size = 0x20, .data = {9}, .flags = 1}};
       return app;
     },
     {{"segment 2 (flags 0x1)", 0x20}, {"segment 0 (flags 0x1)", 0x10}},
     {}},
    {"regions tied to no tile or outside the window own nothing there",
     [] {
       // The straddling region has half of its 0x20 bytes in the window, and the one at the end
       // has 8 of its 0x10. The other two have none there.
       Application app = one_tile();
       app.debug_regions = {
           {.physical_tile = UNTIED_DEBUG_TILE, .address = kBase, .size = 0x100, .name = "untied"},
           {.physical_tile = 0, .address = kBase - 0x10, .size = 0x20, .name = "straddling"},
           {.physical_tile = 0, .address = kEnd - 0x8, .size = 0x10, .name = "at the end"},
           {.physical_tile = 0, .address = 0, .size = 0x10, .name = "below"}};
       return app;
     },
     {{"region straddling", 0x10}, {"region at the end", 0x8}},
     {}},
};

TEST_CASE("the rule of attribution, case by case") {
  for (const auto& rule : kRuleCases) {
    INFO(rule.name);
    // The application is a temporary, gone once this line is done, so the map must hold its own
    // names for the labels read below.
    const MemoryMap map = ok(memory_map(rule.package()));
    CHECK(owners_of(map) == rule.owners);
    CHECK(overlaps_of(map) == rule.overlaps);
    std::uint64_t owned = 0;
    for (const auto& [label, bytes] : rule.owners) owned += bytes;
    CHECK(map.tiles[0].used_bytes == owned);
    CHECK(map.tiles[0].free_bytes == TILE_MEMORY_SIZE - owned);
  }
}

TEST_CASE("regions that own no tile's bytes are listed apart") {
  Application app = one_tile();
  // Three have bytes outside a tile's window: the untied one all 0x100, the straddling one its
  // first 0x10, and the last whatever the window does not cover. The one inside has none and must
  // not be listed.
  app.debug_regions = {
      {.physical_tile = UNTIED_DEBUG_TILE, .address = kBase, .size = 0x100, .name = "untied"},
      {.physical_tile = 0, .address = kBase - 0x10, .size = 0x20, .name = "straddling"},
      {.physical_tile = 0, .address = kBase, .size = 0x20, .name = "inside"},
      {.physical_tile = 0, .address = 0, .size = 0xFFFFFFFF, .name = "everything"}};
  const MemoryMap map = ok(memory_map(app));
  std::vector<std::pair<std::string, std::uint64_t>> apart;
  for (const auto& region : map.regions_apart) apart.emplace_back(region.name, region.bytes_apart);
  CHECK(apart ==
        std::vector<std::pair<std::string, std::uint64_t>>{
            {"untied", 0x100}, {"straddling", 0x10}, {"everything", 0xFFFFFFFFull - TILE_MEMORY_SIZE}});
  // The number is the region's place in the package, not in this list: the region at place 2 was
  // left out, so the third entry is region 3.
  CHECK(map.regions_apart[2].region == 3);
  // The whole window is named: the region of all addresses owns what the
  // smaller ones leave.
  CHECK(map.tiles[0].free_bytes == 0);
  CHECK(map.tiles[0].largest_gap_bytes == 0);
}

TEST_CASE("the free bytes, the largest gap and the tiles' order by occupancy") {
  Application app;
  // The tiles are numbered 10, 9, 8 and 7, so that a mix-up of position and physical number shows
  // in the checks below.
  for (std::uint32_t t = 0; t < 4; ++t) app.tiles.push_back({.physical_tile = 10 - t, .segments = {}});
  app.tiles[0].segments = {
      {.address = kBase, .memory_size = TILE_MEMORY_SIZE, .data = {}, .flags = 0}};  // full
  // Uses 0x110 bytes and leaves three gaps: 0x100 bytes before the first segment, 0xE00 between
  // the two, and the largest from 0x1010 to the window's end.
  app.tiles[1].segments = {{.address = kBase + 0x100, .memory_size = 0x100, .data = {}, .flags = 0},
                           {.address = kBase + 0x1000, .memory_size = 0x10, .data = {}, .flags = 0}};
  app.tiles[2].segments = {{.address = kBase, .memory_size = TILE_MEMORY_SIZE / 2, .data = {}, .flags = 0}};
  const MemoryMap map = ok(memory_map(app));
  const TileMemory& two = map.tiles[1];
  CHECK(two.free_bytes == TILE_MEMORY_SIZE - 0x110);
  CHECK(two.largest_gap_address == kBase + 0x1010);
  CHECK(two.largest_gap_bytes == kEnd - (kBase + 0x1010));
  CHECK(map.tiles[0].largest_gap_bytes == 0);
  CHECK(map.tiles[3].largest_gap_address == kBase);
  CHECK(map.tiles[3].largest_gap_bytes == TILE_MEMORY_SIZE);
  // The tile with 0x110 bytes and the empty one fall in band 0. Exactly half starts band 5, and a
  // full tile is counted in the last band, not in one past it.
  CHECK(map.occupancy_bands == std::array<std::uint64_t, MEMORY_BANDS>{2, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  // These are positions in the list of tiles, the most used first. With a limit, the first of the
  // same order come back.
  CHECK(map.fullest_tiles() == std::vector<std::size_t>{0, 2, 1, 3});
  CHECK(map.fullest_tiles(2) == std::vector<std::size_t>{0, 2});
  // Strictly above: the tile at exactly half is left out here and comes in when the bound is one
  // byte lower.
  CHECK(map.tiles_above(TILE_MEMORY_SIZE / 2) == std::vector<std::size_t>{0});
  CHECK(map.tiles_above(TILE_MEMORY_SIZE / 2 - 1) == std::vector<std::size_t>{0, 2});
  // Looks up the physical number and not the position: 8 is the third tile.
  CHECK(map.find_tile(8) == &map.tiles[2]);
  CHECK(map.find_tile(11) == nullptr);
  // The share is in millionths of a percent, so 100,000,000 is the whole window. Larger values are
  // held to it, and fractions of a byte are dropped.
  CHECK(window_share_bytes(50'000'000) == TILE_MEMORY_SIZE / 2);
  CHECK(window_share_bytes(100'000'000) == TILE_MEMORY_SIZE);
  CHECK(window_share_bytes(UINT64_MAX) == TILE_MEMORY_SIZE);
  CHECK(window_share_bytes(92'500'000) == 591052);  // 638976 x 0.925 = 591052.8
  CHECK(window_share_bytes(1) == 0);
}

TEST_CASE("a tile's address map covers its window in address order") {
  Application app = one_tile();
  app.tiles[0].segments = {{.address = kBase + 0x100, .memory_size = 0x100, .data = {1, 2, 3}, .flags = 2}};
  app.inputs = {tensor("x", {{kBase + 0x180, 0x10}})};
  const MemoryMap map = ok(memory_map(app, {.spans_of_tile = 0}));
  // Finds an owner's index by its label, so the expected spans do not depend on how the map orders
  // its owners.
  const auto owner = [&](std::string label) {
    for (std::uint32_t i = 0; i < map.owners.size(); ++i)
      if (map.owners[i].label() == label) return i;
    return NO_MEMORY_OWNER;
  };
  const std::uint32_t segment = owner("segment 0 (flags 0x2)");
  const std::uint32_t input = owner("input x");
  // A new span starts where the owner or the fill changes: at 0x103 the owner stays and the data
  // ends. Free stretches are spans as well, so each begins where the one before it ends.
  CHECK(map.tiles[0].spans == std::vector<MemorySpan>{
                                  {kBase, kBase + 0x100, NO_MEMORY_OWNER, MemoryFill::None},
                                  {kBase + 0x100, kBase + 0x103, segment, MemoryFill::Stored},
                                  {kBase + 0x103, kBase + 0x180, segment, MemoryFill::ZeroFilled},
                                  {kBase + 0x180, kBase + 0x190, input, MemoryFill::ZeroFilled},
                                  {kBase + 0x190, kBase + 0x200, segment, MemoryFill::ZeroFilled},
                                  {kBase + 0x200, kEnd, NO_MEMORY_OWNER, MemoryFill::None},
                              });
  // Spans are made on request: with default options the list is empty.
  CHECK(ok(memory_map(app)).tiles[0].spans.empty());
}

TEST_CASE("a package that breaks a rule is refused as validation refuses it") {
  Application app = demo::demo_run(2).package;
  app.tiles[1].physical_tile = 0;
  // Compared with validate()'s own error and not a fixed text, so the map must report the same
  // rule in the same words.
  CHECK(memory_map(app).error() == app.validate().error());
  CHECK(memory_map(Application{}).error() == testing::invalid("application has no tiles"));
  const Application demo = demo::demo_run(2).package;
  // The package itself is valid here; it is the option that names a tile it does not have. The
  // view must refuse it in the same way.
  CHECK(memory_map(demo, {.spans_of_tile = 9}).error() == testing::invalid("unknown tile 9"));
  const auto bytes = stored(demo);
  CHECK(memory_map(ok(PackageView::open(bytes)), {.spans_of_tile = 9}).error() ==
        testing::invalid("unknown tile 9"));
}

TEST_CASE("two builds compared: totals, owners of one build only, tiles that changed") {
  Application first = one_tile();
  first.tiles.push_back({.physical_tile = 1, .segments = {}});
  first.tiles[0].segments = {{.address = kBase, .memory_size = 0x100, .data = {}, .flags = 0}};
  first.inputs = {tensor("x", {{kBase + 0x1000, 0x40}})};
  // Starts as a copy, so the differences are just those made below: a smaller segment, a renamed
  // input, and tile 1 replaced by a tile 2 that uses 0x10 bytes.
  Application second = first;
  second.tiles[0].segments[0].memory_size = 0x80;
  second.inputs[0].name = "y";
  second.tiles[1].physical_tile = 2;
  second.tiles[1].segments = {{.address = kBase, .memory_size = 0x10, .data = {}, .flags = 0}};
  const auto diff = ok(compare_memory_maps(ok(memory_map(first)), ok(memory_map(second))));
  CHECK(diff.tiles == ByteChange{2, 2});
  // First 0x100 + 0x40 = 0x140; second 0x80 + 0x40 + 0x10 = 0xD0.
  CHECK(diff.used_bytes == ByteChange{0x140, 0xD0});
  CHECK(diff.free_bytes.a + diff.used_bytes.a == diff.window_bytes.a);
  std::vector<std::tuple<std::string, ProfilePresence, std::uint64_t, std::uint64_t>> owners;
  for (const auto& o : diff.owners) owners.emplace_back(o.label(), o.presence, o.bytes.a, o.bytes.b);
  // Owners are matched by label across tiles, so segment 0 of the second build is 0x80 + 0x10 =
  // 0x90. The renamed input has no match and shows as one owner gone and one new, though its bytes
  // did not move.
  CHECK(owners == decltype(owners){{"segment 0 (flags 0x0)", ProfilePresence::Both, 0x100, 0x90},
                                   {"input x", ProfilePresence::FirstOnly, 0x40, 0},
                                   {"input y", ProfilePresence::SecondOnly, 0, 0x40}});
  std::vector<std::tuple<std::uint32_t, ProfilePresence, std::uint64_t, std::uint64_t>> tiles;
  for (const auto& t : diff.tile_changes) tiles.emplace_back(t.physical_tile, t.presence, t.used.a, t.used.b);
  // Tiles are matched by physical number. Tile 1 is listed although it used nothing, because being
  // in one build alone is a change in itself.
  CHECK(tiles == decltype(tiles){{0, ProfilePresence::Both, 0x140, 0xC0},
                                 {2, ProfilePresence::SecondOnly, 0, 0x10},
                                 {1, ProfilePresence::FirstOnly, 0, 0}});
}

TEST_CASE("the demo's tuned build changes its memory") {
  const MemoryMap first = ok(memory_map(demo::demo_run(16).package));
  const MemoryMap tuned = ok(memory_map(demo::demo_run(16, demo::DemoVariant::Tuned).package));
  const auto diff = ok(compare_memory_maps(first, tuned));
  CHECK(diff.used_bytes.magnitude() != 0);
  // The tuned build must bring at least one owner that the first lacks, so the comparison has more
  // to show than changed sizes.
  CHECK(std::any_of(diff.owners.begin(), diff.owners.end(),
                    [](const OwnerChange& o) { return o.presence == ProfilePresence::SecondOnly; }));
  // Tiles differ in occupancy, and a few come near the window.
  CHECK(std::count(first.occupancy_bands.begin(), first.occupancy_bands.end(), 0) < 7);
  // The last of the ten bands holds tiles at least nine tenths full.
  CHECK(first.occupancy_bands[MEMORY_BANDS - 1] > 0);
  CHECK(first.overlap_bytes == 0);
}

}  // namespace
}  // namespace morvex_package

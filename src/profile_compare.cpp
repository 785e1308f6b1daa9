// Two profile reports compared through their summaries. A summary keeps
// what a comparison needs and nothing per step, so a caller with two
// device-scale reports can hold one report and two summaries at a time.

#include <morvex_package/profile_compare.hpp>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "checked_math.hpp"
#include "failure.hpp"
#include "message_text.hpp"
#include "summary_builder.hpp"

namespace morvex_package {
namespace {

constexpr std::size_t kKinds = STEP_KIND_COUNT;

// The remainder keeps the slot inside the per-kind arrays even for a value outside the enum.
std::size_t kind_slot(ProfileStepKind kind) { return static_cast<std::size_t>(kind) % kKinds; }

// Totals stay below 2^64: a sum that would pass it ends the summary.
void add_to(std::uint64_t& total, std::uint64_t value) {
  // The total is written only after the check, so a failed addition leaves it as it was. fail has
  // to leave by an exception, since the sum is read next; guarded in the public functions turns
  // that into an error result.
  const auto sum = detail::checked_add(total, value);
  if (!sum) detail::fail(PackageError::Invalid{"profile cycle total overflow"});
  total = *sum;
}

// Expects at least one of the two to be true, as walk_together ensures: each call it makes has an
// entry from one list or both.
ProfilePresence presence(bool in_a, bool in_b) {
  if (in_a && in_b) return ProfilePresence::Both;
  return in_a ? ProfilePresence::FirstOnly : ProfilePresence::SecondOnly;
}

// Two lists sorted by `key` walked together: `pair` gets the entries of
// one key, either of them null where that list has none.
template <class Entry, class Key, class Pair>
void walk_together(const std::vector<Entry>& a, const std::vector<Entry>& b, Key key, Pair pair) {
  // Both lists must ascend by key, or equal keys pass each other unpaired. Keys 1, 3 in a and 2, 3
  // in b give the pairs (1, null), (null, 2) and (3, 3).
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    // The end tests come first, so key is never applied past the end of a list. While both have
    // entries, one key is at most the other, so at least one side advances each round; equal keys
    // advance both.
    const bool take_a = y == b.end() || (x != a.end() && key(*x) <= key(*y));
    const bool take_b = x == a.end() || (y != b.end() && key(*y) <= key(*x));
    pair(take_a ? &*x : nullptr, take_b ? &*y : nullptr);
    if (take_a) ++x;
    if (take_b) ++y;
  }
}

std::vector<NamedChange> compare_named(const std::vector<ProfileSummary::Named>& a,
                                       const std::vector<ProfileSummary::Named>& b) {
  std::vector<NamedChange> changes;
  changes.reserve(std::max(a.size(), b.size()));
  const auto name = [](const ProfileSummary::Named& named) { return std::string_view(named.name); };
  walk_together(a, b, name, [&](const ProfileSummary::Named* x, const ProfileSummary::Named* y) {
    NamedChange change{.name = (x ? x : y)->name, .presence = presence(x != nullptr, y != nullptr)};
    if (x) {
      change.cycles.a = x->cycles;
      change.steps.a = x->steps;
    }
    if (y) {
      change.cycles.b = y->cycles;
      change.steps.b = y->steps;
    }
    changes.push_back(std::move(change));
  });
  // p and q change places in the first member, which puts the largest change first, while equal
  // magnitudes go by name upward: b with 5, c with 9 and a with 5 come out as c, a, b.
  std::sort(changes.begin(), changes.end(), [](const NamedChange& p, const NamedChange& q) {
    return std::tuple(q.cycles.magnitude(), std::string_view(p.name)) <
           std::tuple(p.cycles.magnitude(), std::string_view(q.name));
  });
  return changes;
}

// Summaries from SummaryBuilder cannot overflow here, as their total_cycles already holds these
// same cycles under the same check; one filled in otherwise can, and then this throws.
std::uint64_t tile_cycles(const ProfileSummary::Tile& tile) {
  std::uint64_t total = 0;
  for (const auto cycles : tile.by_kind) add_to(total, cycles);
  return total;
}

std::vector<TileChange> compare_tiles(const std::vector<ProfileSummary::Tile>& a,
                                      const std::vector<ProfileSummary::Tile>& b) {
  std::vector<TileChange> changes;
  changes.reserve(std::max(a.size(), b.size()));
  const auto tile = [](const ProfileSummary::Tile& entry) { return entry.physical_tile; };
  walk_together(a, b, tile, [&](const ProfileSummary::Tile* x, const ProfileSummary::Tile* y) {
    TileChange change{.physical_tile = (x ? x : y)->physical_tile,
                      .presence = presence(x != nullptr, y != nullptr)};
    if (x) {
      change.cycles.a = tile_cycles(*x);
      for (std::size_t k = 0; k < kKinds; ++k) change.by_kind[k].a = x->by_kind[k];
    }
    if (y) {
      change.cycles.b = tile_cycles(*y);
      for (std::size_t k = 0; k < kKinds; ++k) change.by_kind[k].b = y->by_kind[k];
    }
    changes.push_back(change);
  });
  std::sort(changes.begin(), changes.end(), [](const TileChange& p, const TileChange& q) {
    return std::tuple(q.cycles.magnitude(), p.physical_tile) <
           std::tuple(p.cycles.magnitude(), q.physical_tile);
  });
  return changes;
}

// The lists must be sorted as SummaryBuilder::finish leaves them, since walk_together pairs by
// order. This may throw, so callers wrap it in guarded.
ProfileComparison compare(const ProfileSummary& a, const ProfileSummary& b) {
  ProfileComparison comparison{.clock_hz = {a.clock_hz, b.clock_hz},
                               .tile_count = {a.tile_count, b.tile_count},
                               .step_count = {a.step_count, b.step_count},
                               .run_length = {a.run_length, b.run_length},
                               .busiest_cycles = {a.busiest_cycles, b.busiest_cycles},
                               .total_cycles = {a.total_cycles, b.total_cycles},
                               .imbalance_a = a.imbalance(),
                               .imbalance_b = b.imbalance()};
  for (std::size_t k = 0; k < kKinds; ++k) comparison.by_kind[k] = {a.by_kind[k], b.by_kind[k]};
  comparison.kernels = compare_named(a.kernels, b.kernels);
  comparison.operations = compare_named(a.operations, b.operations);
  comparison.tiles = compare_tiles(a.tiles, b.tiles);
  return comparison;
}

}  // namespace

std::string_view presence_name(ProfilePresence presence) noexcept {
  switch (presence) {
    case ProfilePresence::FirstOnly: return "first only";
    case ProfilePresence::SecondOnly: return "second only";
    case ProfilePresence::Both: break;
  }
  return "both";
}

namespace detail {

SummaryBuilder::SummaryBuilder(std::uint64_t clock_hz) : summary_{.clock_hz = clock_hz} {}

void SummaryBuilder::add_name(NameTotals& totals, std::string_view name, std::size_t kind,
                              std::uint64_t cycles) {
  auto entry = totals.find(name);
  if (entry == totals.end()) entry = totals.emplace(std::string(name), Entry{}).first;
  add_to(entry->second.cycles, cycles);
  add_to(entry->second.cycles_by_kind[kind], cycles);
  // At most one per sample: no wrap.
  ++entry->second.steps;
  ++entry->second.steps_by_kind[kind];
}

// Name totals grow sample by sample, the rest from the entry's own sums. A physical tile may come
// more than once: its entries merge into one row of tiles_, while tile_count and the busiest go by
// entry. Entries of 10 and 20 cycles for tile 7 give a count of 2, a row of 30 and a busiest of
// 20.
void SummaryBuilder::add_tile(std::uint32_t physical_tile, std::span<const CycleSample> samples) {
  // Placed first: the axis refuses 2^30 samples or more, so that one
  // entry's cycles stay far below 2^64 (each sample less than 2^32).
  axis_.add(samples);
  std::uint64_t entry_cycles = 0;
  std::array<std::uint64_t, kKinds> entry_kinds{};
  for (const auto& sample : samples) {
    const std::uint32_t cycles = sample.cycles();
    entry_cycles += cycles;
    const std::size_t kind = kind_slot(sample.step.kind);
    entry_kinds[kind] += cycles;
    // A sample counts under its operation even if that name is empty, but under a kernel only when
    // it names one: the kernels' cycles can sum to less than total_cycles.
    add_name(operations_, sample.step.operation, kind, cycles);
    if (!sample.step.kernel.empty()) add_name(kernels_, sample.step.kernel, kind, cycles);
  }
  auto& tile_kinds = tiles_[physical_tile];
  ++summary_.tile_count;
  add_to(summary_.step_count, samples.size());
  add_to(summary_.total_cycles, entry_cycles);
  for (std::size_t k = 0; k < kKinds; ++k) {
    add_to(summary_.by_kind[k], entry_kinds[k]);
    add_to(tile_kinds[k], entry_kinds[k]);
  }
  // An entry without samples is in tile_count but not in measured_tiles, so it neither lowers the
  // mean nor becomes the busiest.
  if (samples.empty()) return;
  // The first of equally busy entries stays the busiest.
  if (summary_.measured_tiles == 0 || entry_cycles > summary_.busiest_cycles) {
    summary_.busiest_tile = physical_tile;
    summary_.busiest_cycles = entry_cycles;
  }
  // Raised last, since zero marks the first measured entry in the test above; without that test a
  // first entry of 0 cycles would not be recorded as the busiest.
  ++summary_.measured_tiles;
}

// Map keys are unique, so sorting by name gives one fixed order, whatever order the map yields.
// walk_together relies on it.
std::vector<ProfileSummary::Named> SummaryBuilder::sorted(const NameTotals& totals) {
  std::vector<ProfileSummary::Named> named;
  named.reserve(totals.size());
  for (const auto& [name, entry] : totals)
    named.push_back({.name = name,
                     .cycles = entry.cycles,
                     .steps = entry.steps,
                     .cycles_by_kind = entry.cycles_by_kind,
                     .steps_by_kind = entry.steps_by_kind});
  std::sort(named.begin(), named.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  return named;
}

// To be called once, after the last add_tile: the run length is read when all entries are placed,
// and the summary is moved out of the builder.
ProfileSummary SummaryBuilder::finish() {
  summary_.run_length = axis_.run_length();
  summary_.kernels = sorted(kernels_);
  summary_.operations = sorted(operations_);
  summary_.tiles.reserve(tiles_.size());
  for (const auto& [physical_tile, by_kind] : tiles_) {
    summary_.tiles.push_back({.physical_tile = physical_tile, .by_kind = by_kind});
  }
  std::sort(summary_.tiles.begin(), summary_.tiles.end(),
            [](const auto& x, const auto& y) { return x.physical_tile < y.physical_tile; });
  return std::move(summary_);
}

}  // namespace detail

double ProfileSummary::mean_cycles() const noexcept {
  if (measured_tiles == 0) return 0;
  return static_cast<double>(total_cycles) / static_cast<double>(measured_tiles);
}

// Busiest entry against the mean: entries of 10, 20 and 30 cycles have a mean of 20, which gives
// 1.5. Even load gives 1, and so does a run where no entry spent a cycle, where the division would
// be 0 / 0.
double ProfileSummary::imbalance() const noexcept {
  if (measured_tiles == 0) return 0;
  if (total_cycles == 0) return 1;
  return static_cast<double>(busiest_cycles) / mean_cycles();
}

Result<ProfileSummary> ProfileSummary::of(const ProfileReport& report) {
  return detail::guarded([&]() -> Result<ProfileSummary> {
    detail::SummaryBuilder builder(report.clock_hz);
    for (const auto& tile : report.tiles) builder.add_tile(tile.physical_tile, tile.samples);
    return builder.finish();
  });
}

// With one entry the busiest equals the mean, so imbalance is 1, or 0 when the tile has no
// samples.
Result<ProfileSummary> ProfileSummary::of(const TileProfile& tile, std::uint64_t clock_hz) {
  return detail::guarded([&]() -> Result<ProfileSummary> {
    detail::SummaryBuilder builder(clock_hz);
    builder.add_tile(tile.physical_tile, tile.samples);
    return builder.finish();
  });
}

Result<ProfileComparison> compare_profiles(const ProfileSummary& a, const ProfileSummary& b) {
  return detail::guarded([&]() -> Result<ProfileComparison> { return compare(a, b); });
}

Result<ProfileComparison> compare_profiles(const ProfileReport& a, const ProfileReport& b) {
  return detail::guarded([&]() -> Result<ProfileComparison> {
    const auto first = ProfileSummary::of(a);
    // The first report's error wins, and the second is then not summarised.
    if (!first) return tl::unexpected(first.error());
    const auto second = ProfileSummary::of(b);
    if (!second) return tl::unexpected(second.error());
    return compare(*first, *second);
  });
}

}  // namespace morvex_package

/*
 * Checks the figures that summaries, comparisons and timelines derive from cycle profiles against
 * totals worked out by hand. Step lists or raw counter pairs become tile entries of a report. From
 * there ProfileSummary::of adds up the cycles, compare_profiles sets two reports or two summaries
 * side by side, and ProfileTimeline places the entries on one time axis. The rows helpers flatten
 * the resulting lists into tuples without sorting them, so an expected list pins its order as well
 * as its values. Counters are 32 bits wide and wrap, while the sums and run lengths are 64-bit.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <doctest/doctest.h>

#include "helpers.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using Kind = ProfileStepKind;

// A step of `cycles` cycles; back to back with the one before it.
struct Step {
  Kind kind;
  std::string operation;
  std::string kernel;
  std::uint32_t cycles;
};

// Gives each step the counter value where the previous one ended, beginning at start, so the
// samples have no gaps. An empty step list yields an entry without samples, which the summary
// counts as a tile but not as a measured one.
TileProfile tile(std::uint32_t physical_tile, const std::vector<Step>& steps, std::uint32_t start = 0) {
  TileProfile profile{.physical_tile = physical_tile, .samples = {}};
  std::uint32_t at = start;
  for (const auto& step : steps) {
    profile.samples.push_back(
        {.step = {.operation = step.operation, .kind = step.kind, .kernel = step.kernel},
         .start_cycle = at,
         .end_cycle = at + step.cycles});  // wraps like the device's counter
    // Unsigned addition wraps modulo 2^32: from 0xFFFFFFF0, a step of 32 cycles ends at 16.
    at += step.cycles;
  }
  return profile;
}

using NamedRow = std::tuple<std::string, ProfilePresence, std::uint64_t, std::uint64_t>;
using TileRow = std::tuple<std::uint32_t, ProfilePresence, std::uint64_t, std::uint64_t>;

// Keeps the order of the changes and leaves out their step counts and per-kind figures, which the
// tests check separately where they matter.
std::vector<NamedRow> rows(const std::vector<NamedChange>& changes) {
  std::vector<NamedRow> out;
  for (const auto& c : changes) out.emplace_back(c.name, c.presence, c.cycles.a, c.cycles.b);
  return out;
}

std::vector<TileRow> rows(const std::vector<TileChange>& changes) {
  std::vector<TileRow> out;
  for (const auto& c : changes) out.emplace_back(c.physical_tile, c.presence, c.cycles.a, c.cycles.b);
  return out;
}

// Report a holds tiles 0 and 1, report b tiles 0 and 2, so one comparison yields a shared tile and
// one on each side alone. The kernel name also changes from k1 to k2 while the operation keeps its
// name.
TEST_CASE("a comparison lists what changed most first, and what one report alone holds") {
  const ProfileReport a{
      .clock_hz = 1000,
      .tiles = {tile(0, {{Kind::Compute, "mm", "k1", 100}, {Kind::Synchronization, "s", "", 20}}),
                tile(1, {{Kind::Compute, "mm", "k1", 50}, {Kind::Synchronization, "s", "", 70}})}};
  const ProfileReport b{
      .clock_hz = 2000,
      .tiles = {tile(0, {{Kind::Compute, "mm", "k2", 60}, {Kind::Synchronization, "s", "", 20}}),
                tile(2, {{Kind::Exchange, "x", "", 30}})}};
  const auto diff = ok(compare_profiles(a, b));
  CHECK(diff.clock_hz == CycleChange{1000, 2000});
  CHECK(diff.tile_count == CycleChange{2, 2});
  CHECK(diff.step_count == CycleChange{4, 3});
  // Both tiles of a run from 0 to 120. In b, tile 0 takes 60 + 20 = 80 cycles and tile 2 only 30,
  // so the longer one sets the run length.
  CHECK(diff.run_length == CycleChange{120, 80});
  CHECK(diff.busiest_cycles == CycleChange{120, 80});
  CHECK(diff.total_cycles == CycleChange{240, 110});
  // Indexed by step kind: exchange, compute, synchronization, idle. Compute falls from 100 + 50 to
  // 60, synchronization from 20 + 70 to 20, and the 30 exchange cycles come from tile 2.
  CHECK(diff.by_kind == std::array<CycleChange, 4>{{{0, 30}, {150, 60}, {90, 20}, {0, 0}}});
  // Imbalance is the busiest entry's cycles over the mean: 120 / 120 in a, and 80 / ((80 + 30) /
  // 2) in b.
  CHECK(diff.imbalance_a == doctest::Approx(1.0));
  CHECK(diff.imbalance_b == doctest::Approx(80.0 / 55.0));
  // Synchronization and exchange steps have an empty kernel name, which gets no row.
  CHECK(rows(diff.kernels) == std::vector<NamedRow>{{"k1", ProfilePresence::FirstOnly, 150, 0},
                                                    {"k2", ProfilePresence::SecondOnly, 0, 60}});
  // The order follows the size of the change, not the cycles themselves: 90 for mm, 70 for s, 30
  // for x.
  CHECK(rows(diff.operations) == std::vector<NamedRow>{{"mm", ProfilePresence::Both, 150, 60},
                                                       {"s", ProfilePresence::Both, 90, 20},
                                                       {"x", ProfilePresence::SecondOnly, 0, 30}});
  // The changes are 120, 40 and 30 cycles. A tile missing from one report counts as 0 there.
  CHECK(rows(diff.tiles) == std::vector<TileRow>{{1, ProfilePresence::FirstOnly, 120, 0},
                                                 {0, ProfilePresence::Both, 120, 80},
                                                 {2, ProfilePresence::SecondOnly, 0, 30}});
  // Index 1 of the list is tile 0, because tile 1 changed more; kind 1 is compute.
  CHECK(diff.tiles[1].by_kind[1] == CycleChange{100, 60});
  CHECK(diff.operations[0].steps == CycleChange{2, 1});
  // The same comparison through the summaries.
  CHECK(ok(compare_profiles(ok(ProfileSummary::of(a)), ok(ProfileSummary::of(b)))) == diff);
}

TEST_CASE("a summary counts a wrapped step's true length and a repeated tile's entries together") {
  // Ties go by name or tile number.
  const ProfileReport report{.tiles = {tile(4, {{Kind::Idle, "b", "", 32}}, 0xFFFF'FFF0u),
                                       tile(3, {{Kind::Idle, "a", "", 32}}),
                                       tile(4, {{Kind::Compute, "c", "", 8}}), tile(5, {})}};
  const auto summary = ok(ProfileSummary::of(report));
  // Counts entries, so tile 4 counts twice and tile 5 counts although it has no steps. The
  // measured count below leaves tile 5 out.
  CHECK(summary.tile_count == 4);
  CHECK(summary.measured_tiles == 3);
  // Tiles 3 and the second entry of 4 start 16 cycles after the first
  // entry, on the other side of the wrap: the run is 16 + 32 cycles long.
  CHECK(summary.run_length == 48);
  CHECK(summary.busiest_tile == 4);  // the first of the two busiest entries
  // Taken per entry: the two entries of tile 4 come to 40 cycles together, but the longest single
  // one has 32.
  CHECK(summary.busiest_cycles == 32);
  CHECK(summary.total_cycles == 72);
  // Here entries are merged by tile number and sorted by it. Tile 4 keeps its 8 compute and 32
  // idle cycles apart, and tile 5 stays with zeros.
  CHECK(summary.tiles == std::vector<ProfileSummary::Tile>{{3, {0, 0, 0, 32}}, {4, {0, 8, 0, 32}}, {5, {}}});
  // The mean is over the three entries that have steps: 72 / 3 = 24. Counting tile 5 too would
  // give 18.
  CHECK(summary.imbalance() == doctest::Approx(32.0 / 24.0));
  // Against an empty report every change equals the second report's cycles, so the merged 40 of
  // tile 4 leads.
  const auto diff = ok(compare_profiles(ProfileReport{}, report));
  CHECK(rows(diff.tiles) == std::vector<TileRow>{{4, ProfilePresence::SecondOnly, 0, 40},
                                                 {3, ProfilePresence::SecondOnly, 0, 32},
                                                 {5, ProfilePresence::SecondOnly, 0, 0}});
  // Operations a and b tie at 32 cycles and go by name, though b comes first in the report.
  CHECK(rows(diff.operations) == std::vector<NamedRow>{{"a", ProfilePresence::SecondOnly, 0, 32},
                                                       {"b", ProfilePresence::SecondOnly, 0, 32},
                                                       {"c", ProfilePresence::SecondOnly, 0, 8}});
  CHECK(diff.kernels.empty());
}

TEST_CASE("a summary splits each name's cycles and steps by step kind, and sums one tile entry alike") {
  const TileProfile first = tile(
      3, {{Kind::Compute, "mm", "k1", 100}, {Kind::Exchange, "mm", "", 30}, {Kind::Compute, "mm", "k1", 5}});
  const ProfileReport report{.clock_hz = 9, .tiles = {first, tile(4, {{Kind::Idle, "", "k1", 7}})}};
  const auto summary = ok(ProfileSummary::of(report));
  using Totals = std::array<std::uint64_t, STEP_KIND_COUNT>;
  // The two names are the empty one of tile 4's idle step and mm. The empty name sorts first,
  // which puts mm at index 1.
  REQUIRE(summary.operations.size() == 2);
  const auto& mm = summary.operations[1];
  CHECK(mm.name == "mm");
  // The two compute steps add up to 100 + 5 cycles and the exchange step gives 30, all under the
  // one name.
  CHECK(mm.cycles_by_kind == Totals{30, 105, 0, 0});
  CHECK(mm.steps_by_kind == Totals{1, 2, 0, 0});
  // An empty operation name gets an entry, but an empty kernel name does not, so the exchange step
  // adds nothing here.
  REQUIRE(summary.kernels.size() == 1);
  // One kernel is summed across tiles: 105 compute cycles from tile 3 and 7 idle ones from tile 4,
  // in three steps.
  CHECK(summary.kernels[0].cycles_by_kind == Totals{0, 105, 0, 7});
  CHECK(summary.kernels[0].steps == 3);

  // One entry's summary is that of a report holding it alone.
  const ProfileReport alone{.clock_hz = 9, .tiles = {first}};
  // The clock rate is passed separately because a tile entry has none; both sides need 9 to
  // compare equal.
  CHECK(ok(ProfileSummary::of(first, 9)) == ok(ProfileSummary::of(alone)));
}

TEST_CASE("tiles whose cycles changed alike are listed by tile number") {
  // Tile 9 fell by as much as tile 2 rose; listed in the reports in the
  // other order.
  const ProfileReport a{.tiles = {tile(9, {{Kind::Compute, "m", "", 60}}),
                                  tile(4, {{Kind::Idle, "i", "", 100}}),
                                  tile(2, {{Kind::Compute, "m", "", 30}})}};
  const ProfileReport b{.tiles = {tile(9, {{Kind::Compute, "m", "", 50}}),
                                  tile(4, {{Kind::Idle, "i", "", 200}}),
                                  tile(2, {{Kind::Compute, "m", "", 40}})}};
  // Only the size of a change counts for the order: 30 to 40 and 60 to 50 are both 10, so tile 2
  // precedes tile 9. Tile 4 changed by 100 and leads.
  CHECK(rows(ok(compare_profiles(a, b)).tiles) == std::vector<TileRow>{{4, ProfilePresence::Both, 100, 200},
                                                                       {2, ProfilePresence::Both, 30, 40},
                                                                       {9, ProfilePresence::Both, 60, 50}});
}

// A tile whose samples are given as counter pairs, gaps and wraps as they
// come.
TileProfile counted_tile(std::uint32_t physical_tile,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& counters) {
  TileProfile profile{.physical_tile = physical_tile, .samples = {}};
  // Each sample keeps a default step, since only the counters matter to these cases. Gaps between
  // steps can be given here, which a list of step lengths cannot express.
  for (const auto& [start, end] : counters)
    profile.samples.push_back({.start_cycle = start, .end_cycle = end});
  return profile;
}

TEST_CASE("the run's length spans every tile on one time axis, and the busiest tile is its own figure") {
  constexpr std::uint32_t kBeforeWrap = 0xFFFF'F000u;  // 4096 cycles before the counter wraps
  struct Case {
    const char* name;
    std::vector<TileProfile> tiles;
    std::uint64_t run_length;
    // Measured from the earliest start of any entry with steps; an entry without steps is placed
    // at {0, 0}.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;  // each entry's start and end
    // Stays 0 when no entry has steps. An entry whose steps all have length 0 still names its
    // tile, as tile 4 does in the last case.
    std::uint32_t busiest_tile;
    std::uint64_t busiest_cycles;
  };
  // Starts are compared by their wrapped distance, not by raw value. With tile 0 at 1000 and tile
  // 2 at 500, tile 2 becomes the origin and tile 0 runs from 500 to 600. Across the wrap, a start
  // at 256 lies 4096 + 256 = 4352 cycles after 0xFFFFF000, so 8000 more cycles end at 12352. A gap
  // lengthens the run but not the busy cycles: the two steps of tile 3 span 4126 cycles and add up
  // to 20.
  const std::vector<Case> cases{
      {"no tiles", {}, 0, {}, 0, 0},
      {"tiles without steps", {counted_tile(1, {}), counted_tile(2, {})}, 0, {{0, 0}, {0, 0}}, 0, 0},
      {"one tile",
       {tile(7, {{Kind::Compute, "a", "", 10}, {Kind::Idle, "b", "", 20}}, 100)},
       30,
       {{0, 30}},
       7,
       30},
      {"tiles that start 4000 cycles apart",
       {tile(0, {{Kind::Compute, "a", "", 1000}}, 500), tile(1, {{Kind::Compute, "a", "", 1200}}, 4500)},
       5200,
       {{0, 1000}, {4000, 5200}},
       1,
       1200},
      {"a tile that starts before the first one listed",
       {tile(0, {{Kind::Compute, "a", "", 100}}, 1000), counted_tile(1, {}),
        tile(2, {{Kind::Compute, "a", "", 50}}, 500)},
       600,
       {{500, 600}, {0, 0}, {0, 50}},
       0,
       100},
      {"tiles on both sides of a wrap, the first across it",
       {tile(0, {{Kind::Compute, "a", "", 10000}}, kBeforeWrap),
        tile(1, {{Kind::Compute, "a", "", 8000}}, 256)},
       4096 + 256 + 8000,
       {{0, 10000}, {4352, 12352}},
       0,
       10000},
      {"a gap between two steps of a tile, across a wrap",
       {counted_tile(3, {{kBeforeWrap, kBeforeWrap + 10}, {20, 30}})},
       4096 + 30,
       {{0, 4126}},
       3,
       20},
      {"steps without length", {counted_tile(4, {{9, 9}, {9, 9}})}, 0, {{0, 0}}, 4, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const ProfileReport report{.clock_hz = 1, .tiles = c.tiles};
    const auto summary = ok(ProfileSummary::of(report));
    CHECK(summary.run_length == c.run_length);
    CHECK(summary.busiest_tile == c.busiest_tile);
    CHECK(summary.busiest_cycles == c.busiest_cycles);
    // The timeline places each entry by the same rule.
    const auto timeline = ok(ProfileTimeline::of(report));
    CHECK(timeline.run_length() == c.run_length);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    // Places are asked for by an entry's position in the report, not by its tile number.
    for (std::size_t t = 0; t < report.tiles.size(); ++t)
      places.emplace_back(timeline.start(t), timeline.end(t));
    CHECK(places == c.places);
    // And a stored report read one tile at a time comes to the same.
    std::vector<std::uint8_t> stored;
    // Stops the test if writing fails, as there would be no complete report to read back.
    REQUIRE(report.write(stored));
    CHECK(ok(ProfileSummary::read(stored)) == summary);
  }
}

TEST_CASE("a step's length is its counters' difference modulo 2^32, wherever the library takes it") {
  struct Case {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t cycles;
  };
  // From 0xFFFFFFFF to 5 is 6 cycles, and from 1 to 0 is the longest length, 2^32 - 1. Equal
  // counters mean 0, so a step of exactly 2^32 cycles cannot be told from an empty one.
  const std::vector<Case> cases{
      {100, 150, 50}, {0xFFFF'FFFFu, 5, 6}, {0xFFFF'F000u, 0x100, 0x1100}, {7, 7, 0}, {1, 0, 0xFFFF'FFFFu}};
  for (const auto& c : cases) {
    CAPTURE(c.start);
    CAPTURE(c.end);
    const CycleSample sample{.start_cycle = c.start, .end_cycle = c.end};
    CHECK(sample.cycles() == c.cycles);
    const ProfileReport report{.tiles = {{.physical_tile = 0, .samples = {sample}}}};
    CHECK(ok(ProfileSummary::of(report)).total_cycles == c.cycles);
    const auto timeline = ok(ProfileTimeline::of(report));
    std::vector<std::uint64_t> walked;
    timeline.walk(0, [&](const TimedSample& timed) { walked.push_back(timed.cycles); });
    // Comparing the whole list also shows that the walk visits the single sample exactly once.
    CHECK(walked == std::vector<std::uint64_t>{c.cycles});
  }
}

TEST_CASE("a change's size, direction and ratio") {
  struct Case {
    CycleChange change;
    std::uint64_t magnitude;
    bool fell;
    // The second value over the first, with no value when the first is 0, even if both are.
    std::optional<double> ratio;
  };
  // A difference this large does not fit a signed 64-bit integer, so these cases need the size and
  // the direction found separately.
  const std::uint64_t max = UINT64_MAX;
  for (const auto& c : std::vector<Case>{{{4, 2}, 2, true, 0.5},
                                         {{2, 4}, 2, false, 2.0},
                                         {{0, 5}, 5, false, std::nullopt},
                                         {{0, 0}, 0, false, std::nullopt},
                                         {{max, 0}, max, true, 0.0},
                                         {{0, max}, max, false, std::nullopt}}) {
    CAPTURE(c.change.a);
    CAPTURE(c.change.b);
    CHECK(c.change.magnitude() == c.magnitude);
    CHECK(c.change.fell() == c.fell);
    // Exact comparison works because 0.5, 2.0 and 0.0 have exact binary forms.
    CHECK(c.change.ratio() == c.ratio);
  }
  // Empty reports: nothing measured, no imbalance.
  CHECK(ok(ProfileSummary::of(ProfileReport{})).imbalance() == 0.0);
  // A tile with a step of 0 cycles is measured, yet both busiest and mean are 0. The expected
  // result is 1, an even load, instead of 0 / 0.
  CHECK(ok(ProfileSummary::of(ProfileReport{.tiles = {tile(1, {{Kind::Idle, "z", "", 0}})}})).imbalance() ==
        1.0);
}

}  // namespace
}  // namespace morvex_package

/*
 * Checks how Application::profile_report finds the cycle counters in the bytes of a run's output
 * and turns them into samples. Output bindings lie one after another, so the extents of those
 * before the profile binding give its base, and a tile's slice adds its file offset. A plan of n
 * steps needs n + 1 counters of four bytes, each shared by the step it ends and the step it
 * starts. Most cases sit in one table that gives either the expected counters or the exact error.
 * The last test checks the size functions on their own.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "helpers.hpp"
#include "little_endian_bytes.hpp"

namespace morvex_package {
namespace {

using testing::invalid;
using testing::ok;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each value takes four bytes, least significant first, so slice offsets and sizes below count in
// fours unless a case wants a misfit.
Bytes counters(std::initializer_list<std::uint32_t> values) { return demo::le32_bytes(values); }

// Takes the first argument by value, so the shared prefix constant is copied and not changed.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Steps differ in index and operation name, so a sample paired with the wrong step would not
// compare equal.
TileProfilePlan plan(std::uint32_t tile, std::uint32_t steps) {
  TileProfilePlan p{.physical_tile = tile, .steps = {}};
  for (std::uint32_t i = 0; i < steps; ++i) {
    p.steps.push_back(ProfileStep{.local_index = i, .operation = "op." + std::to_string(i)});
  }
  return p;
}

// The tile address is the same for every slice; what varies is the place in the output file.
RegionSlice slice(std::uint32_t tile, std::uint64_t file_offset, std::uint64_t size) {
  return RegionSlice{.tile = tile, .tile_address = 0x4C000, .file_offset = file_offset, .size = size};
}

Binding output(std::string name, std::vector<RegionSlice> slices) {
  return Binding{.name = std::move(name), .dtype = "u32", .shape = {}, .slices = std::move(slices)};
}

// The cycles of every sample of every tile, for compact expectations.
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> cycles_of(const ProfileReport& report) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> out;
  for (const auto& tile : report.tiles) {
    auto& samples = out.emplace_back();
    for (const auto& sample : tile.samples) samples.emplace_back(sample.start_cycle, sample.end_cycle);
  }
  return out;
}

TEST_CASE("each step runs from its counter to the next") {
  Application app;
  app.outputs = {output("profile.cycles", {slice(3, 0, 16)})};
  app.profile_tiles = {plan(3, 3)};
  // Three steps need four counters, which is the slice's 16 bytes.
  const auto report = ok(app.profile_report(counters({100, 150, 170, 400}), 1'000'000));
  CHECK(report.clock_hz == 1'000'000);
  REQUIRE(report.tiles.size() == 1);
  CHECK(report.tiles[0].physical_tile == 3);
  CHECK(cycles_of(report)[0] ==
        std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 150}, {150, 170}, {170, 400}});
  // Samples take their step from the plan by position, as the output itself holds nothing but
  // counters.
  CHECK(report.tiles[0].samples[2].step == app.profile_tiles[0].steps[2]);
}

// A case fills in either expected or error. An empty error marks success, so a case that expects a
// failure must give its message.
struct DecodeCase {
  const char* name;
  std::vector<Binding> outputs;
  std::vector<TileProfilePlan> plans;
  Bytes output;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> expected;  // when decoding succeeds
  std::string error;                                                           // otherwise
};

// Must be defined before the table, which copies it while being initialized; namespace-scope
// objects of one source file are initialized in order of definition. A decoder that ignored the
// prefix would read 0xA5A5A5A5 as its first counter instead of 5.
const Bytes kPrefix12(12, 0xA5);

// Counters start at the sum of the earlier extents plus the slice's file offset. An extent is the
// furthest slice end: slices at 8 and 0 of 4 bytes each give 12, not 8. An extent past 2^64 - 1 is
// held at that maximum. Any further binding of nonzero extent then overflows the sum, while an
// empty one does not, and the failure comes only when the 8 bytes of the slice are added. Offset
// and range have separate errors: 16 + (2^64 - 9) wraps in the offset, (2^64 - 4) + 8 in the
// range.
const std::vector<DecodeCase> kDecodeCases = {
    {"profile binding first: counters from its file offset",
     {output("profile.cycles", {slice(0, 4, 8)})},
     {plan(0, 1)},
     counters({9, 1, 2}),
     {{{1, 2}}},
     ""},
    {"a prefix binding moves the counters by its extent",
     {output("prefix", {slice(0, 0, 12)}), output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1)},
     concat(kPrefix12, counters({5, 6})),
     {{{5, 6}}},
     ""},
    {"extent is the largest slice end, not the sum of sizes",
     {output("prefix", {slice(0, 8, 4), slice(1, 0, 4)}), output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1)},
     concat(kPrefix12, counters({5, 6})),
     {{{5, 6}}},
     ""},
    {"a plan of no steps reads one counter and yields no samples",
     {output("profile.cycles", {slice(0, 0, 4)})},
     {plan(0, 0)},
     counters({1}),
     {{}},
     ""},
    {"no plans, empty report", {output("profile.cycles", {})}, {}, {}, {}, ""},
    {"slice ending exactly at the end of the output",
     {output("profile.cycles", {slice(0, 4, 8)})},
     {plan(0, 1)},
     counters({0, 7, 8}),
     {{{7, 8}}},
     ""},
    {"slice ending one byte past the output",
     {output("profile.cycles", {slice(0, 5, 8)})},
     {plan(0, 1)},
     counters({0, 7, 8}),
     {},
     "profile binding exceeds runtime output"},
    {"the name is matched exactly",
     {output("Profile.cycles", {slice(0, 0, 8)}), output("profile.cycles ", {slice(0, 0, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {},
     "application has no cycle profile binding"},
    {"no profile binding and no plans", {}, {}, {}, {}, "application has no cycle profile binding"},
    {"the first of two profile bindings counts",
     {output("profile.cycles", {slice(0, 0, 8)}), output("profile.cycles", {slice(0, 8, 8)})},
     {plan(0, 1)},
     counters({1, 2, 3, 4}),
     {{{1, 2}}},
     ""},
    {"the last of two slices for a tile counts",
     {output("profile.cycles", {slice(0, 0, 8), slice(0, 8, 8)})},
     {plan(0, 1)},
     counters({1, 2, 3, 4}),
     {{{3, 4}}},
     ""},
    {"slices of unplanned tiles are ignored",
     {output("profile.cycles", {slice(9, 1000, 8), slice(0, 0, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {{{1, 2}}},
     ""},
    {"two plans for one tile read the same slice",
     {output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1), plan(0, 1)},
     counters({1, 2}),
     {{{1, 2}}, {{1, 2}}},
     ""},
    {"bindings after the profile binding play no part",
     {output("profile.cycles", {slice(0, 0, 8)}), output("huge", {slice(0, kU64Max - 4, 16)})},
     {plan(0, 1)},
     counters({1, 2}),
     {{{1, 2}}},
     ""},
    {"counters are not unwrapped",
     {output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1)},
     counters({4294967295, 5}),
     {{{4294967295, 5}}},
     ""},
    {"missing slice for a planned tile",
     {output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1), plan(2, 1)},
     counters({1, 2}),
     {},
     "cycle profile has no slice for tile 2"},
    {"slice one counter short",
     {output("profile.cycles", {slice(3, 0, 12)})},
     {plan(3, 3)},
     counters({1, 2, 3, 4}),
     {},
     "cycle profile slice for tile 3 has size 12, expected 16"},
    {"the first failing plan decides",
     {output("profile.cycles", {slice(0, 0, 8), slice(1, 8, 4)})},
     {plan(0, 1), plan(1, 1), plan(2, 1)},
     counters({1, 2, 3}),
     {},
     "cycle profile slice for tile 1 has size 4, expected 8"},
    {"extent saturates; a further binding overflows",
     {output("a", {slice(0, kU64Max - 7, 16)}), output("b", {slice(0, 0, 1)}),
      output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {},
     "output binding size overflow"},
    {"overflow is found before a missing profile binding",
     {output("a", {slice(0, kU64Max - 7, 16)}), output("b", {slice(0, 0, 1)})},
     {},
     {},
     {},
     "output binding size overflow"},
    {"a saturated extent alone does not overflow",
     {output("a", {slice(0, kU64Max - 7, 16)}), output("empty", {}),
      output("profile.cycles", {slice(0, 0, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {},
     "profile output range overflow"},
    {"base plus file offset must not wrap",
     {output("a", {slice(0, 0, 16)}), output("profile.cycles", {slice(0, kU64Max - 8, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {},
     "profile output offset overflow"},
    {"start plus size must not wrap",
     {output("profile.cycles", {slice(0, kU64Max - 3, 8)})},
     {plan(0, 1)},
     counters({1, 2}),
     {},
     "profile output range overflow"},
};

// Where several things are wrong, the expected error shows the order of the checks: overflowing
// extents come before a missing profile binding, and plans are taken in order, the first failing
// one ending the decoding.
TEST_CASE("where the counters are, and what decoding refuses") {
  for (const auto& c : kDecodeCases) {
    CAPTURE(std::string(c.name));
    Application app;
    app.outputs = c.outputs;
    app.profile_tiles = c.plans;
    // The clock rate plays no part in finding the counters, so 0 will do.
    const auto result = app.profile_report(c.output, 0);
    if (c.error.empty()) {
      CHECK(cycles_of(ok(result)) == c.expected);
    } else {
      // Has to hold before error() is read, since a successful result has no error to give.
      REQUIRE_FALSE(result.has_value());
      CHECK(result.error() == invalid(c.error));
    }
  }
}

TEST_CASE("binding extents and runtime output sizes saturate") {
  CHECK(binding_size(output("x", {})) == 0);
  // The furthest end counts, max(4 + 8, 0 + 4) = 12, whatever the order of the slices.
  CHECK(binding_size(output("x", {slice(0, 4, 8), slice(0, 0, 4)})) == 12);
  // The end would be 2^64 + 8, which wraps to 8 in 64 bits; the result stays at the maximum
  // instead.
  CHECK(binding_size(output("x", {slice(0, kU64Max - 7, 16)})) == kU64Max);

  Application app;
  CHECK(runtime_output_size(app) == 0);
  app.outputs = {output("x", {slice(0, 4, 8)}), output("y", {slice(0, 0, 4)})};
  // Extents add up across bindings: 12 + 4.
  CHECK(runtime_output_size(app) == 16);
  app.outputs.push_back(output("z", {slice(0, kU64Max - 7, 8)}));
  // The extent of z is already at the maximum, and adding the other 16 keeps it there. Decoding
  // reports such a sum as an error, but this function returns the maximum.
  CHECK(runtime_output_size(app) == kU64Max);
}

}  // namespace
}  // namespace morvex_package

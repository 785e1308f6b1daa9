/*
 * Holds the package rules to their exact messages and to the order in which they apply. Each entry
 * of kCases edits a fresh populated package and names the message it must give, or none if it
 * stays valid. The same table drives two tests: one calls validate() on the package in memory, the
 * other writes the package unchecked and passes the bytes to Application::read and
 * PackageView::open. All three must agree, so a rule that is added or moved has to be so for each
 * of them. Batch boundaries have a smaller table that calls validate_host_batch_ends directly.
 */
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <doctest/doctest.h>
#include <kj/io.h>

#include "fixtures.hpp"
#include "helpers.hpp"
#include "unchecked_write.hpp"
#include "wire/stored_size.hpp"

namespace morvex_package {
namespace {

using testing::invalid;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Takes the data size apart from the memory size, so that a case can make the data too long. The
// fill byte plays no part in the rules.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{
      .address = address, .memory_size = memory_size, .data = std::vector<std::uint8_t>(data_size, 0xEE)};
}

// A step's local_index must equal its position in its plan, counted from 0, and the cases vary
// nothing else in a step.
ProfileStep step(std::uint32_t local_index) { return ProfileStep{.local_index = local_index}; }

// The cases vary only the name and the slices. A slice of 0x1000 bytes is accepted beside this
// shape of four elements, so validation does not hold the two against each other.
Binding binding(std::string name, std::vector<RegionSlice> slices = {}) {
  return Binding{.name = std::move(name), .dtype = "f32", .shape = {4}, .slices = std::move(slices)};
}

// The tile comes last and defaults to 0, the tile of the reference package, so most cases give
// only an address and a size.
RegionSlice slice(std::uint32_t tile_address, std::uint64_t size, std::uint32_t tile = 0) {
  return RegionSlice{.tile = tile, .tile_address = tile_address, .file_offset = 0, .size = size};
}

// Returns a reference, so edits reach the package. The list must not be empty, so a case that
// clears the calls cannot use this afterwards.
HostCall& the_call(Application& app) { return app.host_exchange.calls.front(); }

// Tiles 1 and 2 beside tile 0, and a plan for each of the three tiles with
// the steps given, in tile order.
void three_plans(Application& app, std::vector<ProfileStep> first, std::vector<ProfileStep> second,
                 std::vector<ProfileStep> third) {
  // The ids 1 and 2 must still be free in the package, or the duplicate tile rule would decide
  // before any plan is looked at.
  app.tiles.push_back(TileImage{.physical_tile = 1, .segments = {segment(0x4C000, 8, 4)}});
  app.tiles.push_back(TileImage{.physical_tile = 2, .segments = {}});
  // Replaces the plans already there instead of adding to them, since a second plan for tile 0
  // would be an error by itself.
  app.profile_tiles = {{.physical_tile = 0, .steps = std::move(first)},
                       {.physical_tile = 1, .steps = std::move(second)},
                       {.physical_tile = 2, .steps = std::move(third)}};
}

// One edit and its outcome. The edit should break just the rule under test, or, in the cases about
// order, two rules of which the earlier must be reported.
struct Case {
  const char* name;
  std::function<void(Application&)> mutate;
  std::string expected;  // empty: the package is valid
};

// Every case starts from the populated reference package, which is valid
// and holds a host exchange with one call named "batched".
const std::vector<Case> kCases = {
    {"reference package", [](Application&) {}, ""},
    {"plain reference package", [](Application& app) { app = tests::sample(); }, ""},

    // Tiles present.
    {"no tiles", [](Application& app) { app.tiles.clear(); }, "application has no tiles"},

    // Device configuration writes.
    {"unaligned write", [](Application& app) { app.device_config_writes = {{.offset = 6, .value = 0}}; },
     "unaligned or duplicate device configuration write"},
    {"duplicate offset, different values",
     [](Application& app) {
       // Offset 4 is aligned, so only the repetition can be at fault.
       app.device_config_writes = {{.offset = 4, .value = 1}, {.offset = 4, .value = 2}};
     },
     "unaligned or duplicate device configuration write"},
    {"duplicate offset, equal values",
     [](Application& app) {
       // Repeating a write is refused even when it would store the same value.
       app.device_config_writes = {{.offset = 8, .value = 1}, {.offset = 8, .value = 1}};
     },
     "unaligned or duplicate device configuration write"},

    // Tiles and segments.
    {"duplicate tile",
     [](Application& app) {
       // The id is changed before the tile is copied, so both tiles carry 7 and the message has to
       // show the real id.
       app.tiles[0].physical_tile = 7;
       app.tiles.push_back(app.tiles[0]);
     },
     "duplicate physical tile 7"},
    {"segment filling the window",
     [](Application& app) { app.tiles[0].segments = {segment(0x4C000, 0x9C000, 4)}; }, ""},
    {"segment one byte past the window",
     [](Application& app) { app.tiles[0].segments = {segment(0x4C000, 0x9C001, 4)}; },
     "invalid segment on tile 0: address=0x4c000 end=0xe8001 memory_size=638977 data_size=4"},
    {"segment below the window", [](Application& app) { app.tiles[0].segments = {segment(0x4BFFF, 8, 4)}; },
     "invalid segment on tile 0: address=0x4bfff end=0x4c007 memory_size=8 data_size=4"},
    {"segment end overflows", [](Application& app) { app.tiles[0].segments = {segment(kU32Max - 15, 32)}; },
     "segment address overflow"},
    {"data longer than memory size",
     [](Application& app) { app.tiles[0].segments = {segment(0x4C000, 8, 9)}; },
     "invalid segment on tile 0: address=0x4c000 end=0x4c008 memory_size=8 data_size=9"},
    {"empty segment inside another",
     [](Application& app) { app.tiles[0].segments.push_back(segment(0x4C004, 0)); }, ""},
    {"empty segment with data",
     [](Application& app) { app.tiles[0].segments.push_back(segment(0x4D000, 0, 1)); },
     "invalid segment on tile 0: address=0x4d000 end=0x4d000 memory_size=0 data_size=1"},
    {"touching segments",
     [](Application& app) {
       // Ends are exclusive: the first segment ends at 0x4C100, where the second begins, and they
       // share no byte.
       app.tiles[0].segments = {segment(0x4C000, 0x100), segment(0x4C100, 0x100)};
     },
     ""},
    {"overlapping segments, listed high first",
     [](Application& app) {
       // The lower segment reaches one byte into the higher one. The message names them by
       // address, not in list order.
       app.tiles[0].segments = {segment(0x4C100, 0x100), segment(0x4C000, 0x101)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4c101 and 0x4c100..0x4c200"},
    {"identical segments",
     [](Application& app) { app.tiles[0].segments.push_back(app.tiles[0].segments[0]); },
     "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
    {"equal starts sort by end",
     [](Application& app) {
       // With equal starts the shorter segment is named first, although it is second in the list.
       app.tiles[0].segments = {segment(0x4C000, 0x10), segment(0x4C000, 0x8)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c010"},
    {"overlap reported on a later tile",
     [](Application& app) {
       // The first tile passes, so the check has to go on to the next tile and report that tile's
       // id.
       app.tiles.push_back(
           TileImage{.physical_tile = 3, .segments = {segment(0x50000, 0x20), segment(0x50010, 4)}});
     },
     "overlapping segments on tile 3: 0x50000..0x50020 and 0x50010..0x50014"},
    {"tile without segments", [](Application& app) { app.tiles[0].segments.clear(); }, ""},

    // Profile plans.
    {"plan with numbered steps",
     [](Application& app) {
       // The indices match the positions 0, 1 and 2.
       app.profile_tiles[0].steps = {step(0), step(1), step(2)};
     },
     ""},
    {"plan without steps", [](Application& app) { app.profile_tiles[0].steps.clear(); }, ""},
    {"plan numbered from 1",
     [](Application& app) {
       // The steps are consecutive, but the first has to be 0.
       app.profile_tiles[0].steps = {step(1), step(2)};
     },
     "invalid tile profile plan"},
    {"plan for an unknown tile", [](Application& app) { app.profile_tiles[0].physical_tile = 9; },
     "invalid tile profile plan"},
    {"second plan for a tile", [](Application& app) { app.profile_tiles.push_back(app.profile_tiles[0]); },
     "invalid tile profile plan"},
    {"three numbered plans",
     [](Application& app) {
       // Numbering starts again at 0 in each plan; it does not run on from one tile to the next.
       three_plans(app, {step(0)}, {step(0), step(1)}, {step(0), step(1), step(2)});
     },
     ""},
    {"middle plan misnumbered, the plans around it numbered",
     [](Application& app) {
       // The middle plan has index 2 at position 1. The valid plan after it must not hide the
       // error.
       three_plans(app, {step(0)}, {step(0), step(2)}, {step(0), step(1)});
     },
     "invalid tile profile plan"},
    {"first plan misnumbered, the later ones numbered",
     [](Application& app) { three_plans(app, {step(1)}, {step(0)}, {}); }, "invalid tile profile plan"},
    {"step in the middle of a plan misnumbered",
     [](Application& app) {
       // Only position 1 is wrong. A check of the first and last steps alone would miss it.
       app.profile_tiles[0].steps = {step(0), step(5), step(2)};
     },
     "invalid tile profile plan"},
    {"first step misnumbered, the later ones in place",
     [](Application& app) {
       // Index 1 stands at position 0, while positions 1 to 3 are right. Matching the last index
       // against the step count would not notice.
       app.profile_tiles[0].steps = {step(1), step(1), step(2), step(3)};
     },
     "invalid tile profile plan"},

    // Debug map.
    {"unnamed symbol", [](Application& app) { app.debug_symbols.push_back({.name = "", .address = 0}); },
     "invalid package debug map"},
    {"empty region", [](Application& app) { app.debug_regions[0].size = 0; }, "invalid package debug map"},
    {"unnamed region", [](Application& app) { app.debug_regions[0].name.clear(); },
     "invalid package debug map"},
    {"region end overflows",
     [](Application& app) {
       // The end would be 0x100000000. A region's end has to fit in 32 bits, although the region's
       // only byte would still have a valid address.
       app.debug_regions[0].address = kU32Max;
       app.debug_regions[0].size = 1;
     },
     "invalid package debug map"},
    {"region on an unknown tile", [](Application& app) { app.debug_regions[0].physical_tile = 5; },
     "invalid package debug map"},
    {"region on a known tile, outside the window",
     [](Application& app) {
       // Address 0x10 lies far below the tile memory window at 0x4C000. Regions, unlike segments
       // and binding slices, are not held to that window.
       app.debug_regions[0].physical_tile = 0;
       app.debug_regions[0].address = 0x10;
     },
     ""},

    // Bindings.
    {"input and output share a name",
     [](Application& app) {
       // Inputs, outputs and weights share one set of names, so a name may occur once across all
       // three lists.
       app.inputs = {binding("x")};
       app.outputs = {binding("x")};
     },
     "empty or duplicate binding x"},
    {"weight named like an input",
     [](Application& app) {
       app.inputs = {binding("w")};
       app.weights = {binding("w")};
     },
     "empty or duplicate binding w"},
    {"unnamed binding", [](Application& app) { app.weights = {binding("")}; }, "empty or duplicate binding "},
    {"slice of 2^32 bytes",
     [](Application& app) { app.inputs = {binding("x", {slice(0x4C000, 1ULL << 32)})}; },
     "binding x slice is too large"},
    {"slice end overflows", [](Application& app) { app.inputs = {binding("x", {slice(0xFFFFFFF0, 0x20)})}; },
     "binding address overflow"},
    {"slice ending at the window end",
     [](Application& app) { app.inputs = {binding("x", {slice(0xE7000, 0x1000)})}; }, ""},
    {"slice one byte past the window",
     [](Application& app) { app.inputs = {binding("x", {slice(0xE7000, 0x1001)})}; },
     "binding x references invalid tile memory"},
    {"slice below the window", [](Application& app) { app.outputs = {binding("y", {slice(0x4BFFF, 1)})}; },
     "binding y references invalid tile memory"},
    {"slice on an unknown tile",
     [](Application& app) { app.outputs = {binding("y", {slice(0x4C000, 4, 2)})}; },
     "binding y references invalid tile memory"},
    {"bad slice before good ones",
     [](Application& app) {
       // Only the first slice is bad, one byte below the window. The good slices after it must not
       // clear the error.
       app.inputs = {binding("x", {slice(0x4BFFF, 1), slice(0x4C000, 4), slice(0x4C004, 4)})};
     },
     "binding x references invalid tile memory"},
    {"the first bad slice decides",
     [](Application& app) {
       // The second, third and fourth slices each break a different rule: too large, end overflow,
       // outside the window. The message must come from the second, the first in list order.
       app.weights = {binding(
           "w", {slice(0x4C000, 4), slice(0x4C000, 1ULL << 32), slice(0xFFFFFFF0, 0x20), slice(0x4BFFF, 1)})};
     },
     "binding w slice is too large"},
    {"bad slice in a binding after good ones",
     [](Application& app) {
       // The bad slice starts at 0xE8000, the exclusive end of the window. Good slices before it,
       // in the same binding and the previous one, and a good binding after it must not hide it.
       app.inputs = {binding("x", {slice(0x4C000, 4)}), binding("y", {slice(0x4C000, 4), slice(0xE8000, 1)})};
       app.outputs = {binding("z", {slice(0x4C000, 4)})};
     },
     "binding y references invalid tile memory"},

    // Host page table.
    {"duplicate page index",
     [](Application& app) {
       // The index alone identifies a page, so different sizes do not make these two distinct.
       app.host_exchange.pages.push_back({.index = 3, .size = 16});
       app.host_exchange.pages.push_back({.index = 3, .size = 32});
     },
     "invalid host page table"},
    {"attach order names a missing page",
     [](Application& app) {
       // No page has index 7.
       app.host_exchange.attach_order = {0, 7};
     },
     "invalid host page table"},
    {"attach order repeats and skips pages",
     [](Application& app) {
       // Page 1 is named twice and page 0 not at all. The order only has to name pages that exist.
       app.host_exchange.attach_order = {1, 1};
     },
     ""},
    {"empty attach order", [](Application& app) { app.host_exchange.attach_order.clear(); }, ""},

    // Startup protocol.
    {"command word at the page end",
     [](Application& app) {
       // The command word takes 4 bytes, so 12 + 4 = 16 ends exactly at the page end.
       app.host_exchange.pages[0].size = 16;
       app.host_exchange.command_offset = 12;
     },
     ""},
    {"command word past the page end",
     [](Application& app) {
       // One byte further, 13 + 4 = 17 goes past the 16-byte page.
       app.host_exchange.pages[0].size = 16;
       app.host_exchange.command_offset = 13;
     },
     "invalid host startup protocol"},
    {"command offset end overflows", [](Application& app) { app.host_exchange.command_offset = kU64Max - 1; },
     "invalid host startup protocol"},
    {"command page missing", [](Application& app) { app.host_exchange.command_page = 9; },
     "invalid host startup protocol"},
    {"command page missing without calls",
     [](Application& app) {
       // The command page is checked only when there are calls, so a missing one is accepted here.
       app.host_exchange.calls.clear();
       app.host_exchange.command_page = 9;
     },
     ""},

    // Host calls.
    {"call without invocations", [](Application& app) { the_call(app).invocations = 0; },
     "host call batched has no invocations"},
    {"inputs without batch ends", [](Application& app) { the_call(app).input_batch_ends.clear(); },
     "host call batched input batches cover 0 of 2 slices"},
    {"output batch end past the slices", [](Application& app) { the_call(app).output_batch_ends = {2}; },
     "host call batched has invalid output batch boundary 2"},
    {"slice in a missing page", [](Application& app) { the_call(app).outputs[0].page = 5; },
     "host call batched references missing page"},
    {"slice ending at the page end",
     [](Application& app) {
       // A new page of known size keeps the sum independent of the sample's pages: 60 + 4 = 64
       // just fits.
       app.host_exchange.pages.push_back({.index = 2, .size = 64});
       the_call(app).outputs[0] = {.page = 2, .page_offset = 60, .file_offset = 0, .size = 4};
     },
     ""},
    {"slice one byte past the page end",
     [](Application& app) {
       // Here 60 + 5 = 65 is one byte more than the page holds.
       app.host_exchange.pages.push_back({.index = 2, .size = 64});
       the_call(app).outputs[0] = {.page = 2, .page_offset = 60, .file_offset = 0, .size = 5};
     },
     "host call batched exceeds page bounds"},
    {"slice end overflows",
     [](Application& app) {
       // In 64 bits the end would wrap round to 0 and look as if it were inside the page, so the
       // overflow has to be caught as out of bounds.
       the_call(app).inputs[1] = {.page = 1, .page_offset = kU64Max, .file_offset = 0, .size = 1};
     },
     "host call batched exceeds page bounds"},

    // Order between rules: the earlier rule decides.
    {"no tiles before bad configuration",
     [](Application& app) {
       // Both rules are broken. Whether there are any tiles is decided before the configuration
       // writes are looked at.
       app.tiles.clear();
       app.device_config_writes = {{.offset = 1, .value = 0}};
     },
     "application has no tiles"},
    {"configuration before tiles",
     [](Application& app) {
       // The copied tile has a duplicate id as well, but configuration writes are checked before
       // tiles.
       app.device_config_writes = {{.offset = 1, .value = 0}};
       app.tiles.push_back(app.tiles[0]);
     },
     "unaligned or duplicate device configuration write"},
    {"segment rule before overlap on the same tile",
     [](Application& app) {
       // The first two segments overlap and the third lies below the window. All segments of a
       // tile are checked one by one before any are compared, so the third decides.
       app.tiles[0].segments = {segment(0x4C000, 0x10), segment(0x4C000, 0x10), segment(0, 4)};
     },
     "invalid segment on tile 0: address=0x0 end=0x4 memory_size=4 data_size=0"},
    {"first tile's overlap before second tile's duplicate id",
     [](Application& app) {
       // The copied tile repeats both the overlap and the id. Each tile is checked in full before
       // the next one's id, so the overlap is reported.
       app.tiles[0].segments.push_back(app.tiles[0].segments[0]);
       app.tiles.push_back(app.tiles[0]);
     },
     "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
    {"profile plan before debug map",
     [](Application& app) {
       // The empty region would give the debug map message if it were checked before the plans.
       app.profile_tiles[0].physical_tile = 9;
       app.debug_regions[0].size = 0;
     },
     "invalid tile profile plan"},
    {"symbols before regions, debug map before bindings",
     [](Application& app) {
       // The unnamed binding is also an error, but the debug map comes first.
       app.debug_regions[0].size = 0;
       app.inputs = {binding("")};
     },
     "invalid package debug map"},
    {"binding before host page table",
     [](Application& app) {
       // Repeating the first page breaks the page table too; the binding name is reported because
       // bindings are checked earlier.
       app.inputs = {binding("x")};
       app.outputs = {binding("x")};
       app.host_exchange.pages.push_back(app.host_exchange.pages[0]);
     },
     "empty or duplicate binding x"},
    {"page table before startup protocol",
     [](Application& app) {
       // Neither page 4 nor page 9 exists. The attach order belongs to the page table, which is
       // checked before the command page.
       app.host_exchange.attach_order = {4};
       app.host_exchange.command_page = 9;
     },
     "invalid host page table"},
    {"startup protocol before host calls",
     [](Application& app) {
       // The call has no invocations either, but calls are looked at only once the startup
       // protocol holds.
       app.host_exchange.command_page = 9;
       the_call(app).invocations = 0;
     },
     "invalid host startup protocol"},
    {"invocations before batches",
     [](Application& app) {
       // Without this order the message would be about batches covering 0 of 2 slices.
       the_call(app).invocations = 0;
       the_call(app).input_batch_ends.clear();
     },
     "host call batched has no invocations"},
    {"input batches before output batches",
     [](Application& app) {
       // The cleared output batches would be reported as covering 0 of 1 slices. The input
       // boundary 3, past the call's two inputs, has to come first.
       the_call(app).output_batch_ends.clear();
       the_call(app).input_batch_ends = {3};
     },
     "host call batched has invalid input batch boundary 3"},
    {"batches before pages",
     [](Application& app) {
       // The output's page is missing, but the pages of a call are looked up only after its
       // batches hold.
       the_call(app).outputs[0].page = 5;
       the_call(app).output_batch_ends.clear();
     },
     "host call batched output batches cover 0 of 1 slices"},
    {"input slices before output slices",
     [](Application& app) {
       // An output is grown to 2^20 bytes as well, and the message has to be the one for the
       // input's missing page.
       the_call(app).outputs[0].size = 1ULL << 20;
       the_call(app).inputs[0].page = 5;
     },
     "host call batched references missing page"},
};

// Runs the table against the package in memory. The whole error is compared, so a change of
// wording fails here as much as a change of rule.
TEST_CASE("validation applies every rule in order, with its exact message") {
  for (const auto& c : kCases) {
    const std::string name = c.name;
    CAPTURE(name);
    // Each case gets a new package, so no edit carries over to the next.
    Application app = tests::populated_sample();
    c.mutate(app);
    const auto result = app.validate();
    if (c.expected.empty()) {
      // The error is printed only if there is one, because a successful result has none to read.
      CHECK_MESSAGE(result.has_value(), (result ? std::string() : testing::printed(result.error())));
    } else {
      // REQUIRE stops here on success, so that error() below is never called on a result without
      // an error.
      REQUIRE_FALSE(result.has_value());
      CHECK(result.error() == invalid(c.expected));
      // Every rule's message is one a caller can tell by its rule.
      CHECK(broken_rule(result.error()) != ErrorRule::None);
    }
  }
}

// The bytes of `app` written without validating it first: in one segment,
// or in segments of `segment_words` words joined by far pointers.
std::vector<std::uint8_t> written_unchecked(const Application& app, unsigned segment_words) {
  kj::VectorOutputStream stream;
  detail::write_unchecked(app, segment_words, stream);
  // The array is a view of the stream's own buffer, so the bytes are copied out before the stream
  // is destroyed.
  const auto bytes = stream.getArray();
  return {bytes.begin(), bytes.end()};
}

// Both ways in apply the rules to what they read: a package that breaks one
// is written as it is, then read and opened as a view, each of which must
// give the rule's message (or the package). The view checks binding slices
// and profile steps in its own walk, as it passes them.
TEST_CASE("reading and opening a view apply every rule in order, with its exact message") {
  for (const auto& c : kCases) {
    Application app = tests::populated_sample();
    c.mutate(app);
    // As many words as the stored package needs, so that it fits in a single segment. The lower
    // bound of 1 keeps the segment size from being zero.
    const auto one_segment = static_cast<unsigned>(std::max<std::uint64_t>(detail::stored_words(app), 1));
    // The second size, 16 words or 128 bytes, splits the package over many small segments, so both
    // ways in have to follow far pointers as well.
    for (const unsigned segment_words : {one_segment, 16u}) {
      const std::string name = c.name;
      CAPTURE(name);
      CAPTURE(segment_words);
      const auto bytes = written_unchecked(app, segment_words);
      const auto read = Application::read(bytes);
      const auto view = PackageView::open(bytes);
      if (c.expected.empty()) {
        CHECK_MESSAGE(read.has_value(), (read ? std::string() : testing::printed(read.error())));
        CHECK_MESSAGE(view.has_value(), (view ? std::string() : testing::printed(view.error())));
        // For a valid package the round trip must also give back equal content, not merely
        // succeed.
        if (read) CHECK(*read == app);
      } else {
        // CHECK rather than REQUIRE, so one wrong outcome does not stop the view, the other
        // segment size or the later cases from being tried. That is why each error is read only
        // behind an if.
        CHECK_MESSAGE(!read.has_value(), "the read accepted it");
        if (!read) CHECK(read.error() == invalid(c.expected));
        CHECK_MESSAGE(!view.has_value(), "the view accepted it");
        if (!view) CHECK(view.error() == invalid(c.expected));
      }
    }
  }
}

TEST_CASE("validation leaves the package unchanged") {
  const Application app = tests::populated_sample();
  Application copy = app;
  // Repeating a segment makes the package invalid, so the comparison covers a validation that
  // fails partway.
  copy.tiles[0].segments.push_back(copy.tiles[0].segments[0]);
  // Taken after the edit, so that any difference found later must come from validate().
  const Application before = copy;
  (void)copy.validate();
  CHECK(copy == before);
}

// The ends are running totals of slices: {1, 3} over 3 slices means a first batch of one slice and
// a second of two.
struct BatchCase {
  std::vector<std::uint32_t> ends;
  std::size_t slices;
  std::string expected;  // empty: accepted
};

// Each end must be greater than the one before, starting from 0, and no greater than the slice
// count; after that the last end must equal the count. So {0} fails even with no slices, {5, 1}
// reports the 5, and {1, 2} over 3 slices passes the boundary checks but covers only 2. The last
// entry shows that the largest 32-bit end is accepted.
const std::vector<BatchCase> kBatchCases = {
    {{}, 0, ""},
    {{}, 1, "host call c input batches cover 0 of 1 slices"},
    {{1}, 1, ""},
    {{1, 3}, 3, ""},
    {{0}, 3, "host call c has invalid input batch boundary 0"},
    {{0}, 0, "host call c has invalid input batch boundary 0"},
    {{2, 2}, 3, "host call c has invalid input batch boundary 2"},
    {{3, 2}, 3, "host call c has invalid input batch boundary 2"},
    {{4}, 3, "host call c has invalid input batch boundary 4"},
    {{1, 2}, 3, "host call c input batches cover 2 of 3 slices"},
    {{5, 1}, 0, "host call c has invalid input batch boundary 5"},
    {{kU32Max}, kU32Max, ""},
};

TEST_CASE("host batch ends rise strictly to the slice count") {
  // Only the name is set, and it appears in the messages. The slice count is passed separately, so
  // the call needs no slices of its own, not even for the case with kU32Max of them.
  const HostCall call{.name = "c"};
  for (const auto& c : kBatchCases) {
    // This shows how many ends the case has, not their values.
    CAPTURE(testing::printed(c.ends.size()));
    CAPTURE(c.slices);
    const auto result = validate_host_batch_ends(call, "input", c.ends, c.slices);
    if (c.expected.empty()) {
      CHECK(result.has_value());
    } else {
      REQUIRE_FALSE(result.has_value());
      CHECK(result.error() == invalid(c.expected));
    }
  }
}

// The side word is only text for the message and selects no list in the call, which is why an
// invented word such as "sideways" works too.
TEST_CASE("the side word and call name go into batch messages as given") {
  const HostCall call{.name = "explicit-batches"};
  CHECK(validate_host_batch_ends(call, "output", {}, 1).error() ==
        invalid("host call explicit-batches output batches cover 0 of 1 slices"));
  // The end 2 exceeds the single slice, which leads to the boundary message; the empty list above
  // leads to the coverage message.
  CHECK(validate_host_batch_ends(call, "sideways", std::vector<std::uint32_t>{2}, 1).error() ==
        invalid("host call explicit-batches has invalid sideways batch boundary 2"));
}

}  // namespace
}  // namespace morvex_package

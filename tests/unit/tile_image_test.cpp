/*
 * Checks how a tile's memory image is rebuilt from its segments, and how tiles are found by id.
 * Most cases put a segment list into the sample package and call tile_image(0) directly, without
 * validating first, so lists that validation would refuse can be tried as well. The image runs
 * from the lowest segment start to the highest segment end, starts out as zeros, and takes each
 * segment's data in list order. The last case watches the trace event that a rebuild emits.
 */
#include <vector>

#include <doctest/doctest.h>

#include "fixtures.hpp"
#include "helpers.hpp"

namespace morvex_package {
namespace {

using testing::invalid;
using testing::ok;
using Bytes = std::vector<std::uint8_t>;

// Data may be shorter than memory_size; the rest of the segment then reads as zero in the image.
Segment segment(std::uint32_t address, std::uint32_t memory_size, Bytes data = {}) {
  return Segment{.address = address, .memory_size = memory_size, .data = std::move(data)};
}

// Replaces the segments of the sample's first tile, which has id 0, and keeps the rest of the
// package.
Application with_segments(std::vector<Segment> segments) {
  Application app = tests::sample();
  app.tiles[0].segments = std::move(segments);
  return app;
}

TEST_CASE("a package finds a tile by its id, as its view does") {
  Application app = tests::sample();
  app.tiles.push_back(TileImage{.physical_tile = 5});
  const auto bytes = testing::stored(app);
  const auto view = ok(PackageView::open(bytes));
  for (const auto& tile : app.tiles) {
    // Comparing addresses shows that the lookup returns the package's own tile and not a copy.
    CHECK(app.find_tile(tile.physical_tile) == &tile);
    CHECK(view.find_tile(tile.physical_tile)->physical_tile == tile.physical_tile);
  }
  CHECK(app.find_tile(0xFFFF'FFFF) == nullptr);
  static_assert(TILE_MEMORY_END == 0xE8000);
}

TEST_CASE("the reference tile rebuilds to its eight bytes") {
  CHECK(ok(tests::sample().tile_image(0)) == Bytes{1, 2, 3, 4, 0, 0, 0, 0});
}

TEST_CASE("data is placed at its offset from the load base and everything else is zero") {
  CHECK(ok(with_segments({segment(0x4C000, 16, {9, 8, 7, 6})}).tile_image(0)) ==
        Bytes{9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

  // A gap between segments is zero, whatever the order of the list.
  Bytes expected(0x210, 0);
  // The image spans 0x4C000 to 0x4C200 + 0x10 = 0x4C210, hence 0x210 bytes, with the second
  // segment at offset 0x200.
  expected[0] = 0x11;
  expected[0x200] = 0x22;
  const Segment low = segment(0x4C000, 0x100, {0x11});
  const Segment high = segment(0x4C200, 0x10, {0x22});
  CHECK(ok(with_segments({low, high}).tile_image(0)) == expected);
  CHECK(ok(with_segments({high, low}).tile_image(0)) == expected);
}

TEST_CASE("empty segments count for the load base") {
  // A lone empty segment gives an empty image and still succeeds, whereas a tile with no segments
  // at all is an error.
  CHECK(ok(with_segments({segment(0x50000, 0)}).tile_image(0)).empty());
  // The empty segment lowers the base to 0x4C000, so the two data bytes land at offset 16 and the
  // image has 18 bytes.
  CHECK(ok(with_segments({segment(0x4C010, 2, {5, 6}), segment(0x4C000, 0)}).tile_image(0)) ==
        Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6});
}

TEST_CASE("where segments share bytes the later one wins") {
  // Later means later in the list, not higher in address: swapping the same two segments below
  // lets the ones overwrite the twos.
  CHECK(ok(with_segments({segment(0x4C000, 4, {1, 1, 1, 1}), segment(0x4C002, 2, {2, 2})}).tile_image(0)) ==
        Bytes{1, 1, 2, 2});
  CHECK(ok(with_segments({segment(0x4C002, 2, {2, 2}), segment(0x4C000, 4, {1, 1, 1, 1})}).tile_image(0)) ==
        Bytes{1, 1, 1, 1});
}

TEST_CASE("touching segments listed in any order fill the image between them") {
  const Segment low = segment(0x4C000, 4, {1});
  const Segment high = segment(0x4C004, 4, {3, 3, 3, 3});
  // It holds no bytes, but its address is the highest end, which stretches the image to 10 bytes.
  const Segment beyond = segment(0x4C00A, 0);
  const Bytes expected{1, 0, 0, 0, 3, 3, 3, 3, 0, 0};
  CHECK(ok(with_segments({high, beyond, low}).tile_image(0)) == expected);
  CHECK(ok(with_segments({low, high, beyond}).tile_image(0)) == expected);
}

TEST_CASE("the first tile with the id is used") {
  Application app = tests::sample();
  // The second tile would give a one-byte image, so a size of 8 shows that the first was used.
  app.tiles.push_back(TileImage{.physical_tile = 0, .segments = {segment(0x4C000, 1, {0xEE})}});
  CHECK(ok(app.tile_image(0)).size() == 8);
}

TEST_CASE("tile image failures") {
  CHECK(tests::sample().tile_image(4).error() == invalid("unknown tile 4"));
  CHECK(with_segments({}).tile_image(0).error() == invalid("tile has no loadable segments"));
  // Tiles that break the segment rules are refused rather than written past.
  CHECK(with_segments({segment(0x4C000, 2, {1, 2, 3})}).tile_image(0).error() ==
        invalid("segment data exceeds memory size on tile 0: address=0x4c000 memory_size=2 data_size=3"));
  // The second segment ends at 0x100000010, past the 32-bit address space.
  CHECK(with_segments({segment(0, 4), segment(0xFFFFFFF0, 0x20)}).tile_image(0).error() ==
        invalid("tile image size overflow on tile 0"));
}

TEST_CASE("an extent at the top of the address space is not an overflow") {
  // The exclusive end is exactly 0x100000000. It does not fit in 32 bits, yet the last byte is at
  // 0xFFFFFFFF, so the image is allowed.
  const auto image = ok(with_segments({segment(0xFFFFFFF0, 0x10, {7})}).tile_image(0));
  CHECK(image.size() == 0x10);
  CHECK(image[0] == 7);
}

TEST_CASE("rebuilding emits a trace event only when it is wanted") {
  {
    // Each block has its own log, set up before the rebuild so that it can receive the event.
    testing::EventLog log;
    ok(with_segments({segment(0x4C010, 2), segment(0x4C000, 0)}).tile_image(0));
    REQUIRE(log.events.size() == 1);
    const auto& event = log.events[0];
    CHECK(event.level == diagnostics::Level::Trace);
    CHECK(event.message == "reconstructing tile image");
    REQUIRE(event.fields.size() == 3);
    CHECK(event.fields[0].first == "physical_tile");
    CHECK(std::get<std::uint64_t>(event.fields[0].second) == 0);
    CHECK(event.fields[1].first == "load_base");
    CHECK(std::get<std::string>(event.fields[1].second) == "0x4c000");
    CHECK(event.fields[2].first == "image_bytes");
    // The end 0x4C012 less the base 0x4C000.
    CHECK(std::get<std::uint64_t>(event.fields[2].second) == 0x12);
  }
  {
    testing::EventLog log(diagnostics::Level::Debug);
    ok(tests::sample().tile_image(0));
    CHECK(log.events.empty());
  }
  {
    testing::EventLog log;
    // An unknown tile fails without emitting the event.
    CHECK_FALSE(tests::sample().tile_image(3).has_value());
    CHECK(log.events.empty());
  }
}

}  // namespace
}  // namespace morvex_package

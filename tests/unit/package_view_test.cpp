// PackageView: the package read in place. Its agreement with
// Application::read on damaged input is checked with the reader's own cases
// (reader_test.cpp), on every case of the rules table (validation_test.cpp),
// over random packages and their mutations (property_test.cpp) and by the
// package fuzz target.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "fixtures.hpp"
#include "helpers.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A file or FIFO under the system's temporary directory, removed at the end.
class TempPath {
 public:
  explicit TempPath(const char* name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string("morvex_package_view_") + std::to_string(getpid()) + "_" + name)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_CASE("a view answers the package's records and leaves segment data in place") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  const PackageView view = ok(PackageView::open(bytes));
  CHECK(view.compiler_version() == app.compiler_version);
  REQUIRE(view.tiles().size() == app.tiles.size());
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    const TileImage& tile = app.tiles[t];
    const TileView& seen = view.tiles()[t];
    CHECK(seen.physical_tile == tile.physical_tile);
    CHECK(seen.entry_point == tile.entry_point);
    CHECK(seen.command_address == tile.command_address);
    CHECK(seen.diagnostic_address == tile.diagnostic_address);
    REQUIRE(seen.segments.size() == tile.segments.size());
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
      const SegmentView& segment = seen.segments[s];
      CHECK(segment.address == tile.segments[s].address);
      CHECK(segment.memory_size == tile.segments[s].memory_size);
      CHECK(segment.flags == tile.segments[s].flags);
      CHECK(std::equal(segment.data.begin(), segment.data.end(), tile.segments[s].data.begin(),
                       tile.segments[s].data.end()));
      CHECK(within(segment.data, bytes));  // read in place, not copied
    }
    CHECK(view.find_tile(tile.physical_tile) == &seen);
    CHECK(view.tile_image(tile.physical_tile) == app.tile_image(tile.physical_tile));
  }
  CHECK(ok(view.inputs()) == app.inputs);
  CHECK(ok(view.outputs()) == app.outputs);
  CHECK(ok(view.weights()) == app.weights);
  REQUIRE(view.input_outlines().size() == app.inputs.size());
  for (std::size_t b = 0; b < app.inputs.size(); ++b) {
    const BindingOutline& outline = view.input_outlines()[b];
    CHECK(outline.name == app.inputs[b].name);
    CHECK(outline.shape == app.inputs[b].shape);
    CHECK(outline.slice_count == app.inputs[b].slices.size());
    CHECK(outline.size == binding_size(app.inputs[b]));
  }
  CHECK(view.host_exchange() == app.host_exchange);
  CHECK(view.entry_points() == app.entry_points);
  CHECK(view.device_config_writes() == app.device_config_writes);
  CHECK(ok(view.profile_tiles()) == app.profile_tiles);
  REQUIRE(view.profile_plans().size() == app.profile_tiles.size());
  for (std::size_t p = 0; p < app.profile_tiles.size(); ++p) {
    const auto& plan = app.profile_tiles[p];
    const PlanOutline& outline = view.profile_plans()[p];
    CHECK(outline.physical_tile == plan.physical_tile);
    CHECK(outline.step_count == plan.steps.size());
    StepKindCounts kinds{};
    for (const auto& step : plan.steps) ++kinds.at(static_cast<std::size_t>(step.kind));
    CHECK(outline.kinds == kinds);
  }
  CHECK(view.debug_symbols() == app.debug_symbols);
  CHECK(view.debug_regions() == app.debug_regions);
  CHECK(ok(view.to_application()) == app);

  CHECK(view.find_tile(12345) == nullptr);
  CHECK(view.tile_image(12345) == app.tile_image(12345));
}

TEST_CASE("a view reads unaligned bytes, and stops at the end of the message") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  CHECK(ok(ok(PackageView::open(std::span(shifted).subspan(1))).to_application()) == app);

  std::vector<std::uint8_t> followed = bytes;
  followed.insert(followed.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  CHECK(ok(ok(PackageView::open(followed)).to_application()) == app);
}

TEST_CASE("a view stays valid when moved") {
  const auto bytes = stored(tests::populated_sample());
  PackageView view = ok(PackageView::open(bytes));
  const TileView* tile = &view.tiles()[0];
  PackageView moved = std::move(view);
  CHECK(&moved.tiles()[0] == tile);
  CHECK(ok(moved.to_application()) == tests::populated_sample());
}

TEST_CASE("a view opens a regular file by mapping it and a pipe by reading it") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  SUBCASE("regular file") {
    TempPath file("regular.mvx");
    write_bytes(file.str(), bytes);
    CHECK(ok(ok(PackageView::open_file(file.str())).to_application()) == app);
  }
  SUBCASE("FIFO") {
    TempPath fifo("fifo");
    REQUIRE(mkfifo(fifo.str().c_str(), 0600) == 0);
    std::thread writer([&] { write_bytes(fifo.str(), bytes); });
    auto view = PackageView::open_file(fifo.str());
    writer.join();
    CHECK(ok(ok(std::move(view)).to_application()) == app);
  }
  SUBCASE("empty file: the read's error") {
    TempPath file("empty.mvx");
    write_bytes(file.str(), {});
    const auto view = PackageView::open_file(file.str());
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == Application::read(std::span<const std::uint8_t>()).error());
  }
  SUBCASE("damaged file: the read's error") {
    TempPath file("cut.mvx");
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 8);
    write_bytes(file.str(), cut);
    const auto view = PackageView::open_file(file.str());
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == Application::read(cut).error());
  }
}

TEST_CASE("files a view cannot open are the Io errors of read_file") {
  TempPath missing("missing.mvx");
  const std::pair<std::string, std::error_code> cases[] = {
      {missing.str(), std::error_code(ENOENT, std::system_category())},
      {std::filesystem::temp_directory_path().string(), std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    CAPTURE(c.first);
    const auto view = PackageView::open_file(c.first);
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == PackageError::Io{c.second});
    CHECK(view.error() == Application::read_file(c.first).error());
  }
}

TEST_CASE("opening a view emits the events of a read") {
  const auto bytes = stored(tests::populated_sample());
  std::vector<std::string> read_events;
  {
    testing::EventLog log;
    ok(Application::read(bytes));
    read_events = log.messages();
  }
  testing::EventLog log;
  ok(PackageView::open(bytes));
  CHECK(log.messages() == read_events);
}

}  // namespace
}  // namespace morvex_package

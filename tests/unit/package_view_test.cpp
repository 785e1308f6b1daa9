// PackageView: the package read in place. Its agreement with
// Application::read on damaged input is checked with the reader's own cases
// (reader_test.cpp), on every case of the rules table (validation_test.cpp),
// over random packages and their mutations (property_test.cpp) and by the
// package fuzz target.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <capnp/any.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "package_shape.hpp"
#include "unchecked_write.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;

// An empty part passes without a pointer comparison, since the data pointer of an empty span may
// be null or point anywhere. Otherwise both ends are compared, and a part may end exactly where
// the whole ends.
bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A file or FIFO under the system's temporary directory, removed at the end.
class TempPath {
 public:
  // The process id keeps test processes that run at the same time off each other's paths. Nothing
  // is created here: a test makes the file or FIFO itself, or leaves the path absent to test a
  // missing file.
  explicit TempPath(const char* name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string("morvex_package_view_") + std::to_string(getpid()) + "_" + name)) {}
  // One object owns the path. A copy would remove it a second time, perhaps while the other
  // object's test still used it.
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor. A path that was never created is fine too.
  ~TempPath() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The stream is a temporary, so it is flushed and closed before the function returns, and a reader
// that opens the path afterwards finds the bytes there. With a FIFO, opening waits for a reader,
// and closing gives that reader its end of file.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_CASE("a view answers the package's records and leaves segment data in place") {
  const Application app = tests::populated_sample();
  // The buffer has to outlive the view, whose segment spans point into it.
  const auto bytes = stored(app);
  const PackageView view = ok(PackageView::open(bytes));
  CHECK(view.compiler_version() == app.compiler_version);
  // REQUIRE ends the case on a mismatch, so the loop below cannot index past the view's tiles. The
  // segment, outline and plan counts are guarded the same way.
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
    // The addresses are compared, not the contents: find_tile has to return the very element that
    // tiles() holds.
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
    CHECK(ok(view.input(b)) == app.inputs[b]);
  }
  for (std::size_t b = 0; b < app.outputs.size(); ++b) CHECK(ok(view.output(b)) == app.outputs[b]);
  for (std::size_t b = 0; b < app.weights.size(); ++b) CHECK(ok(view.weight(b)) == app.weights[b]);
  // The index equal to the count is the first one out of range, so this catches a bound that is
  // off by one. With two weights the text would read "no binding at index 2 (there are 2)".
  CHECK(view.weight(app.weights.size()).error() ==
        PackageError::Invalid{"no binding at index " + std::to_string(app.weights.size()) + " (there are " +
                              std::to_string(app.weights.size()) + ")"});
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
    // The kinds are counted again from the application's steps, with the numeric kind as index, so
    // the outline is held against the plan itself and not against another result of the view.
    StepKindCounts kinds{};
    for (const auto& step : plan.steps) ++kinds.at(static_cast<std::size_t>(step.kind));
    CHECK(outline.kinds == kinds);
    CHECK(ok(view.profile_tile(p)) == plan);
  }
  for (std::size_t t = 0; t < app.tiles.size(); ++t) CHECK(ok(view.tile_record(t)) == app.tiles[t]);
  const std::size_t plans = app.profile_tiles.size();
  CHECK(view.profile_tile(plans).error() ==
        PackageError::Invalid{"no profile plan at index " + std::to_string(plans) + " (there are " +
                              std::to_string(plans) + ")"});
  // The largest index also catches a bounds check written as index + 1 <= count, because the sum
  // would wrap to 0 and pass.
  CHECK(view.tile_record(SIZE_MAX).error() ==
        PackageError::Invalid{"no tile at index " + std::to_string(SIZE_MAX) + " (there are " +
                              std::to_string(app.tiles.size()) + ")"});
  CHECK(view.debug_symbols() == app.debug_symbols);
  CHECK(view.debug_regions() == app.debug_regions);
  CHECK(ok(view.to_application()) == app);

  // For a tile the package does not hold, find_tile gives a null pointer, while tile_image has to
  // give the same result as the application's own method.
  CHECK(view.find_tile(12345) == nullptr);
  CHECK(view.tile_image(12345) == app.tile_image(12345));
}

TEST_CASE("a view reads unaligned bytes, and stops at the end of the message") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  // One extra byte in front puts the package at offset 1 of the allocation, so its eight-byte
  // words do not start on word boundaries.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  CHECK(ok(ok(PackageView::open(std::span(shifted).subspan(1))).to_application()) == app);

  // Eight bytes make one whole word after the message. The package has to open as before, with
  // these bytes neither read as content nor reported as an error.
  std::vector<std::uint8_t> followed = bytes;
  followed.insert(followed.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  CHECK(ok(ok(PackageView::open(followed)).to_application()) == app);
}

TEST_CASE("a view stays valid when moved") {
  const auto bytes = stored(tests::populated_sample());
  PackageView view = ok(PackageView::open(bytes));
  // The address is taken before the move and compared after it, so the tiles must stay where they
  // are in memory. Code that holds a pointer to a tile relies on this when the view changes hands.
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
    // Opening a FIFO blocks until its other end is opened too, so writing and reading on one
    // thread would hang. The writer gets its own thread while open_file reads on this one.
    std::thread writer([&] { write_bytes(fifo.str(), bytes); });
    auto view = PackageView::open_file(fifo.str());
    // The join comes before the result is unwrapped. If ok threw first, the thread would be
    // destroyed while still joinable, which terminates the program.
    writer.join();
    CHECK(ok(ok(std::move(view)).to_application()) == app);
  }
  SUBCASE("empty file: the read's error") {
    TempPath file("empty.mvx");
    // A mapping of length zero is refused by mmap, so an empty file is a case of its own. The
    // expected error is the one for reading an empty span.
    write_bytes(file.str(), {});
    const auto view = PackageView::open_file(file.str());
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == Application::read(std::span<const std::uint8_t>()).error());
  }
  SUBCASE("damaged file: the read's error") {
    TempPath file("cut.mvx");
    // Eight bytes are one Cap'n Proto word, so the shortened file still consists of whole words
    // and the damage lies in the missing end of the message.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 8);
    write_bytes(file.str(), cut);
    const auto view = PackageView::open_file(file.str());
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == Application::read(cut).error());
  }
}

TEST_CASE("files a view cannot open are the Io errors of read_file") {
  TempPath missing("missing.mvx");
  // Equality of std::error_code covers the category as well as the number, so the rows spell out
  // both: the system category for the missing file and the generic one, through make_error_code,
  // for the directory.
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

// A step of the populated package whose stored texts, lists and kinds are
// shaped to meet each check of the view's one-pass walk over the steps:
// texts on either side of one and two words, UTF-8 sequences and faults
// in each word, padding with high bits, byte lists without a NUL, lists of
// larger elements. The view, its general walk and the read agree on each.
using StepRoot = wire::Step::Builder;

// The length comes from strlen, so the bytes must end in a NUL and cannot contain one earlier.
// Nothing here checks for UTF-8, which lets malformed texts reach the message unchanged.
capnp::Text::Reader raw_text(const char* bytes) { return capnp::Text::Reader(bytes, std::strlen(bytes)); }

// The package must have a plan with a step in it. Some shapes also need a first metadata entry and
// a second exchange activity in that step.
StepRoot first_step(wire::Application::Builder root) { return root.getProfileTiles()[0].getSteps()[0]; }

// The first number is the offset where the bad sequence starts, the second its length, or nullopt
// when the text ends inside a sequence. "op" followed by 0xFF gives 2 and 1; twelve good bytes
// followed by E2 82 give 12 and nullopt.
PackageError utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  return PackageError::Utf8{valid_up_to, error_len};
}

// What a shaped step gives: the package, an exact error, or an error of
// the message layer, whose text is the layer's.
struct Outcome {
  std::optional<PackageError> error;  // with `layer` false and no error: opens
  // When this is set, `error` stays empty: check_agree then asks for a Capnp error of the read,
  // whatever its text, and for the same error from the other two.
  bool layer = false;
};
// These constants must stay above kStepShapes, which copies them during its own initialization;
// variables of one source file are initialized in the order of their definitions.
const Outcome kOpens{};
const Outcome kLayerError{std::nullopt, true};
Outcome fails(PackageError error) { return Outcome{std::move(error), false}; }

struct StepShape {
  const char* name;
  std::function<void(StepRoot)> mutate;
  Outcome expected;
};

// Stored lengths count the NUL, and a word has eight bytes. "op.1234" fills one word exactly (7 +
// 1), "op.12345" spills into a second (8 + 1), "kernel.12345678" fills two (15 + 1) and
// "kernel.123456789" needs a third (16 + 1). In the four-byte sequence after "kernel.", the first
// byte is the last of word one and the other three open word two.
const std::vector<StepShape> kStepShapes = {
    {"empty operation", [](StepRoot s) { s.setOperation(""); }, kOpens},
    {"operation of 7 bytes and its NUL", [](StepRoot s) { s.setOperation("op.1234"); }, kOpens},
    {"operation of 8 bytes and its NUL", [](StepRoot s) { s.setOperation("op.12345"); }, kOpens},
    {"kernel of 15 bytes and its NUL", [](StepRoot s) { s.setKernel("kernel.12345678"); }, kOpens},
    {"kernel of 16 bytes and its NUL", [](StepRoot s) { s.setKernel("kernel.123456789"); }, kOpens},
    {"kernel of 40 bytes", [](StepRoot s) { s.setKernel("a kernel with a name of forty bytes long"); },
     kOpens},
    {"two-byte sequences in one word", [](StepRoot s) { s.setOperation("\xc3\xa9t\xc3\xa9"); }, kOpens},
    {"a four-byte sequence across two words", [](StepRoot s) { s.setKernel("kernel.\xf0\x9f\x98\x80"); },
     kOpens},
    {"a sequence in a long text", [](StepRoot s) { s.setKernel("a long kernel name, then \xe2\x82\xac"); },
     kOpens},
    {"bad byte in the first word", [](StepRoot s) { s.setOperation(raw_text("op\xff")); }, fails(utf8(2, 1))},
    {"bad byte ending the first word", [](StepRoot s) { s.setOperation(raw_text("op.1234\x80")); },
     fails(utf8(7, 1))},
    {"bad byte in the second word", [](StepRoot s) { s.setKernel(raw_text("kernel.1\xc0\xaf")); },
     fails(utf8(8, 1))},
    {"sequence cut by the NUL in the second word",
     [](StepRoot s) { s.setKernel(raw_text("kernel.12345\xe2\x82")); }, fails(utf8(12, std::nullopt))},
    {"bad byte in a long text",
     [](StepRoot s) { s.setKernel(raw_text("a long kernel name, then \xed\xa0\x80")); }, fails(utf8(25, 1))},
    {"bad metadata name", [](StepRoot s) { s.getMetadata()[0].setName(raw_text("\xf5")); },
     fails(utf8(0, 1))},
    {"operation stored without its NUL",
     [](StepRoot s) {
       // Pointer 0 of a step is its operation. Setting it as Data stores the four bytes of "op.1"
       // with no NUL counted in the list, so the last listed byte is '1', even though zero padding
       // follows it in the word.
       testing::any(s).getPointerSection()[0].setAs<capnp::Data>(kj::StringPtr("op.1").asBytes());
     },
     kLayerError},
    {"kernel stored as 9 bytes without a NUL",
     [](StepRoot s) {
       // Pointer 1 is the kernel. Nine bytes reach into a second word, so the missing NUL has to
       // be noticed there and not in the first word.
       testing::any(s).getPointerSection()[1].setAs<capnp::Data>(kj::StringPtr("kernel.12").asBytes());
     },
     kLayerError},
    {"kernel stored as a list of words",
     [](StepRoot s) {
       // A text is a list of bytes. Here the pointer leads to a list of two 64-bit elements, so
       // the element size is wrong whatever the contents are.
       testing::any(s).getPointerSection()[1].setAs<capnp::List<std::uint64_t>>({1, 2});
     },
     kLayerError},
    {"step kind 4", [](StepRoot s) { s.setKind(static_cast<wire::StepKind>(4)); },
     fails(PackageError::SchemaEnum{4})},
    {"second activity of kind 3",
     [](StepRoot s) { s.getExchangeActivities()[1].setKind(static_cast<wire::ExchangeActivityKind>(3)); },
     fails(PackageError::SchemaEnum{3})},
    {"metadata entries of a larger size",
     [](StepRoot s) {
       // The element takes one data word and three pointers, four words in all. A walk has to step
       // by the size stored in the list, not by the schema's. Pointers 0 and 1 still hold the name
       // and the value, and the rest is ignored.
       auto entries = testing::any(s).getPointerSection()[2].initAsListOfAnyStruct(1, 3, 1);
       entries[0].getPointerSection()[0].setAs<capnp::Text>("name");
       entries[0].getPointerSection()[1].setAs<capnp::Text>("value");
     },
     kOpens},
    {"an empty activity list of a larger size",
     [](StepRoot s) { testing::any(s).getPointerSection()[3].initAsListOfAnyStruct(3, 1, 0); }, kOpens},
    {"null texts and lists",
     [](StepRoot s) {
       // Disowning takes the object out of its field and leaves a null pointer behind; the
       // returned orphan is dropped at once. Null texts and lists read as empty, so the package
       // still opens.
       s.disownOperation();
       s.disownKernel();
       s.disownMetadata();
       s.disownExchangeActivities();
     },
     kOpens},
};

// The bytes of `bytes` with the first `text` found in them followed by
// `padding` in place of its NUL's padding.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::string_view text,
                                 std::uint8_t padding) {
  // The first match is the one changed, so the text should not occur earlier in the package. The
  // bytes are taken by value and the caller's copy stays as it was.
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  REQUIRE(at != bytes.end());
  // Writing starts one past the NUL and stops at the next word boundary, counted from the start of
  // the buffer. A four-byte text at the start of a word gets bytes 5, 6 and 7 overwritten; a
  // seven-byte one has no padding and nothing is written.
  for (auto pad = at + static_cast<std::ptrdiff_t>(text.size()) + 1; (pad - bytes.begin()) % 8 != 0; ++pad) {
    *pad = padding;
  }
  return bytes;
}

// The same bytes go through the full read, the view and the walk by accessors. The read is held to
// the expected outcome and the other two to the read, so a wrong expectation and a disagreement
// show up as different failures.
void check_agree(const std::vector<std::uint8_t>& bytes, const Outcome& expected) {
  const auto read = Application::read(bytes);
  const auto view = PackageView::open(bytes);
  const auto general = detail::read_package_shape_by_accessors(bytes);
  // These are REQUIREs because the code below takes the value or the error of the three results,
  // which is valid only once their success or failure is known to match.
  REQUIRE(read.has_value() == (!expected.error && !expected.layer));
  REQUIRE(view.has_value() == read.has_value());
  REQUIRE(general.has_value() == read.has_value());
  if (read) {
    // The shapes change steps, and steps live in the profile plans, so comparing the plans is
    // enough here. There are no errors left to compare after this.
    CHECK(ok(view->profile_tiles()) == read->profile_tiles);
    return;
  }
  if (expected.error) CHECK(read.error() == *expected.error);
  if (expected.layer) CHECK(read.error().get_if<PackageError::Capnp>() != nullptr);
  CHECK(view.error() == read.error());
  CHECK(general.error() == read.error());
}

TEST_CASE("the view's one-pass step checks agree with its general walk and the read") {
  const auto bytes = stored(tests::populated_sample());
  for (const auto& c : kStepShapes) {
    const std::string name = c.name;
    CAPTURE(name);
    // Each shape is applied to a fresh rewrite of the unchanged bytes, so the shapes do not add up
    // and a failure belongs to the one captured name.
    check_agree(testing::rewrite<wire::Application>(
                    bytes, [&](wire::Application::Builder root) { c.mutate(first_step(root)); }),
                c.expected);
  }
  SUBCASE("padding with high bits after an ASCII text") {
    const auto shaped = testing::rewrite<wire::Application>(
        bytes, [](wire::Application::Builder root) { first_step(root).setOperation("op.9"); });
    // The text is plain ASCII, but the three bytes after its NUL become 0xFF. A check that tests a
    // whole word for high bits at once must leave them out, or it would report a fault outside the
    // text.
    check_agree(padded(shaped, "op.9", 0xFF), kOpens);
  }
  SUBCASE("far pointers to every text and list of the steps") {
    Application app = tests::populated_sample();
    // A second step makes the walk go on from one step to the next, and its 16-byte kernel name,
    // 17 bytes with the NUL, differs in word count from a short one.
    app.profile_tiles[0].steps.push_back(app.profile_tiles[0].steps[0]);
    app.profile_tiles[0].steps[1].local_index = 1;
    app.profile_tiles[0].steps[1].kernel = "kernel.123456789";
    for (const unsigned words : {8u, 16u, 32u}) {
      CAPTURE(words);
      kj::VectorOutputStream stream;
      detail::write_unchecked(app, words, stream);
      // The array is a window onto the stream's buffer, so it is copied into a vector while the
      // stream is still alive.
      const auto written = stream.getArray();
      check_agree({written.begin(), written.end()}, kOpens);
    }
  }
}

// Pages of `bytes`, which begin on a page, that lie wholly within the
// data of segments of tiles other than `kept`, as found by a view of them.
std::vector<std::span<const std::uint8_t>> other_tiles_data_pages(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t kept) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::span<const std::uint8_t>> pages;
  // The bytes must still be readable, since a view is opened over them. The returned spans point
  // into the bytes and not into this view, so they remain usable after it is gone.
  const PackageView view = ok(PackageView::open(bytes));
  for (const TileView& tile : view.tiles()) {
    if (tile.physical_tile == kept) continue;
    for (const SegmentView& segment : tile.segments) {
      // The start is rounded up and the end down, which leaves out pages shared with tables or
      // with the kept tile. With 4096-byte pages, data from 5000 to 21384 gives 8192 to 20480,
      // three whole pages.
      const auto begin = (reinterpret_cast<std::uintptr_t>(segment.data.data()) + page - 1) / page * page;
      const auto end =
          (reinterpret_cast<std::uintptr_t>(segment.data.data()) + segment.data.size()) / page * page;
      // Data that covers no whole page can give a begin at or past the end. Without this test the
      // unsigned difference could wrap to a huge length.
      if (begin < end) pages.emplace_back(reinterpret_cast<const std::uint8_t*>(begin), end - begin);
    }
  }
  return pages;
}

TEST_CASE("a view and one tile's image read the tables and that tile's segments, no other segment data") {
  // Tiles laid out as compilers lay them out: segments of 16 KiB each,
  // every tile planned and sliced.
  Application app = tests::populated_sample();
  app.tiles.clear();
  app.profile_tiles.clear();
  app.inputs = {Binding{.name = "x", .dtype = "u8", .shape = {8}, .slices = {}}};
  for (std::uint32_t t = 0; t < 6; ++t) {
    TileImage tile{.physical_tile = t, .segments = {}};
    for (std::uint32_t s = 0; s < 4; ++s) {
      // Segment addresses lie 0x8000 apart, twice the segment size, so the segments do not
      // overlap. The fill byte t * 4 + s runs from 0 to 23 without repeats; tile 3 has 12 to 15,
      // so data from another tile would show in its image.
      tile.segments.push_back(
          Segment{.address = 0x4C000 + s * 0x8000,
                  .memory_size = 0x4000,
                  .data = std::vector<std::uint8_t>(0x4000, static_cast<std::uint8_t>(t * 4 + s)),
                  .flags = s});
    }
    app.tiles.push_back(std::move(tile));
    app.profile_tiles.push_back(
        {.physical_tile = t, .steps = {ProfileStep{.operation = "op", .kernel = "k"}}});
    app.inputs[0].slices.push_back({.tile = t, .tile_address = 0xC0000, .file_offset = t * 8ull, .size = 8});
  }
  const auto bytes = stored(app);
  constexpr std::uint32_t kTile = 3;
  // A copy on pages of its own, the other tiles' data pages made unreadable:
  // reading one of them ends the test with a fault.
  const std::size_t mapped = (bytes.size() + 0xFFFF) & ~std::size_t{0xFFFF};
  void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(region != MAP_FAILED);
  std::memcpy(region, bytes.data(), bytes.size());
  const std::span<const std::uint8_t> copy(static_cast<const std::uint8_t*>(region), bytes.size());
  // The pages are found before the first mprotect, because finding them opens a view of the same
  // copy.
  const auto hidden = other_tiles_data_pages(copy, kTile);
  std::size_t hidden_bytes = 0;
  for (const auto pages : hidden) {
    // The cast is there because mprotect takes a non-const pointer; the memory itself was mapped
    // writable.
    REQUIRE(mprotect(const_cast<std::uint8_t*>(pages.data()), pages.size(), PROT_NONE) == 0);
    hidden_bytes += pages.size();
  }
  // This guards against a test that hides almost nothing and so passes without proof. Five tiles
  // of four segments, each 16384 bytes less two pages of 4096, make at least 163840 hidden bytes.
  CHECK(hidden_bytes >= 5 * 4 * (0x4000 - 2 * 4096));  // the other tiles' data, bar a page at each end
  {
    // The image is compared with the one from the application in ordinary memory, and the slice
    // count shows that the tables could be read. The inner scope destroys the view before the
    // region under it is unmapped.
    const PackageView view = ok(PackageView::open(copy));
    CHECK(ok(view.tile_image(kTile)) == ok(app.tile_image(kTile)));
    CHECK(view.input_outlines()[0].slice_count == 6);
  }
  munmap(region, mapped);
}

TEST_CASE("opening a view emits the events of a read") {
  const auto bytes = stored(tests::populated_sample());
  std::vector<std::string> read_events;
  {
    // The first log lives in its own scope and is gone before the second one starts, so the two
    // recordings do not overlap. Its messages are copied out first.
    testing::EventLog log;
    ok(Application::read(bytes));
    read_events = log.messages();
  }
  testing::EventLog log;
  ok(PackageView::open(bytes));
  // The whole lists are compared, so a missing, extra or reordered event fails the case as well as
  // a changed text.
  CHECK(log.messages() == read_events);
}

}  // namespace
}  // namespace morvex_package

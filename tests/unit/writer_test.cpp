/*
 * Checks the exact bytes that packages and profile reports are stored as, and what a write reports
 * while it runs or fails. Fixture builders return a fresh value, and stored() turns it into a byte
 * vector. StoredMessage opens those bytes with the Cap'n Proto reader to look at raw data
 * sections, pointers and object addresses, while digest and words_of compare the bytes themselves
 * with pinned values. Reading a package back would not show such things, because accessors hide
 * defaults and object order. Tests that look at events create an EventLog before they write, since
 * the log is not passed to the writer.
 */
#include <cstring>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "demo_package.hpp"
#include "failure.hpp"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "random_package.hpp"
#include "wire_values.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;

// Copies with memcpy because the offset need not be aligned for a 32-bit load. The value comes out
// in host byte order, so the expected numbers hold on a little-endian host. The caller has to make
// sure that offset + 4 lies within the bytes.
std::uint32_t u32_at(kj::ArrayPtr<const capnp::byte> bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.begin() + offset, sizeof value);
  return value;
}

// The populated package with every list filled, bindings and entry points
// included, so that every struct kind is written.
Application every_record() {
  // The size and order tests take the first element of these lists, so the lists must not be
  // empty. The "every record" pin covers the same value, so a change here or in populated_sample()
  // changes that pin too.
  Application app = tests::populated_sample();
  // The one slice covers the whole binding: 2 x 2 values of 4 bytes are 16 bytes.
  app.inputs = {Binding{.name = "in",
                        .dtype = "f32",
                        .shape = {2, 2},
                        .slices = {{.tile = 0, .tile_address = 0x4C000, .file_offset = 0, .size = 16}}}};
  app.entry_points = {EntryPoint{.name = "main", .command = 1, .external_syncs = 2}};
  return app;
}

// Reads a stored message with the stock reader, for looking at its bytes.
struct StoredMessage {
  explicit StoredMessage(const std::vector<std::uint8_t>& bytes)
      : words(testing::aligned_words(bytes)), reader(words, capnp_reader_options()) {}
  // The returned reader points into this object's words instead of owning a copy, so the
  // StoredMessage must outlive whatever is read through it.
  wire::Application::Reader root() { return reader.getRoot<wire::Application>(); }

  // Declared before the reader because members are initialized in declaration order and the reader
  // refers to this array. It is also destroyed after the reader for the same reason.
  kj::Array<capnp::word> words;
  capnp::FlatArrayMessageReader reader;
};

// Checks the struct size that a list carries for its elements, given in 8-byte data words and in
// pointers. It is a template so that readers of different generated list types can be passed
// directly.
template <class List>
void check_element_size(List list, unsigned data_words, unsigned pointers) {
  // Viewing the list as untyped structs gives the section sizes as stored. Typed accessors would
  // return defaults for a section that is too short and so hide a wrong size.
  const capnp::List<capnp::AnyStruct>::Reader elements =
      capnp::AnyList::Reader(list).as<capnp::List<capnp::AnyStruct>>();
  // An empty list has no element to measure, so the test stops here before indexing one.
  REQUIRE(elements.size() > 0);
  CHECK(elements[0].getDataSection().size() == data_words * 8);
  CHECK(elements[0].getPointerSection().size() == pointers);
}

TEST_CASE("the header is stored at its fixed positions") {
  const auto bytes = stored(tests::sample());
  CHECK(u32_at(kj::arrayPtr(bytes.data(), bytes.size()), 0) == 0);  // one segment
  StoredMessage message(bytes);
  const capnp::AnyStruct::Reader root = message.root();
  const auto data = root.getDataSection();
  // The reads below go up to offset 12 + 4 = 16, so a shorter section must end the test before
  // they run.
  REQUIRE(data.size() == 16);
  CHECK(u32_at(data, 0) == 5);
  CHECK(u32_at(data, 4) == 0x4C000);
  CHECK(u32_at(data, 8) == 0x9C000);
  CHECK(u32_at(data, 12) == 0);
  CHECK(std::string(message.root().getTarget().cStr()) == "morvex21");
  CHECK(std::string(message.root().getCompilerVersion().cStr()) == "0.1.0");
}

TEST_CASE("every text is set and every list created, even when empty") {
  Application app = tests::sample();
  app.compiler_version.clear();
  StoredMessage message(stored(app));
  const capnp::AnyStruct::Reader root = message.root();
  // An empty text still stores its terminating NUL and an empty struct list still stores a tag
  // word, so neither needs a null pointer. A null one would mean that the field was never set,
  // which the typed accessors would show as merely empty.
  for (const auto pointer : root.getPointerSection()) CHECK_FALSE(pointer.isNull());
  CHECK(message.root().getTiles().size() == 1);
  CHECK(message.root().getInputs().size() == 0);
  const capnp::AnyStruct::Reader exchange = message.root().getHostExchange();
  for (const auto pointer : exchange.getPointerSection()) CHECK_FALSE(pointer.isNull());

  Application blank_texts = tests::sample();
  // A default step has nothing filled in, which puts the same question to the pointers nested
  // inside a profile plan.
  blank_texts.profile_tiles = {TileProfilePlan{.physical_tile = 0, .steps = {ProfileStep{}}}};
  StoredMessage with_step(stored(blank_texts));
  const capnp::AnyStruct::Reader step = with_step.root().getProfileTiles()[0].getSteps()[0];
  for (const auto pointer : step.getPointerSection()) CHECK_FALSE(pointer.isNull());
}

TEST_CASE("struct list elements carry the sizes of their structs") {
  StoredMessage message(stored(every_record()));
  const auto root = message.root();
  const auto call = root.getHostExchange().getCalls()[0];
  const auto step = root.getProfileTiles()[0].getSteps()[0];
  // The numbers are data words, then pointers. Tiles carry 2 and 1, which is the 0x00010002 in the
  // upper half of the tile list's tag word in the pinned message further down.
  check_element_size(root.getTiles(), 2, 1);
  check_element_size(root.getTiles()[0].getSegments(), 2, 1);
  check_element_size(root.getInputs(), 0, 4);
  check_element_size(root.getInputs()[0].getSlices(), 3, 0);
  check_element_size(root.getHostExchange().getPages(), 2, 0);
  check_element_size(root.getHostExchange().getCalls(), 2, 5);
  check_element_size(call.getInputs(), 4, 0);
  check_element_size(root.getEntryPoints(), 1, 1);
  check_element_size(root.getDeviceConfigWrites(), 1, 0);
  check_element_size(root.getProfileTiles(), 1, 1);
  check_element_size(root.getProfileTiles()[0].getSteps(), 3, 4);
  check_element_size(step.getMetadata(), 0, 2);
  check_element_size(step.getExchangeActivities(), 2, 0);
  check_element_size(root.getDebugSymbols(), 1, 1);
  check_element_size(root.getDebugRegions(), 2, 1);
}

// Cap'n Proto stores a number XOR its schema default, so that a default value becomes zero bits: 1
// ^ 1 = 0 and 3 ^ 1 = 2. The typed accessor undoes this, so the test reads the raw field at byte 8
// of the call's data section.
TEST_CASE("invocations are stored XOR their default of 1") {
  for (const auto& [invocations, stored_bits] : {std::pair{1u, 0u}, std::pair{3u, 2u}}) {
    Application app = tests::populated_sample();
    app.host_exchange.calls[0].invocations = invocations;
    StoredMessage message(stored(app));
    const capnp::AnyStruct::Reader call = message.root().getHostExchange().getCalls()[0];
    CHECK(u32_at(call.getDataSection(), 8) == stored_bits);
  }
}

TEST_CASE("values are stored unchanged: top bits, activity order") {
  StoredMessage message(stored(tests::populated_sample()));
  CHECK(message.root().getDeviceConfigWrites()[0].getValue() == 0xC000000D);
  // The start cycles 3 and then 1 are deliberately out of order, so a writer that sorted the
  // activities would fail here.
  const auto activities = message.root().getProfileTiles()[0].getSteps()[0].getExchangeActivities();
  CHECK(activities[0].getStartCycle() == 3);
  CHECK(activities[1].getStartCycle() == 1);
  CHECK(message.root().getDebugRegions()[0].getPhysicalTile() == 0xFFFFFFFF);
}

// Where an object starts in the message. Only lists without pointers have
// raw bytes; objects with pointers are located through their first text.
const capnp::byte* start_of(capnp::AnyList::Reader list) { return list.getRawBytes().begin(); }
// A text or data reader points straight at its content in the message, so these addresses can be
// compared with those of lists.
const capnp::byte* start_of(capnp::Text::Reader text) {
  return reinterpret_cast<const capnp::byte*>(text.begin());
}
const capnp::byte* start_of(capnp::Data::Reader data) { return data.begin(); }

// The message builder hands out space in the order in which objects are created, so a lower
// address means an earlier creation. The checks follow that order within a host call, within a
// profile step, and then across the root's fields, using one nested object to stand for each
// field.
TEST_CASE("fields are created in the stored order") {
  StoredMessage message(stored(every_record()));
  const auto call = message.root().getHostExchange().getCalls()[0];
  // A host call's batch ends come before its slices.
  CHECK(start_of(call.getName()) < start_of(call.getInputBatchEnds()));
  CHECK(start_of(call.getInputBatchEnds()) < start_of(call.getOutputBatchEnds()));
  CHECK(start_of(call.getOutputBatchEnds()) < start_of(call.getInputs()));
  CHECK(start_of(call.getInputs()) < start_of(call.getOutputs()));
  const auto step = message.root().getProfileTiles()[0].getSteps()[0];
  CHECK(start_of(step.getOperation()) < start_of(step.getKernel()));
  CHECK(start_of(step.getKernel()) < start_of(step.getMetadata()[0].getName()));
  CHECK(start_of(step.getMetadata()[0].getName()) < start_of(step.getMetadata()[0].getValue()));
  CHECK(start_of(step.getMetadata()[0].getValue()) < start_of(step.getExchangeActivities()));
  const auto root = message.root();
  CHECK(start_of(root.getCompilerVersion()) < start_of(root.getTarget()));
  CHECK(start_of(root.getTarget()) < start_of(root.getTiles()[0].getSegments()[0].getData()));
  CHECK(start_of(root.getTiles()[0].getSegments()[0].getData()) < start_of(root.getInputs()[0].getName()));
  CHECK(start_of(root.getInputs()[0].getName()) < start_of(root.getHostExchange().getCalls()[0].getName()));
  CHECK(start_of(call.getOutputs()) < start_of(root.getEntryPoints()[0].getName()));
  CHECK(start_of(root.getEntryPoints()[0].getName()) < start_of(root.getDeviceConfigWrites()));
  CHECK(start_of(root.getDeviceConfigWrites()) < start_of(step.getOperation()));
  CHECK(start_of(step.getExchangeActivities()) < start_of(root.getDebugSymbols()[0].getName()));
  CHECK(start_of(root.getDebugSymbols()[0].getName()) < start_of(root.getDebugRegions()[0].getName()));
}

// FNV-1a over every stored byte: any change to what is written, however
// small, changes the digest.
std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  // XOR comes before the multiplication, and the product wraps modulo 2^64, which is well defined
  // for unsigned integers. The order of the bytes therefore matters as well as their values.
  for (const auto byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
  return hash;
}

struct PinCase {
  const char* name;
  // A plain function pointer, which the capture-free lambdas below convert to. The bytes are thus
  // built when the test runs, not when the table is initialized.
  std::vector<std::uint8_t> (*bytes)();
  std::size_t size;
  std::uint64_t digest;
};

// The generator is created anew from the seed on each call, so the result does not depend on which
// cases ran before it.
std::vector<std::uint8_t> random_package_bytes(std::uint64_t seed, std::uint32_t scale) {
  demo::SeededRandom random(seed);
  return stored(demo::random_package(random, scale));
}

std::vector<std::uint8_t> random_report_bytes(std::uint64_t seed, std::uint32_t scale) {
  demo::SeededRandom random(seed);
  return stored(demo::random_report(random, scale));
}

// Each row depends on its generator as well as on the writer, so a change to either one moves the
// size or the digest. An intended change of layout needs both numbers updated together.
const PinCase kPinCases[] = {
    {"every record", [] { return stored(every_record()); }, 960, 2571189466112608239u},
    {"demo package of 3 tiles", [] { return stored(demo::demo_run(3).package); }, 6832,
     16669403254603835574u},
    {"random package, seed 1", [] { return random_package_bytes(1, 4); }, 3536, 3794514256535859785u},
    {"random package, seed 2", [] { return random_package_bytes(2, 6); }, 4840, 1586005603803972584u},
    {"random report, seed 5", [] { return random_report_bytes(5, 8); }, 2200, 8592094955049993845u},
};

TEST_CASE("stored bytes are pinned") {
  for (const auto& pin : kPinCases) {
    INFO(std::string(pin.name));
    const auto bytes = pin.bytes();
    // Size and digest are checked separately and without stopping. A wrong digest with the right
    // size points to changed or moved content, while a wrong size points to added or missing
    // objects.
    CHECK(bytes.size() == pin.size);
    CHECK(digest(bytes) == pin.digest);
  }
}

// One input binding and a host exchange with a page, an attach order and a
// call: the fields whose creation order only the stored bytes show, since
// any order reads back equal.
Application bindings_and_exchange() {
  // Page 7 is the command page, the sole page listed, the one in the attach order and the one the
  // input slice uses, so these references agree with each other.
  Application app = tests::sample();
  app.inputs = {Binding{.name = "in",
                        .dtype = "f32",
                        .shape = {2, 3},
                        .slices = {{.tile = 0, .tile_address = 0x4C000, .file_offset = 0, .size = 4}}}};
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 7,
      .command_offset = 0,
      .pages = {{.index = 7, .size = 0x1000}},
      .attach_order = {7},
      .calls = {HostCall{.name = "call",
                         .command = 2,
                         .phases = 1,
                         .inputs = {{.page = 7, .page_offset = 4, .file_offset = 0, .size = 4}},
                         .input_batch_ends = {1}}},
  };
  return app;
}

// The stored message as little-endian words.
std::vector<std::uint64_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint64_t> words(bytes.size() / 8, 0);
  // Byte i goes to bits 8 * (i % 8) of word i / 8, so byte 4 with value 0x47 makes the first word
  // 0x0000004700000000. Shifting instead of copying gives the same words on any host. Bytes after
  // the last full word are dropped.
  for (std::size_t i = 0; i < words.size() * 8; ++i) words[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  return words;
}

// Swapping the creation of two fields reads back equal but moves objects,
// so only the bytes show it.
TEST_CASE("a package with bindings and a host exchange is stored byte for byte as pinned") {
  // A list pointer holds its distance in words above the two lowest bits, and the element count
  // above three size bits in its upper half. For the compiler version, 0x2d >> 2 = 11 words past
  // the pointer's end leads to "0.1.0", and 0x32 >> 3 = 6 counts its five characters and the NUL.
  // Empty struct lists still take one tag word, which gives the element size with a count of zero.
  const std::vector<std::uint64_t> expected = {
      0x0000004700000000, 0x000c000200000000,                      // one segment of 71 words; the root
      0x0004c00000000005, 0x000000000009c000,                      // version, memory base and size
      0x000000320000002d, 0x0000004a0000002d, 0x0000001f00000031,  // compiler version, target, tiles
      0x0000002700000051, 0x000000070000007d, 0x000000070000007d,  // inputs, outputs, weights
      0x000300020000007c, 0x00000007000000dd, 0x00000007000000dd,  // host exchange, entry points, writes
      0x00000007000000dd, 0x00000007000000dd, 0x00000007000000dd,  // plans, symbols, regions
      0x000000302e312e30, 0x3132786576726f6d, 0x0000000000000000,  // "0.1.0", "morvex21"
      0x0001000200000004, 0x0004c00000000000, 0x0004c2000004c100,  // the tile
      0x0000001f00000001, 0x0001000200000004, 0x000000080004c000,  // its segment
      0x0000000000000005, 0x0000002200000001, 0x0000000004030201,  // and the segment's data
      0x0004000000000004, 0x0000001a0000000d, 0x000000220000000d,  // inputs: binding name, dtype,
      0x000000140000000d, 0x0000001f0000000d,                      // shape, slices
      0x0000000000006e69, 0x0000000000323366, 0x0000000300000002,  // "in", "f32", {2, 3}
      0x0000000300000004, 0x0004c00000000000, 0x0000000000000000,  // the slice: tile 0 at 0x4C000,
      0x0000000000000004, 0x0004000000000000, 0x0004000000000000,  // size 4; no outputs, no weights
      0x0000000700000001, 0x0000000000000000,                      // host exchange:
      0x0000001700000009, 0x0000000c00000011, 0x0000003f00000011,  // pages, attach order, calls
      0x0000000200000004, 0x0000000000000007, 0x0000000000001000,  // page 7
      0x0000000000000007,                                          // attach order {7}
      0x0005000200000004, 0x0000000100000002, 0x0000000000000000,  // the call:
      0x0000002a00000011, 0x0000002700000015, 0x0000000700000025,  // name, inputs, outputs,
      0x0000000c00000009, 0x0000000400000009,                      // input and output batch ends
      0x000000006c6c6163, 0x0000000000000001,                      // "call", {1}
      0x0000000400000004, 0x0000000000000007, 0x0000000000000004,  // the input slice: page 7, offset 4,
      0x0000000000000000, 0x0000000000000004, 0x0000000400000000,  // file offset 0, size 4; no outputs
      0x0001000100000000, 0x0000000100000000, 0x0001000100000000,  // no entry points, writes, plans,
      0x0001000100000000, 0x0001000200000000,                      // symbols or regions
  };
  const auto bytes = stored(bindings_and_exchange());
  // words_of ignores an incomplete last word, so without this check extra trailing bytes could go
  // unnoticed.
  REQUIRE(bytes.size() % 8 == 0);
  CHECK(words_of(bytes) == expected);
}

TEST_CASE("writing is deterministic, and appends") {
  const Application app = every_record();
  const auto first = stored(app);
  CHECK(stored(app) == first);

  std::vector<std::uint8_t> appended = {0xAA, 0xBB};
  ok(app.write(appended));
  // std::equal below reads first.size() bytes from offset 2, so the length must be right before it
  // runs.
  REQUIRE(appended.size() == first.size() + 2);
  CHECK(std::equal(first.begin(), first.end(), appended.begin() + 2));

  kj::VectorOutputStream stream;
  ok(app.write(stream));
  const auto streamed = stream.getArray();
  CHECK(std::vector<std::uint8_t>(streamed.begin(), streamed.end()) == first);
}

TEST_CASE("a large package spans several segments and reads back equal") {
  Application app = tests::sample();
  app.tiles[0].segments = {
      Segment{.address = 0x4C000, .memory_size = 0x20000, .data = std::vector<std::uint8_t>(0x20000, 0x5A)}};
  const auto bytes = stored(app);
  // The message starts with its segment count minus one, so a value above zero means at least two
  // segments. The 0x20000 bytes of tile data alone take 16384 words.
  CHECK(u32_at(kj::arrayPtr(bytes.data(), bytes.size()), 0) > 0);
  CHECK(ok(Application::read(bytes)) == app);
}

TEST_CASE("an invalid package writes nothing and emits nothing") {
  // The log is there to show that validation comes before the first event, just as the empty
  // vector shows that it comes before any output.
  testing::EventLog log;
  std::vector<std::uint8_t> bytes;
  const auto result = Application{}.write(bytes);
  REQUIRE_FALSE(result.has_value());
  CHECK(result.error() == testing::invalid("application has no tiles"));
  CHECK(bytes.empty());
  CHECK(log.events.empty());
}

TEST_CASE("a write emits two events around the message") {
  testing::EventLog log;
  Application app = tests::sample();
  // The sample has one tile, so the added one makes the event's "tiles" field 2.
  app.tiles.push_back(TileImage{.physical_tile = 1});
  stored(app);
  REQUIRE(log.events.size() == 2);
  CHECK(log.events[0].level == diagnostics::Level::Info);
  CHECK(log.events[0].target == "morvex_package");
  CHECK(log.events[0].message == "writing application package");
  REQUIRE(log.events[0].fields.size() == 1);
  CHECK(log.events[0].fields[0].first == "tiles");
  CHECK(std::get<std::uint64_t>(log.events[0].fields[0].second) == 2);
  CHECK(log.events[1].message == "application package written");
  CHECK(log.events[1].fields.empty());
}

// A stream that takes `capacity` bytes and then fails.
class FailingStream : public kj::OutputStream {
 public:
  explicit FailingStream(std::size_t capacity) : capacity_(capacity) {}
  void write(const void*, size_t size) override {
    // Testing before subtracting keeps the unsigned capacity from wrapping. A write that does not
    // fit takes nothing and throws, while one that fits exactly is accepted.
    if (size > capacity_) KJ_FAIL_REQUIRE("disk full");
    capacity_ -= size;
  }

 private:
  std::size_t capacity_;
};

TEST_CASE("a failing output stream is reported as a message error after the first event") {
  testing::EventLog log;
  // Four bytes are fewer than the 8-byte header of even the smallest message, so the write cannot
  // complete.
  FailingStream stream(4);
  const auto result = tests::sample().write(stream);
  REQUIRE_FALSE(result.has_value());
  REQUIRE(result.error().get_if<PackageError::Capnp>() != nullptr);
  CHECK(result.error().get_if<PackageError::Capnp>()->description.find("disk full") != std::string::npos);
  // The closing event must be absent, because it would announce a package that was not fully
  // written.
  CHECK(log.messages() == std::vector<std::string>{"writing application package"});
}

TEST_CASE("a list too long for a message fails cleanly instead of being truncated") {
  constexpr std::size_t kLimit = (std::size_t{1} << 29) - 1;
  CHECK(detail::list_size(0) == 0);
  CHECK(detail::list_size(kLimit) == kLimit);
  // The first count is one past the limit. The second would become 3 if cut to 32 bits, a size
  // that looks valid, so the check has to happen on the full std::size_t value.
  for (const std::size_t count : {kLimit + 1, (std::size_t{1} << 32) + 3}) {
    // guarded turns the failure inside list_size into an error result, which lets the test inspect
    // its description.
    const auto result = detail::guarded([&]() -> Result<unsigned int> { return detail::list_size(count); });
    REQUIRE_FALSE(result.has_value());
    REQUIRE(result.error().get_if<PackageError::Capnp>() != nullptr);
    CHECK(result.error().get_if<PackageError::Capnp>()->description ==
          "a list of " + std::to_string(count) +
              " elements exceeds the 536870911 elements a message list can hold");
  }
}

}  // namespace
}  // namespace morvex_package

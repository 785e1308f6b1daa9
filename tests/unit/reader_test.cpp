/*
 * Encodes fixture packages to wire bytes and checks that they read back as the same value, or fail
 * with the expected error. Valid bytes come from the fixtures through stored(), and damaged ones
 * are made by passing a lambda to testing::rewrite, which edits the message through its wire
 * builder. The results of Application::read from a span are compared with the stream form and with
 * PackageView::open in the tests that cover them, so the entry points have to agree. The large
 * groups of cases sit in tables of name and lambda, and a loop runs each entry against freshly
 * rewritten bytes. The last tests look at the diagnostic events of a read instead of its value.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "profile.capnp.h"

namespace morvex_package {
namespace {

using testing::any;
using testing::invalid;
using testing::ok;
using testing::stored;
using Root = wire::Application::Builder;
using ReportRoot = wire::Profile::Builder;

// Wraps bytes without any UTF-8 check, so that bad text can be put into a message. The length
// comes from strlen, so the bytes need a terminating NUL and cannot contain one earlier. The
// reader only points at the bytes, which works here because the callers pass string literals.
capnp::Text::Reader raw_text(const char* bytes) { return capnp::Text::Reader(bytes, std::strlen(bytes)); }

// valid_up_to counts the good bytes before the fault. error_len is the length of the rejected
// sequence, or empty when the text ends in the middle of one. "morv\xffx21" gives 4 and 1, while
// "0.\xe2\x82" gives 2 and no length. An encoded surrogate such as "ab\xed\xa0\x80" gives 2 and 1,
// because \xed cannot be followed by \xa0 and so only the first byte is counted.
PackageError utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  return PackageError::Utf8{valid_up_to, error_len};
}

// The error of a read that must fail; a read that succeeds shows as one.
template <class T>
PackageError error_of(const Result<T>& result) {
  // A read that succeeds by mistake becomes an error no test expects, so the caller's comparison
  // fails with a readable text and error() is not called on a value.
  return result ? invalid("read successfully") : result.error();
}

// Looks only at which alternative the error holds, so tests using it do not depend on the wording
// of a library message.
bool is_capnp(const PackageError& error) { return error.get_if<PackageError::Capnp>() != nullptr; }

TEST_CASE("the populated package reads back equal, from a span and from a stream") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  CHECK(ok(Application::read(bytes)) == app);
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  CHECK(ok(Application::read(stream)) == app);
}

TEST_CASE("bytes after the message are never looked at") {
  const Application app = tests::sample();
  auto bytes = stored(app);
  const std::size_t message_size = bytes.size();
  // Four 0xFF bytes would announce a huge segment count if they were taken for the start of
  // another message, so a reader that went on past the end would fail here.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  CHECK(ok(Application::read(bytes)) == app);

  // The stream form leaves the stream just after the message.
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  CHECK(ok(Application::read(stream)) == app);
  std::uint8_t rest[8];
  // Up to eight bytes are asked for but only the five appended ones are left, so the count shows
  // that the read consumed exactly the message. A reader that buffered ahead would leave fewer.
  CHECK(stream.tryRead(rest, 1, sizeof rest) == bytes.size() - message_size);
  CHECK(rest[4] == 0x01);
}

TEST_CASE("two messages back to back read one after the other from a stream") {
  Application second = tests::populated_sample();
  // Makes the second message differ from the plain populated sample, so the last check cannot pass
  // on some other copy of the fixture.
  second.compiler_version = "second";
  std::vector<std::uint8_t> bytes = stored(tests::sample());
  // The message goes after the bytes already in the vector, which is what places the two back to
  // back.
  ok(second.write(bytes));
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  CHECK(ok(Application::read(stream)) == tests::sample());
  CHECK(ok(Application::read(stream)) == second);
}

TEST_CASE("a span that is not word aligned reads the same") {
  const Application app = tests::populated_sample();
  const auto bytes = stored(app);
  // One spare byte in front moves the message to an odd address, which cannot be aligned to the
  // eight-byte words of Cap'n Proto.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  CHECK(ok(Application::read(std::span(shifted).subspan(1))) == app);
}

struct CraftCase {
  const char* name;
  // The builder is passed by value but is only a handle into the message, so changes made through
  // the copy land in the message being rewritten.
  std::function<void(Root)> mutate;
  std::optional<PackageError> expected;  // nothing: reads successfully
};

// Each case stores the populated package, changes its message at the wire
// level and reads it back.
const std::vector<CraftCase> kCraftCases = {
    {"schema version 4", [](Root r) { r.setSchemaVersion(4); }, invalid("incompatible package header")},
    {"schema version 6", [](Root r) { r.setSchemaVersion(6); }, invalid("incompatible package header")},
    {"other target", [](Root r) { r.setTarget("morvex22"); }, invalid("incompatible package header")},
    {"empty target", [](Root r) { r.setTarget(""); }, invalid("incompatible package header")},
    {"null target", [](Root r) { r.disownTarget(); }, invalid("incompatible package header")},
    {"memory base one more", [](Root r) { r.setTileMemoryBase(0x4C001); },
     invalid("incompatible package header")},
    {"memory base one less", [](Root r) { r.setTileMemoryBase(0x4BFFF); },
     invalid("incompatible package header")},
    {"memory size differs", [](Root r) { r.setTileMemorySize(0x9C001); },
     invalid("incompatible package header")},
    {"wrong version hides a bad target",
     [](Root r) {
       // Two faults at once pin down the order of the checks: the version is compared before the
       // target is decoded, so the bad bytes are not reported.
       r.setSchemaVersion(4);
       r.setTarget(raw_text("\xff"));
     },
     invalid("incompatible package header")},
    {"target not UTF-8", [](Root r) { r.setTarget(raw_text("morv\xffx21")); }, utf8(4, 1)},
    {"bad target hides a wrong memory base",
     [](Root r) {
       // The reverse order for the memory base: the target is decoded first. These are the first
       // two bytes of a three-byte sequence and the text ends there, hence 0 valid bytes and no
       // error length.
       r.setTarget(raw_text("\xe2\x82"));
       r.setTileMemoryBase(0);
     },
     utf8(0, std::nullopt)},
    {"compiler version ends inside a sequence", [](Root r) { r.setCompilerVersion(raw_text("0.\xe2\x82")); },
     utf8(2, std::nullopt)},
    {"surrogate in a binding name", [](Root r) { r.initInputs(1)[0].setName(raw_text("ab\xed\xa0\x80")); },
     utf8(2, 1)},
    {"metadata value not UTF-8",
     [](Root r) { r.getProfileTiles()[0].getSteps()[0].getMetadata()[0].setValue(raw_text("\xc0\xaf")); },
     utf8(0, 1)},
    {"host call name not UTF-8",
     [](Root r) { r.getHostExchange().getCalls()[0].setName(raw_text("ok\xf4\x90")); }, utf8(2, 1)},
    {"step kind 4",
     [](Root r) { r.getProfileTiles()[0].getSteps()[0].setKind(static_cast<wire::StepKind>(4)); },
     PackageError::SchemaEnum{4}},
    {"exchange activity kind 3",
     [](Root r) {
       // The cast puts a number on the wire that the reader does not accept as a kind. The error
       // carries that raw number, so 3 goes in and SchemaEnum{3} comes out.
       r.getProfileTiles()[0].getSteps()[0].getExchangeActivities()[1].setKind(
           static_cast<wire::ExchangeActivityKind>(3));
     },
     PackageError::SchemaEnum{3}},
    {"text fails before a later enum",
     [](Root r) {
       // Both fields of one step are bad, and the error for the operation shows that it is decoded
       // before the kind. The order of the two setters has no influence, since the reader sees
       // only the finished message.
       auto step = r.getProfileTiles()[0].getSteps()[0];
       step.setKind(static_cast<wire::StepKind>(9));
       step.setOperation(raw_text("\x80"));
     },
     utf8(0, 1)},
    {"no tiles", [](Root r) { r.initTiles(0); }, invalid("application has no tiles")},
    {"null tiles", [](Root r) { r.disownTiles(); }, invalid("application has no tiles")},
    {"breaks a rule after decoding", [](Root r) { r.getDeviceConfigWrites()[0].setOffset(2); },
     invalid("unaligned or duplicate device configuration write")},
    // Tiles are checked as they are decoded; that must change no result.
    {"a tile fault does not hide a later decoding error",
     [](Root r) {
       // The tile comes earlier in decoding than the debug symbol, yet the symbol's error has to
       // win. A tile fault must therefore be held back until the remaining fields are decoded.
       r.getTiles()[0].getSegments()[0].setAddress(0);
       r.getDebugSymbols()[0].setName(raw_text("\xff"));
     },
     utf8(0, 1)},
    {"an earlier rule is reported before a tile fault",
     [](Root r) {
       // Here everything decodes and two rules are broken. The device configuration rule ranks
       // before the tile rules, so a tile fault found early must still wait for it.
       r.getTiles()[0].getSegments()[0].setAddress(0);
       r.getDeviceConfigWrites()[0].setOffset(2);
     },
     invalid("unaligned or duplicate device configuration write")},
    {"host call stored with zero invocations",
     [](Root r) { r.getHostExchange().getCalls()[0].setInvocations(0); },
     invalid("host call batched has no invocations")},
};

TEST_CASE("damaged messages: the exact error of each") {
  const auto bytes = stored(tests::populated_sample());
  for (const auto& c : kCraftCases) {
    CAPTURE(c.name);
    // The stored bytes are const and each case gets its own rewritten copy, so no damage carries
    // over to the next case.
    const auto damaged = testing::rewrite<wire::Application>(bytes, c.mutate);
    const auto result = Application::read(damaged);
    REQUIRE_FALSE(result.has_value());
    CHECK(result.error() == *c.expected);
    const auto view = PackageView::open(damaged);
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == *c.expected);
  }
}

// The populated package with a binding in each list and an entry point, so
// that it holds every text field a package has.
Application every_text() {
  // The cases in kTextCases index element 0 of each list directly, so a list left empty here would
  // break the case itself before any text was checked.
  Application app = tests::populated_sample();
  const auto binding = [](std::string name) {
    return Binding{.name = std::move(name), .dtype = "f32", .shape = {4}, .slices = {}};
  };
  app.inputs = {binding("in")};
  app.outputs = {binding("out")};
  app.weights = {binding("weight")};
  app.entry_points = {EntryPoint{.name = "main", .command = 1, .external_syncs = 0}};
  return app;
}

// Which text of a package, or of a report, holds the bad bytes.
struct TextCase {
  const char* field;
  // Set for package cases and empty for report cases. The test uses this to choose which of the
  // two formats to rewrite and read.
  std::function<void(Root)> in_package;
  std::function<void(ReportRoot)> in_report;
};

// Bytes that are not UTF-8 after one valid byte.
const capnp::Text::Reader kBadText = raw_text("a\xff");

// This and the next helper return handles into the message, so a setter called on the result
// changes the message itself.
wire::Step::Builder planned_step(Root r) { return r.getProfileTiles()[0].getSteps()[0]; }
wire::Step::Builder sampled_step(ReportRoot r) { return r.getTiles()[0].getSamples()[0].getStep(); }

const std::vector<TextCase> kTextCases = {
    {"compiler version", [](Root r) { r.setCompilerVersion(kBadText); }, {}},
    {"target", [](Root r) { r.setTarget(kBadText); }, {}},
    {"input name", [](Root r) { r.getInputs()[0].setName(kBadText); }, {}},
    {"input dtype", [](Root r) { r.getInputs()[0].setDtype(kBadText); }, {}},
    {"output name", [](Root r) { r.getOutputs()[0].setName(kBadText); }, {}},
    {"output dtype", [](Root r) { r.getOutputs()[0].setDtype(kBadText); }, {}},
    {"weight name", [](Root r) { r.getWeights()[0].setName(kBadText); }, {}},
    {"weight dtype", [](Root r) { r.getWeights()[0].setDtype(kBadText); }, {}},
    {"host call name", [](Root r) { r.getHostExchange().getCalls()[0].setName(kBadText); }, {}},
    {"entry point name", [](Root r) { r.getEntryPoints()[0].setName(kBadText); }, {}},
    {"planned step operation", [](Root r) { planned_step(r).setOperation(kBadText); }, {}},
    {"planned step kernel", [](Root r) { planned_step(r).setKernel(kBadText); }, {}},
    {"planned step metadata name", [](Root r) { planned_step(r).getMetadata()[0].setName(kBadText); }, {}},
    {"planned step metadata value", [](Root r) { planned_step(r).getMetadata()[0].setValue(kBadText); }, {}},
    {"debug symbol name", [](Root r) { r.getDebugSymbols()[0].setName(kBadText); }, {}},
    {"debug region name", [](Root r) { r.getDebugRegions()[0].setName(kBadText); }, {}},
    {"report step operation", {}, [](ReportRoot r) { sampled_step(r).setOperation(kBadText); }},
    {"report step kernel", {}, [](ReportRoot r) { sampled_step(r).setKernel(kBadText); }},
    {"report step metadata name",
     {},
     [](ReportRoot r) { sampled_step(r).getMetadata()[0].setName(kBadText); }},
    {"report step metadata value",
     {},
     [](ReportRoot r) { sampled_step(r).getMetadata()[0].setValue(kBadText); }},
};

TEST_CASE("every text of a package and of a report is checked for UTF-8") {
  const auto package = stored(every_text());
  // The undamaged package must be valid first, otherwise a case below could fail for a reason
  // other than its bad text.
  REQUIRE(ok(Application::read(package)) == every_text());
  // Reuses the planned step as a sample, so the report has an operation, a kernel and a metadata
  // entry for the report cases to spoil.
  const ProfileReport report{
      .clock_hz = 1,
      .tiles = {
          TileProfile{.physical_tile = 0, .samples = {{.step = every_text().profile_tiles[0].steps[0]}}}}};
  const auto report_bytes = stored(report);
  for (const auto& c : kTextCases) {
    CAPTURE(c.field);
    const auto error =
        c.in_package
            ? error_of(Application::read(testing::rewrite<wire::Application>(package, c.in_package)))
            : error_of(ProfileReport::read(testing::rewrite<wire::Profile>(report_bytes, c.in_report)));
    // The same value fits each case because they share kBadText: one valid byte, then one rejected
    // byte.
    CHECK(error == utf8(1, 1));
    if (c.in_package) {
      CHECK(error_of(PackageView::open(testing::rewrite<wire::Application>(package, c.in_package))) ==
            utf8(1, 1));
    }
  }
}

// Typed setters cannot store a pointer of the wrong kind, so these cases go through the untyped
// view. The numbers in brackets are pointer slots of the wire struct, not positions in the schema
// text, and have to follow if the layout changes.
const std::vector<std::pair<const char*, std::function<void(Root)>>> kWrongPointerCases = {
    {"tiles as a struct", [](Root r) { any(r).getPointerSection()[2].initAsAnyStruct(1, 0); }},
    {"target as a list", [](Root r) { any(r).getPointerSection()[1].initAsListOfAnyStruct(1, 0, 2); }},
    {"host exchange as a list",
     [](Root r) {
       any(r).getPointerSection()[6].setAs<capnp::List<std::uint32_t>>({1, 2});
     }},
    {"segment data as a struct",
     [](Root r) { any(r.getTiles()[0].getSegments()[0]).getPointerSection()[0].initAsAnyStruct(1, 0); }},
    {"batch ends as structs",
     [](Root r) {
       // Cap'n Proto accepts a struct list in place of a number list if the structs have data to
       // read the numbers from. Zero data words and one pointer for each element rule that out and
       // force an error.
       any(r.getHostExchange().getCalls()[0]).getPointerSection()[3].initAsListOfAnyStruct(0, 1, 1);
     }},
};

TEST_CASE("pointers of the wrong kind are message errors") {
  const auto bytes = stored(tests::populated_sample());
  for (const auto& c : kWrongPointerCases) {
    CAPTURE(std::string(c.first));
    const auto damaged = testing::rewrite<wire::Application>(bytes, c.second);
    const auto result = Application::read(damaged);
    REQUIRE_FALSE(result.has_value());
    CHECK_MESSAGE(is_capnp(result.error()), testing::printed(result.error()));
    const auto view = PackageView::open(damaged);
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == result.error());
  }
}

TEST_CASE("unset fields read as their defaults") {
  SUBCASE("a null compiler version reads as empty text") {
    // A null text pointer reads as empty text. That is accepted here, unlike for the target,
    // because the compiler version has no required value.
    const auto bytes = testing::rewrite<wire::Application>(stored(tests::populated_sample()),
                                                           [](Root r) { r.disownCompilerVersion(); });
    Application expected = tests::populated_sample();
    expected.compiler_version.clear();
    CHECK(ok(Application::read(bytes)) == expected);
  }
  SUBCASE("a null host exchange reads as the default one") {
    const auto bytes =
        testing::rewrite<wire::Application>(stored(tests::sample()), [](Root r) { r.disownHostExchange(); });
    CHECK(ok(Application::read(bytes)).host_exchange == HostExchange{});
  }
  // Fields past the end of a data section read as their schema default. One word holds just two
  // 32-bit numbers, command and phases, so invocations falls outside it and reads as one, unlike
  // an explicitly stored zero, which is refused.
  SUBCASE("a host call with a one-word data section has one invocation") {
    const auto bytes = testing::rewrite<wire::Application>(stored(tests::populated_sample()), [](Root r) {
      capnp::MallocMessageBuilder scratch;  // the list below replaces the original call
      // Initialising a pointer that is already set clears the old object, so the call is
      // deep-copied into the scratch message first and read from there.
      scratch.setRoot(r.getHostExchange().getCalls()[0].asReader());
      const auto original = scratch.getRoot<wire::HostCall>().asReader();
      // One data word, five pointers and one element, placed in the slot that holds the calls.
      auto calls = any(r.getHostExchange()).getPointerSection()[2].initAsListOfAnyStruct(1, 5, 1);
      auto call = calls[0];
      // Command takes the first four bytes and phases the next four, which fills the eight-byte
      // data section exactly. The raw copy relies on a little-endian machine, as the wire format
      // is little-endian.
      std::uint32_t words[2] = {original.getCommand(), original.getPhases()};
      std::memcpy(call.getDataSection().begin(), words, sizeof words);
      auto pointers = call.getPointerSection();
      pointers[0].setAs<capnp::Text>(original.getName());
      pointers[1].setAs<capnp::List<wire::HostSlice>>(original.getInputs());
      pointers[2].setAs<capnp::List<wire::HostSlice>>(original.getOutputs());
      pointers[3].setAs<capnp::List<std::uint32_t>>(original.getInputBatchEnds());
      pointers[4].setAs<capnp::List<std::uint32_t>>(original.getOutputBatchEnds());
    });
    CHECK(ok(Application::read(bytes)) == tests::populated_sample());
  }
}

TEST_CASE("input that is not a whole message is a message error") {
  const auto bytes = stored(tests::populated_sample());
  // A message starts with its segment count minus one as a little-endian 32-bit number, followed
  // by the segment sizes in words. Thus 0x200 in the first four bytes means 513 segments. The two
  // slices of real bytes keep only the first word, or lose the last one.
  std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {0, 0, 0},
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
      std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 8),
      {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},  // 2^32 segments
      {0x00, 0x02, 0x00, 0x00, 1, 0, 0, 0},  // 513 segments
      {0, 0, 0, 0, 0, 0, 0, 0},              // one empty segment: no root
  };
  for (const auto& input : inputs) {
    CAPTURE(input.size());
    const auto from_span = Application::read(input);
    REQUIRE_FALSE(from_span.has_value());
    CHECK(is_capnp(from_span.error()));
    kj::ArrayInputStream stream(kj::arrayPtr(input.data(), input.size()));
    const auto from_stream = Application::read(stream);
    REQUIRE_FALSE(from_stream.has_value());
    // Both forms must report the same error, even though the span shows its full length at once
    // and the stream finds the end only by reading.
    CHECK(from_stream.error() == from_span.error());
    const auto view = PackageView::open(input);
    REQUIRE_FALSE(view.has_value());
    CHECK(view.error() == from_span.error());
  }
}

// A stream that hands out at most a few bytes per call, as pipes do.
class TricklingStream : public kj::InputStream {
 public:
  explicit TricklingStream(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Returns fewer than min_bytes only when the data runs out, which is how a caller of
  // kj::InputStream recognises the end. It stops as soon as the minimum is met, so with a minimum
  // of 1 and a maximum of 64 it returns 3, and the caller has to cope with a short read.
  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
    size_t total = 0;
    while (total < min_bytes && position_ < bytes_.size()) {
      // The first limit keeps the copy inside the buffer, the last inside the data. For a request
      // of exactly 8 bytes the copies are 3, 3 and 2. The loop condition keeps all three limits
      // above zero, so it cannot stall.
      const size_t n = std::min({max_bytes - total, size_t{3}, bytes_.size() - position_});
      std::memcpy(static_cast<std::uint8_t*>(buffer) + total, bytes_.data() + position_, n);
      position_ += n;
      total += n;
    }
    return total;
  }

 private:
  // Held by reference, so the vector must outlive the stream and keep its contents while it is
  // read.
  const std::vector<std::uint8_t>& bytes_;
  size_t position_ = 0;
};

TEST_CASE("a stream that delivers in small pieces reads the same") {
  const auto bytes = stored(tests::populated_sample());
  TricklingStream stream(bytes);
  CHECK(ok(Application::read(stream)) == tests::populated_sample());
}

TEST_CASE("a read emits its two events, or only the first on failure") {
  const auto bytes = stored(tests::populated_sample());
  {
    // Created after the bytes are stored, so that only events of the read are counted. The braces
    // end each log before the next one starts.
    testing::EventLog log;
    ok(Application::read(bytes));
    REQUIRE(log.events.size() == 2);
    CHECK(log.events[0].message == "reading application package");
    CHECK(log.events[0].fields.empty());
    CHECK(log.events[1].message == "application package read");
    CHECK(log.events[1].level == diagnostics::Level::Info);
    REQUIRE(log.events[1].fields.size() == 2);
    CHECK(log.events[1].fields[0].first == "tiles");
    // std::get throws if the field holds another type, so this also fixes the count as an unsigned
    // 64-bit value.
    CHECK(std::get<std::uint64_t>(log.events[1].fields[0].second) == 1);
    CHECK(log.events[1].fields[1].first == "compiler");
    CHECK(std::get<std::string>(log.events[1].fields[1].second) == "0.1.0");
  }
  {
    testing::EventLog log;
    // Twelve bytes end in the middle of the second word, so the read fails after its first event
    // and the closing one must not appear.
    CHECK_FALSE(Application::read(std::span(bytes).first(12)).has_value());
    CHECK(log.messages() == std::vector<std::string>{"reading application package"});
  }
  {
    // With the threshold at Warn, neither the opening event nor the Info event at the end is
    // recorded.
    testing::EventLog log(diagnostics::Level::Warn);
    ok(Application::read(bytes));
    CHECK(log.events.empty());
  }
}

// Most packages plan every tile, so counting plans would look right there:
// here only one of two tiles has a plan.
TEST_CASE("the read event counts tiles, not profile plans") {
  Application app = tests::populated_sample();
  app.tiles.push_back(TileImage{.physical_tile = 1});
  // Guards the premise of the test: if the fixture gained a second plan, both counts would be 2
  // and the last check could no longer tell them apart.
  REQUIRE(app.profile_tiles.size() == 1);
  const auto bytes = stored(app);
  testing::EventLog log;
  ok(Application::read(bytes));
  REQUIRE(log.events.size() == 2);
  CHECK(log.events[1].message == "application package read");
  REQUIRE_FALSE(log.events[1].fields.empty());
  CHECK(log.events[1].fields[0].first == "tiles");
  CHECK(std::get<std::uint64_t>(log.events[1].fields[0].second) == 2);
}

}  // namespace
}  // namespace morvex_package

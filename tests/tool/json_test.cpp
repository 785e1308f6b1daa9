// The JSON forms of the tool: every package and report comes back from its
// JSON byte for byte, and a bad document is refused with the path of the
// first bad value.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <limits>
#include <sstream>
#include <string>

#include "expect.hpp"
#include "fixtures.hpp"
#include "json_records.hpp"
#include "random_package.hpp"

namespace morvex_package::tool {
namespace {

using testing::ok;

// The document through its JSON text and back, and both stored forms.
void check_round_trip(const Document& document) {
  // Taken before any conversion, these bytes serve twice: the view below is opened on them, and
  // the parsed document must store to them again.
  const Bytes stored = ok(document_bytes(document));
  std::ostringstream text;
  write_document_json(text, document, true);
  // Only an application has a PackageView to stream from, so a report skips this block.
  if (std::holds_alternative<Application>(document)) {
    // Written from a view, a tile and a plan at a time, the text is the same.
    const PackageView view = ok(PackageView::open(stored));
    std::ostringstream streamed;
    REQUIRE(write_package_json("package", view, true, streamed));
    CHECK(streamed.str() == text.str());
  }
  // The text is what a JSON library would print from the same values.
  CHECK(Json::parse(text.str()).dump(2) + '\n' == text.str());
  // parse_document gets nothing but the text, so whether the result is a package or a report has
  // to come from the JSON itself.
  const Document parsed = ok(parse_document(text.str()));
  // A report always comes back as the version the library writes.
  CHECK(parsed == document);
  // Storing the parsed document again compares the encoded form too, not just the values that
  // operator== looks at.
  CHECK(ok(document_bytes(parsed)) == stored);
}

TEST_CASE("reference packages and extreme values come back from their JSON") {
  check_round_trip(tests::sample());
  check_round_trip(tests::populated_sample());
  Application app = tests::populated_sample();
  // 4294967295 is the top of the 32-bit range and has to survive as a plain JSON number. The next
  // value, 4294967296, is refused for a 32-bit field in the table of bad documents.
  app.tiles[0].segments[0].flags = std::numeric_limits<std::uint32_t>::max();
  check_round_trip(app);
  const ProfileReport report{.clock_hz = std::numeric_limits<std::uint64_t>::max(), .tiles = {}};
  check_round_trip(ReportDocument{report});
  std::ostringstream text;
  write_document_json(text, ReportDocument{report}, false);
  // 64-bit values are written as decimal strings, because many JSON readers keep numbers as
  // doubles, which are exact only up to 2^53. Comparing with a string fails if the writer ever
  // emits a bare number here.
  CHECK(Json::parse(text.str())["clock_hz"] == "18446744073709551615");
}

TEST_CASE("random packages and reports come back from their JSON byte for byte") {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    // Printed when a check fails, so the one failing package or report can be generated again from
    // its seed.
    CAPTURE(seed);
    demo::SeededRandom random(seed);
    // Scales run from 0 to 6 and repeat every seven seeds: seed 0 and seed 7 both use 0, seed 13
    // uses 6.
    const auto scale = static_cast<std::uint32_t>(seed % 7);
    check_round_trip(demo::random_package(random, scale));
    check_round_trip(ReportDocument{demo::random_report(random, scale)});
  }
}

TEST_CASE("missing keys take the record defaults") {
  // There is no header here, and the document is still taken as a package. The empty segment and
  // the call with only a name leave the rest of their keys to be filled in.
  const Document parsed = ok(parse_document(R"({"tiles": [{"segments": [{}]}], "host_exchange": {
      "calls": [{"name": "c"}]}})"));
  Application expected;
  expected.tiles.push_back(TileImage{.segments = {Segment{}}});
  expected.host_exchange.calls.push_back(HostCall{.name = "c"});
  // Pins a default that is not zero. Without this line, a change of the default to 0 in the record
  // would go unnoticed, since the comparison below takes its expected value from the same record.
  CHECK(expected.host_exchange.calls[0].invocations == 1);
  CHECK(std::get<Application>(parsed) == expected);
  // The kind alone turns the document into a report. std::get throws if the parser chose the other
  // alternative, so a wrong kind fails the test as well.
  CHECK(std::get<ReportDocument>(ok(parse_document(R"({"header": {"kind": "profile report"}})"))) ==
        ReportDocument{});
}

// One refused document: the JSON text given to the parser and the whole message it must answer
// with, path included.
struct BadDocument {
  const char* text;
  const char* message;
};

// In a path, $ is the root, .key a member and [n] an element counted from 0. Numbers are tried
// just past their limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64. A 64-bit string may
// have no sign or leading zero, and base64 no blanks or short padding. A long value is cut to 40
// characters: the opening quote, 36 digits and three dots. Syntax errors give a column counted
// from 1, so the stray comma after the 64-character object is at column 65. Packages must have
// schema version 5, while reports may have 1 to 5.
const BadDocument kBadDocuments[] = {
    {"[]", "$: expected an object, got an array"},
    {R"({"tiles": [{"segments": [{"address": -1}]}]})",
     "$.tiles[0].segments[0].address: expected an unsigned 32-bit integer, got -1"},
    {R"({"tiles": [{"segments": [{}, {"address": 4294967296}]}]})",
     "$.tiles[0].segments[1].address: expected an unsigned 32-bit integer, got 4294967296"},
    {R"({"tiles": [{"entry_point": 1.5}]})",
     "$.tiles[0].entry_point: expected an unsigned 32-bit integer, got 1.5"},
    {R"({"tiles": [{"entry_point": "5"}]})",
     "$.tiles[0].entry_point: expected an unsigned 32-bit integer, got \"5\""},
    {R"({"tiles": {}})", "$.tiles: expected an array, got an object"},
    {R"({"compiler_version": null})", "$.compiler_version: expected a string, got null"},
    {R"({"inputs": [{"shape": [1, true]}]})",
     "$.inputs[0].shape[1]: expected an unsigned 32-bit integer, got true"},
    {R"({"colour": 1})", "$.colour: unknown key"},
    {R"({"tiles": [{"segments": [{"data": {"bytes": "AA=="}}]}]})",
     "$.tiles[0].segments[0].data.bytes: unknown key"},
    {R"({"host_exchange": {"command_offset": 5}})",
     "$.host_exchange.command_offset: expected an unsigned 64-bit integer as a decimal string, got 5"},
    {R"({"host_exchange": {"pages": [{"size": "18446744073709551616"}]}})",
     "$.host_exchange.pages[0].size: expected an unsigned 64-bit integer as a decimal string, got "
     "\"18446744073709551616\""},
    {R"({"inputs": [{"slices": [{"size": "007"}]}]})",
     "$.inputs[0].slices[0].size: expected an unsigned 64-bit integer as a decimal string, got \"007\""},
    {R"({"inputs": [{"slices": [{"size": "-1"}]}]})",
     "$.inputs[0].slices[0].size: expected an unsigned 64-bit integer as a decimal string, got \"-1\""},
    {R"({"profile_tiles": [{"steps": [{"kind": "Busy"}]}]})",
     "$.profile_tiles[0].steps[0].kind: expected one of Exchange, Compute, Synchronization, Idle, got "
     "\"Busy\""},
    {R"({"profile_tiles": [{"steps": [{"exchange_activities": [{"kind": 0}]}]}]})",
     "$.profile_tiles[0].steps[0].exchange_activities[0].kind: expected one of Send, Receive, PartnerBusy, "
     "got 0"},
    {R"({"tiles": [{"segments": [{"data": {"size": 4}}]}]})",
     "$.tiles[0].segments[0].data.size: 4, but there is no base64 (dump with --data, or pack with "
     "--data-from "
     "the original)"},
    {R"({"tiles": [{"segments": [{"data": {"size": 5, "base64": "AQIDBA=="}}]}]})",
     "$.tiles[0].segments[0].data.size: 5, but the base64 holds 4 bytes"},
    {R"({"tiles": [{"segments": [{"data": {"xxh3_64": "0000000000000000", "base64": "AQIDBA=="}}]}]})",
     "$.tiles[0].segments[0].data.xxh3_64: \"0000000000000000\" is not the hash of the data, "
     "988b7b9033ac4622"},
    {R"({"tiles": [{"segments": [{"data": {"base64": "AQID BA=="}}]}]})",
     "$.tiles[0].segments[0].data.base64: expected base64 text, got \"AQID BA==\""},
    {R"({"tiles": [{"segments": [{"data": {"base64": "AQIDBA="}}]}]})",
     "$.tiles[0].segments[0].data.base64: expected base64 text, got \"AQIDBA=\""},
    {R"({"tiles": [{"segments": [{"data": {"base64": "AQIDBB=="}}]}]})",
     "$.tiles[0].segments[0].data.base64: expected base64 text, got \"AQIDBB==\""},
    {R"({"header": {"kind": "table"}})",
     "$.header.kind: expected \"package\" or \"profile report\", got \"table\""},
    {R"({"header": {"target": "other"}})", "$.header.target: expected \"morvex21\", got \"other\""},
    {R"({"header": {"schema_version": 4}})", "$.header.schema_version: expected 5, got 4"},
    {R"({"header": {"clock_hz": "1"}})", "$.header.clock_hz: unknown key"},
    {R"({"header": {"kind": "profile report", "schema_version": 6}})",
     "$.header.schema_version: expected a profile report version from 1 to 5, got 6"},
    {R"({"header": {"kind": "profile report", "target": "morvex21"}})", "$.header.target: unknown key"},
    {R"({"header": {"kind": "profile report"}, "compiler_version": "1"})", "$.compiler_version: unknown key"},
    {R"({"header": {"kind": "profile report"}, "tiles": [{"samples": [{"step": {"phase": -2}}]}]})",
     "$.tiles[0].samples[0].step.phase: expected an unsigned 32-bit integer, got -2"},
    {R"({"tiles": [{}, {"physical_tile": 1, "physical_tile": 2}]})",
     "$.tiles[1].physical_tile: duplicate key"},
    {R"({"debug_symbols": [{"name": "s"}, {"address": "0123456789012345678901234567890123456789"}]})",
     "$.debug_symbols[1].address: expected an unsigned 32-bit integer, got "
     "\"012345678901234567890123456789012345..."},
    {R"({"compiler_version": "0123456789012345678901234567890123456789"}, 1)",
     "not a JSON document: line 1, column 65: syntax error while parsing value - unexpected ','; expected "
     "end "
     "of input"},
    {R"({"tiles": [)",
     "not a JSON document: line 1, column 12: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal"},
    {"",
     "not a JSON document: line 1, column 1: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal"},
    {"{\"compiler_version\": \"\xff\"}",
     "not a JSON document: line 1, column 23: syntax error while parsing value - invalid string: ill-formed "
     "UTF-8 byte; last read: '\"\\xff'"},
};

// The messages are compared in full, so rewording one in the parser means changing its row in the
// table too. A new kind of refusal needs a row of its own.
TEST_CASE("bad documents are refused with the path of the first bad value") {
  for (const auto& bad : kBadDocuments) {
    INFO(bad.text);
    const auto parsed = parse_document(bad.text);
    // Stops the case here if the document was accepted, because the error read on the next line
    // exists only when there is no value.
    REQUIRE_FALSE(parsed.has_value());
    // Compares whole errors, so a failure of another kind with the same words would not pass.
    CHECK(parsed.error() == PackageError(PackageError::Invalid{bad.message}));
  }
}

}  // namespace
}  // namespace morvex_package::tool

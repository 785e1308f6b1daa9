// The wire layout is the stored format: every struct's size and every
// field's position is pinned here, read from the compiled schemas.

#include <string>
#include <vector>

#include <capnp/schema.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "profile.capnp.h"
#include "profile_common.capnp.h"

namespace morvex_package {
namespace {

// One expected field. The name is spelled as in the schema, since it is looked up there. Byte
// positions count from the start of the struct's data section and pointer positions from the start
// of its pointer section, both from 0.
struct FieldPosition {
  const char* name;
  std::string position;  // "bytes A-B" (inclusive) or "ptr N"
};

// The expected shape of one struct. Data words and pointers are each 8 bytes, so Application with
// 2 and 12 takes (2 + 12) * 8 = 112 bytes, not counting what its pointers lead to.
struct StructLayout {
  capnp::StructSchema schema;
  unsigned data_words;
  unsigned pointers;
  std::vector<FieldPosition> fields;
};

// Gives the width of a scalar field, with 0 marking a field held in the pointer section. A scalar
// type newly used by the schemas needs its own case here, because the default stands for pointers.
unsigned data_bytes(capnp::schema::Type::Which type) {
  switch (type) {
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM: return 2;
    case capnp::schema::Type::UINT32: return 4;
    case capnp::schema::Type::UINT64: return 8;
    default: return 0;  // pointer types
  }
}

// Turns a slot offset into the text used in the table. Cap'n Proto counts a data offset in units
// of the field's own width, so it must be scaled: a UInt64 at offset 1 covers bytes 8-15, and an
// enum at offset 6 covers bytes 12-13. A pointer's offset is already its slot number.
std::string position_of(capnp::StructSchema::Field field) {
  const auto slot = field.getProto().getSlot();
  const unsigned width = data_bytes(slot.getType().which());
  if (width == 0) return "ptr " + std::to_string(slot.getOffset());
  const unsigned first = slot.getOffset() * width;
  return "bytes " + std::to_string(first) + "-" + std::to_string(first + width - 1);
}

template <class T>
capnp::StructSchema schema_of() {
  return capnp::Schema::from<T>();
}

// The expected layouts. Fields are found by name, so the order of entries does not affect the
// test. Gaps are padding from alignment: in HostPage the 8-byte size starts at byte 8 and leaves
// bytes 4-7 unused, and in Step the 2-byte kind ends at 13 while the next 4-byte field starts at
// 16. Changing an existing position here means that packages already stored would be read
// differently.
const std::vector<StructLayout> kLayouts = {
    {schema_of<wire::Application>(),
     2,
     12,
     {{"schemaVersion", "bytes 0-3"},
      {"compilerVersion", "ptr 0"},
      {"target", "ptr 1"},
      {"tileMemoryBase", "bytes 4-7"},
      {"tileMemorySize", "bytes 8-11"},
      {"tiles", "ptr 2"},
      {"inputs", "ptr 3"},
      {"outputs", "ptr 4"},
      {"weights", "ptr 5"},
      {"hostExchange", "ptr 6"},
      {"entryPoints", "ptr 7"},
      {"deviceConfigWrites", "ptr 8"},
      {"profileTiles", "ptr 9"},
      {"debugSymbols", "ptr 10"},
      {"debugRegions", "ptr 11"}}},
    {schema_of<wire::TileImage>(),
     2,
     1,
     {{"physicalTile", "bytes 0-3"},
      {"entryPoint", "bytes 4-7"},
      {"commandAddress", "bytes 8-11"},
      {"diagnosticAddress", "bytes 12-15"},
      {"segments", "ptr 0"}}},
    {schema_of<wire::Segment>(),
     2,
     1,
     {{"address", "bytes 0-3"}, {"memorySize", "bytes 4-7"}, {"data", "ptr 0"}, {"flags", "bytes 8-11"}}},
    {schema_of<wire::Binding>(),
     0,
     4,
     {{"name", "ptr 0"}, {"dtype", "ptr 1"}, {"shape", "ptr 2"}, {"slices", "ptr 3"}}},
    {schema_of<wire::RegionSlice>(),
     3,
     0,
     {{"tile", "bytes 0-3"},
      {"tileAddress", "bytes 4-7"},
      {"fileOffset", "bytes 8-15"},
      {"size", "bytes 16-23"}}},
    {schema_of<wire::HostExchange>(),
     2,
     3,
     {{"startupMark", "bytes 0-3"},
      {"commandPage", "bytes 4-7"},
      {"commandOffset", "bytes 8-15"},
      {"pages", "ptr 0"},
      {"attachOrder", "ptr 1"},
      {"calls", "ptr 2"}}},
    {schema_of<wire::HostPage>(), 2, 0, {{"index", "bytes 0-3"}, {"size", "bytes 8-15"}}},
    {schema_of<wire::HostCall>(),
     2,
     5,
     {{"name", "ptr 0"},
      {"command", "bytes 0-3"},
      {"phases", "bytes 4-7"},
      {"inputs", "ptr 1"},
      {"outputs", "ptr 2"},
      {"invocations", "bytes 8-11"},
      {"inputBatchEnds", "ptr 3"},
      {"outputBatchEnds", "ptr 4"}}},
    {schema_of<wire::HostSlice>(),
     4,
     0,
     {{"page", "bytes 0-3"},
      {"pageOffset", "bytes 8-15"},
      {"fileOffset", "bytes 16-23"},
      {"size", "bytes 24-31"}}},
    {schema_of<wire::EntryPoint>(),
     1,
     1,
     {{"name", "ptr 0"}, {"command", "bytes 0-3"}, {"externalSyncs", "bytes 4-7"}}},
    {schema_of<wire::DeviceConfigWrite>(), 1, 0, {{"offset", "bytes 0-3"}, {"value", "bytes 4-7"}}},
    {schema_of<wire::TileProfilePlan>(), 1, 1, {{"physicalTile", "bytes 0-3"}, {"steps", "ptr 0"}}},
    {schema_of<wire::DebugSymbol>(), 1, 1, {{"name", "ptr 0"}, {"address", "bytes 0-3"}}},
    {schema_of<wire::DebugRegion>(),
     2,
     1,
     {{"physicalTile", "bytes 0-3"}, {"address", "bytes 4-7"}, {"size", "bytes 8-11"}, {"name", "ptr 0"}}},
    {schema_of<wire::Step>(),
     3,
     4,
     {{"localIndex", "bytes 0-3"},
      {"phase", "bytes 4-7"},
      {"epoch", "bytes 8-11"},
      {"operation", "ptr 0"},
      {"kind", "bytes 12-13"},
      {"kernel", "ptr 1"},
      {"metadata", "ptr 2"},
      {"exchangeActivities", "ptr 3"},
      {"exchangeEventCycles", "bytes 16-19"}}},
    {schema_of<wire::Metadata>(), 0, 2, {{"name", "ptr 0"}, {"value", "ptr 1"}}},
    {schema_of<wire::ExchangeActivity>(),
     2,
     0,
     {{"kind", "bytes 0-1"}, {"startCycle", "bytes 4-7"}, {"endCycle", "bytes 8-11"}}},
    {schema_of<wire::Profile>(),
     2,
     1,
     {{"schemaVersion", "bytes 0-3"}, {"clockHz", "bytes 8-15"}, {"tiles", "ptr 0"}}},
    {schema_of<wire::TileProfile>(), 1, 1, {{"physicalTile", "bytes 0-3"}, {"samples", "ptr 0"}}},
    {schema_of<wire::CycleSample>(),
     1,
     1,
     {{"step", "ptr 0"}, {"startCycle", "bytes 0-3"}, {"endCycle", "bytes 4-7"}}},
};

// The field counts must agree before names are looked up. With each name listed once, equal counts
// and successful lookups together mean that no schema field is left out of the table.
TEST_CASE("every struct has its size and every field its position") {
  for (const auto& layout : kLayouts) {
    const auto proto = layout.schema.getProto();
    CAPTURE(std::string(proto.getDisplayName().cStr()));
    CHECK(proto.getStruct().getDataWordCount() == layout.data_words);
    CHECK(proto.getStruct().getPointerCount() == layout.pointers);
    // A nonzero count would mean an unnamed union, whose members can share the same bytes.
    CHECK(proto.getStruct().getDiscriminantCount() == 0);
    const auto fields = layout.schema.getFields();
    // REQUIRE ends the whole test case on a mismatch, so the structs after this one are not
    // checked in that run.
    REQUIRE(fields.size() == layout.fields.size());
    for (const auto& expected : layout.fields) {
      CAPTURE(expected.name);
      // The lookup throws for a name the schema lacks, so a renamed field fails the test too.
      const auto field = layout.schema.getFieldByName(expected.name);
      // position_of reads the slot, which a group field does not have, so this must hold first.
      REQUIRE(field.getProto().isSlot());
      CHECK(position_of(field) == expected.position);
    }
  }
}

TEST_CASE("only host_call.invocations has a default, 1") {
  // Cap'n Proto stores a scalar XORed with its default. Stored zero bits therefore read as 1 here,
  // and another default would change the meaning of the values already stored.
  const auto invocations = schema_of<wire::HostCall>().getFieldByName("invocations");
  CHECK(invocations.getProto().getSlot().getDefaultValue().getUint32() == 1);
  // A default-constructed reader has no message behind it and yields the default of the field.
  CHECK(wire::HostCall::Reader().getInvocations() == 1);
  // Enums are stored by number, so these values belong to the format just as the byte positions
  // do.
  CHECK(static_cast<unsigned>(wire::StepKind::IDLE) == 3);
  CHECK(static_cast<unsigned>(wire::ExchangeActivityKind::PARTNER_BUSY) == 2);
}

}  // namespace
}  // namespace morvex_package

// The field tables against the compiled schemas: each table lists the
// schema's fields, as snake_case names, in ordinal order, and every data
// member of its record. A field added to a schema or a record and not to
// its table fails here, before any view of the records can miss it.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/schema.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "profile.capnp.h"
#include "profile_common.capnp.h"
#include "record_fields.hpp"

namespace morvex_package {
namespace {

// "physicalTile" -> "physical_tile"
std::string snake_case(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The schema's fields in ordinal order, leaving out those that the format
// fixes rather than the record carries; "a, b, c".
std::string schema_fields(capnp::StructSchema schema, const std::vector<std::string>& fixed) {
  std::vector<std::string> names(schema.getFields().size());
  for (const auto field : schema.getFields()) {
    names[field.getProto().getOrdinal().getExplicit()] = snake_case(field.getProto().getName().cStr());
  }
  std::string out;
  for (const auto& name : names) {
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) continue;
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

template <class Record>
std::string table_fields() {
  std::string out;
  fields::for_each_field<Record>(
      [&](const auto& field) { out += (out.empty() ? "" : ", ") + std::string(field.name); });
  return out;
}

// Converts to anything, for counting the initialisers an aggregate takes.
struct AnyValue {
  template <class T>
  operator T() const;  // never called: only used in unevaluated checks
};

// The number of data members of an aggregate: the most initialisers it takes.
template <class Record, class... Values>
constexpr std::size_t member_count() {
  if constexpr (requires { Record{Values{}..., AnyValue{}}; }) {
    return member_count<Record, Values..., AnyValue>();
  } else {
    return sizeof...(Values);
  }
}

struct TableCase {
  const char* record;
  std::string table;  // "a, b, c"
  std::size_t table_size;
  std::size_t members;
  capnp::StructSchema schema;
  std::vector<std::string> fixed;  // schema fields of the format, not the record
};

template <class Record, class Wire>
TableCase table_case(std::vector<std::string> fixed = {}) {
  return {fields::table_of<Record>.name.data(), table_fields<Record>(),
          fields::field_count<Record>,          member_count<Record>(),
          capnp::Schema::from<Wire>(),          std::move(fixed)};
}

const std::vector<TableCase> kTableCases = {
    table_case<ProfileMetadata, wire::Metadata>(),
    table_case<ProfileExchangeActivity, wire::ExchangeActivity>(),
    table_case<ProfileStep, wire::Step>(),
    table_case<CycleSample, wire::CycleSample>(),
    table_case<TileProfile, wire::TileProfile>(),
    table_case<ProfileReport, wire::Profile>({"schema_version"}),
    table_case<Segment, wire::Segment>(),
    table_case<TileImage, wire::TileImage>(),
    table_case<RegionSlice, wire::RegionSlice>(),
    table_case<Binding, wire::Binding>(),
    table_case<HostPage, wire::HostPage>(),
    table_case<HostSlice, wire::HostSlice>(),
    table_case<HostCall, wire::HostCall>(),
    table_case<HostExchange, wire::HostExchange>(),
    table_case<EntryPoint, wire::EntryPoint>(),
    table_case<DeviceConfigWrite, wire::DeviceConfigWrite>(),
    table_case<TileProfilePlan, wire::TileProfilePlan>(),
    table_case<DebugSymbol, wire::DebugSymbol>(),
    table_case<DebugRegion, wire::DebugRegion>(),
    table_case<Application, wire::Application>(
        {"schema_version", "target", "tile_memory_base", "tile_memory_size"}),
};

TEST_CASE("each field table lists its schema's fields in order and every member of its record") {
  for (const auto& c : kTableCases) {
    INFO(std::string(c.record));
    CHECK(c.table == schema_fields(c.schema, c.fixed));
    CHECK(c.table_size == c.members);
  }
}

TEST_CASE("a field reads and writes its member") {
  constexpr auto size = std::get<3>(fields::table_of<RegionSlice>.fields);
  RegionSlice slice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 4};
  CHECK(size.name == "size");
  CHECK(size.of(slice) == 4);
  size.of(slice) = 5;
  CHECK(slice == RegionSlice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 5});
  static_assert(fields::field_count<Application> == 11);
}

}  // namespace
}  // namespace morvex_package

/*
 * Describes records as compile-time tuples of Field entries, each pairing a name with a pointer to
 * member. A walker hands for_each_field a visitor, which receives the entries in tuple order and
 * reads each value as record.*field.member, so one generic visitor can serve records of different
 * shapes. IsRecord tells types that have a table from plain values, which lets such a visitor
 * descend into nested records. Two enums have a similar table in EnumValues.
 */
#pragma once

// One field table per record: each field's name and member, in stored
// order. The JSON forms, the record form of `dump` and `diff` all walk
// these tables, so a record's fields are listed here and nowhere else in
// the tool.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::tool {

// The member's type is part of the Field type, so the entries of one table differ in type and are
// held in a tuple, not an array.
template <class Record, class Value>
struct Field {
  std::string_view name;
  // Holds no object, only which member to read, so one table serves every instance of the record.
  Value Record::*member;
};

// Lets an entry be written as Field{"size", &HostPage::size}, with both parameters taken from the
// member pointer, even where the compiler does not deduce them for aggregates by itself.
template <class Record, class Value>
Field(std::string_view, Value Record::*) -> Field<Record, Value>;

// Specialised for every record: `name` and `fields`.
template <class Record>
struct RecordFields;

// False for a type without a table: the primary template is declared but not defined, so the
// failed lookup of fields answers the question instead of stopping the build. A specialisation
// must be visible before its type is first tested.
template <class T>
concept IsRecord = requires {
  RecordFields<T>::fields;
};

// Calls `visit(field)` for each field of `Record` in order.
template <IsRecord Record, class Visit>
void for_each_field(Visit&& visit) {
  // The comma fold runs left to right: for RegionSlice, visit is called four times, with tile
  // first and size last. It must accept each Field type in the tuple, its results are dropped, and
  // it is used by reference, so state it gathers carries over from field to field.
  std::apply([&](const auto&... field) { (visit(field), ...); }, RecordFields<Record>::fields);
}

template <>
struct RecordFields<Segment> {
  static constexpr std::string_view name = "Segment";
  // Tuple order is walk order, so moving an entry moves the field in whatever walks the table. A
  // member without an entry still compiles but is not visited.
  static constexpr auto fields = std::tuple{
      Field{"address", &Segment::address},
      Field{"memory_size", &Segment::memory_size},
      Field{"data", &Segment::data},
      Field{"flags", &Segment::flags},
  };
};

// The visitor meets segments as a single field. for_each_field does not descend, so the elements
// are reached only if the visitor walks them itself.
template <>
struct RecordFields<TileImage> {
  static constexpr std::string_view name = "TileImage";
  static constexpr auto fields = std::tuple{
      Field{"physical_tile", &TileImage::physical_tile},
      Field{"entry_point", &TileImage::entry_point},
      Field{"command_address", &TileImage::command_address},
      Field{"diagnostic_address", &TileImage::diagnostic_address},
      Field{"segments", &TileImage::segments},
  };
};

template <>
struct RecordFields<RegionSlice> {
  static constexpr std::string_view name = "RegionSlice";
  static constexpr auto fields = std::tuple{
      Field{"tile", &RegionSlice::tile},
      Field{"tile_address", &RegionSlice::tile_address},
      Field{"file_offset", &RegionSlice::file_offset},
      Field{"size", &RegionSlice::size},
  };
};

template <>
struct RecordFields<Binding> {
  static constexpr std::string_view name = "Binding";
  static constexpr auto fields = std::tuple{
      Field{"name", &Binding::name},
      Field{"dtype", &Binding::dtype},
      Field{"shape", &Binding::shape},
      Field{"slices", &Binding::slices},
  };
};

template <>
struct RecordFields<HostPage> {
  static constexpr std::string_view name = "HostPage";
  static constexpr auto fields = std::tuple{
      Field{"index", &HostPage::index},
      Field{"size", &HostPage::size},
  };
};

template <>
struct RecordFields<HostSlice> {
  static constexpr std::string_view name = "HostSlice";
  static constexpr auto fields = std::tuple{
      Field{"page", &HostSlice::page},
      Field{"page_offset", &HostSlice::page_offset},
      Field{"file_offset", &HostSlice::file_offset},
      Field{"size", &HostSlice::size},
  };
};

template <>
struct RecordFields<HostCall> {
  static constexpr std::string_view name = "HostCall";
  static constexpr auto fields = std::tuple{
      Field{"name", &HostCall::name},
      Field{"command", &HostCall::command},
      Field{"phases", &HostCall::phases},
      Field{"inputs", &HostCall::inputs},
      Field{"outputs", &HostCall::outputs},
      Field{"invocations", &HostCall::invocations},
      Field{"input_batch_ends", &HostCall::input_batch_ends},
      Field{"output_batch_ends", &HostCall::output_batch_ends},
  };
};

template <>
struct RecordFields<HostExchange> {
  static constexpr std::string_view name = "HostExchange";
  static constexpr auto fields = std::tuple{
      Field{"startup_mark", &HostExchange::startup_mark},
      Field{"command_page", &HostExchange::command_page},
      Field{"command_offset", &HostExchange::command_offset},
      Field{"pages", &HostExchange::pages},
      Field{"attach_order", &HostExchange::attach_order},
      Field{"calls", &HostExchange::calls},
  };
};

template <>
struct RecordFields<EntryPoint> {
  static constexpr std::string_view name = "EntryPoint";
  static constexpr auto fields = std::tuple{
      Field{"name", &EntryPoint::name},
      Field{"command", &EntryPoint::command},
      Field{"external_syncs", &EntryPoint::external_syncs},
  };
};

template <>
struct RecordFields<DeviceConfigWrite> {
  static constexpr std::string_view name = "DeviceConfigWrite";
  static constexpr auto fields = std::tuple{
      Field{"offset", &DeviceConfigWrite::offset},
      Field{"value", &DeviceConfigWrite::value},
  };
};

template <>
struct RecordFields<ProfileMetadata> {
  static constexpr std::string_view name = "ProfileMetadata";
  static constexpr auto fields = std::tuple{
      Field{"name", &ProfileMetadata::name},
      Field{"value", &ProfileMetadata::value},
  };
};

// These cycles count from the start of the step that holds the activity, unlike the fields of the
// same names in CycleSample.
template <>
struct RecordFields<ProfileExchangeActivity> {
  static constexpr std::string_view name = "ProfileExchangeActivity";
  static constexpr auto fields = std::tuple{
      Field{"kind", &ProfileExchangeActivity::kind},
      Field{"start_cycle", &ProfileExchangeActivity::start_cycle},
      Field{"end_cycle", &ProfileExchangeActivity::end_cycle},
  };
};

// operation, kernel and metadata may be empty. The table lists them regardless, so leaving out
// empty values is up to the visitor.
template <>
struct RecordFields<ProfileStep> {
  static constexpr std::string_view name = "ProfileStep";
  static constexpr auto fields = std::tuple{
      Field{"local_index", &ProfileStep::local_index},
      Field{"phase", &ProfileStep::phase},
      Field{"epoch", &ProfileStep::epoch},
      Field{"operation", &ProfileStep::operation},
      Field{"kind", &ProfileStep::kind},
      Field{"kernel", &ProfileStep::kernel},
      Field{"metadata", &ProfileStep::metadata},
      Field{"exchange_activities", &ProfileStep::exchange_activities},
      Field{"exchange_event_cycles", &ProfileStep::exchange_event_cycles},
  };
};

template <>
struct RecordFields<TileProfilePlan> {
  static constexpr std::string_view name = "TileProfilePlan";
  static constexpr auto fields = std::tuple{
      Field{"physical_tile", &TileProfilePlan::physical_tile},
      Field{"steps", &TileProfilePlan::steps},
  };
};

template <>
struct RecordFields<DebugSymbol> {
  static constexpr std::string_view name = "DebugSymbol";
  static constexpr auto fields = std::tuple{
      Field{"name", &DebugSymbol::name},
      Field{"address", &DebugSymbol::address},
  };
};

template <>
struct RecordFields<DebugRegion> {
  static constexpr std::string_view name = "DebugRegion";
  static constexpr auto fields = std::tuple{
      Field{"physical_tile", &DebugRegion::physical_tile},
      Field{"address", &DebugRegion::address},
      Field{"size", &DebugRegion::size},
      Field{"name", &DebugRegion::name},
  };
};

// Field names are unique only within one table: inputs and outputs also occur in HostCall, and
// tiles in ProfileReport. A lookup by name needs the record as well.
template <>
struct RecordFields<Application> {
  static constexpr std::string_view name = "Application";
  static constexpr auto fields = std::tuple{
      Field{"compiler_version", &Application::compiler_version},
      Field{"tiles", &Application::tiles},
      Field{"inputs", &Application::inputs},
      Field{"outputs", &Application::outputs},
      Field{"weights", &Application::weights},
      Field{"host_exchange", &Application::host_exchange},
      Field{"entry_points", &Application::entry_points},
      Field{"device_config_writes", &Application::device_config_writes},
      Field{"profile_tiles", &Application::profile_tiles},
      Field{"debug_symbols", &Application::debug_symbols},
      Field{"debug_regions", &Application::debug_regions},
  };
};

// step is a ProfileStep, which has its own table, so a visitor that tests IsRecord can descend
// into it.
template <>
struct RecordFields<CycleSample> {
  static constexpr std::string_view name = "CycleSample";
  static constexpr auto fields = std::tuple{
      Field{"step", &CycleSample::step},
      Field{"start_cycle", &CycleSample::start_cycle},
      Field{"end_cycle", &CycleSample::end_cycle},
  };
};

template <>
struct RecordFields<TileProfile> {
  static constexpr std::string_view name = "TileProfile";
  static constexpr auto fields = std::tuple{
      Field{"physical_tile", &TileProfile::physical_tile},
      Field{"samples", &TileProfile::samples},
  };
};

// A clock_hz of zero stands for an unknown rate, so a walker must not divide by it unchecked.
template <>
struct RecordFields<ProfileReport> {
  static constexpr std::string_view name = "ProfileReport";
  static constexpr auto fields = std::tuple{
      Field{"clock_hz", &ProfileReport::clock_hz},
      Field{"tiles", &ProfileReport::tiles},
  };
};

// Every enumerant of an enum, in value order.
template <class Enum>
struct EnumValues;

// kStepKinds in timeline.hpp lists the same four kinds in the same order, and kind_index turns a
// kind's value into a position there, so a new kind has to be added to both.
template <>
struct EnumValues<ProfileStepKind> {
  static constexpr std::array values{ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                     ProfileStepKind::Synchronization, ProfileStepKind::Idle};
};

// The Chrome trace writer indexes its three activity names by enum value in this same order and
// reserves one track per kind beside the steps. A further kind needs room there too.
template <>
struct EnumValues<ProfileExchangeActivityKind> {
  static constexpr std::array values{ProfileExchangeActivityKind::Send, ProfileExchangeActivityKind::Receive,
                                     ProfileExchangeActivityKind::PartnerBusy};
};

}  // namespace morvex_package::tool

/*
 * Gives generic code a table of names and member pointers for each listed record type, so that it
 * can read and write a record's members without spelling them out. The macro specialises
 * RecordFields with the type's name and a constexpr tuple of Field values made by field().
 * for_each_field unpacks that tuple and hands its entries to a visitor one by one, and the Record
 * concept tells types with a table from those without. A specialisation must be visible before
 * code that uses its table, so templates built on the tables need this header first.
 */
#pragma once

// Every record's fields, name and member, in the order the records declare
// and store them. The bindings define each Python class from its table, so a
// field added here reaches the constructor, the attributes and the stubs'
// check in one place.

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::python {

// One table entry. The member's type is part of the entry's type, so the entries of one record
// usually differ in type and have to sit in a tuple, not an array.
template <class Record, class Member>
struct Field {
  // A view, not a copy: the text must outlive the table, which the string literals used below do.
  std::string_view name;
  // Applied to an object as record.*member, it reads the member of a const record and can also
  // assign that of a mutable one.
  Member Record::*member;
};

// Deduces both template arguments from the member pointer, so a table line need not state the
// member's type. It is constexpr because the tables are constants built at compile time.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// Specialised for each record: `name` and `fields`.
template <class Record>
struct RecordFields;

// The field list is variadic because its commas would otherwise split it into separate macro
// arguments. #Type turns the type's spelling into its name, so the type must be written without a
// namespace. The closing semicolon is left to the place of use.
#define MORVEX_PACKAGE_RECORD(Type, ...)                         \
  template <>                                                    \
  struct RecordFields<Type> {                                    \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// Expands to RecordFields<Segment> with the name "Segment" and a tuple of four entries. The
// compiler checks the member pointers but not the strings beside them: a misspelt string compiles
// and becomes the name that Python sees.
MORVEX_PACKAGE_RECORD(Segment, field("address", &Segment::address),
                      field("memory_size", &Segment::memory_size), field("data", &Segment::data),
                      field("flags", &Segment::flags));
MORVEX_PACKAGE_RECORD(TileImage, field("physical_tile", &TileImage::physical_tile),
                      field("entry_point", &TileImage::entry_point),
                      field("command_address", &TileImage::command_address),
                      field("diagnostic_address", &TileImage::diagnostic_address),
                      field("segments", &TileImage::segments));
MORVEX_PACKAGE_RECORD(RegionSlice, field("tile", &RegionSlice::tile),
                      field("tile_address", &RegionSlice::tile_address),
                      field("file_offset", &RegionSlice::file_offset), field("size", &RegionSlice::size));
MORVEX_PACKAGE_RECORD(Binding, field("name", &Binding::name), field("dtype", &Binding::dtype),
                      field("shape", &Binding::shape), field("slices", &Binding::slices));
MORVEX_PACKAGE_RECORD(HostPage, field("index", &HostPage::index), field("size", &HostPage::size));
MORVEX_PACKAGE_RECORD(HostSlice, field("page", &HostSlice::page),
                      field("page_offset", &HostSlice::page_offset),
                      field("file_offset", &HostSlice::file_offset), field("size", &HostSlice::size));
MORVEX_PACKAGE_RECORD(HostCall, field("name", &HostCall::name), field("command", &HostCall::command),
                      field("phases", &HostCall::phases), field("inputs", &HostCall::inputs),
                      field("outputs", &HostCall::outputs), field("invocations", &HostCall::invocations),
                      field("input_batch_ends", &HostCall::input_batch_ends),
                      field("output_batch_ends", &HostCall::output_batch_ends));
MORVEX_PACKAGE_RECORD(HostExchange, field("startup_mark", &HostExchange::startup_mark),
                      field("command_page", &HostExchange::command_page),
                      field("command_offset", &HostExchange::command_offset),
                      field("pages", &HostExchange::pages),
                      field("attach_order", &HostExchange::attach_order),
                      field("calls", &HostExchange::calls));
MORVEX_PACKAGE_RECORD(EntryPoint, field("name", &EntryPoint::name), field("command", &EntryPoint::command),
                      field("external_syncs", &EntryPoint::external_syncs));
MORVEX_PACKAGE_RECORD(DeviceConfigWrite, field("offset", &DeviceConfigWrite::offset),
                      field("value", &DeviceConfigWrite::value));
MORVEX_PACKAGE_RECORD(TileProfilePlan, field("physical_tile", &TileProfilePlan::physical_tile),
                      field("steps", &TileProfilePlan::steps));
MORVEX_PACKAGE_RECORD(DebugSymbol, field("name", &DebugSymbol::name),
                      field("address", &DebugSymbol::address));
MORVEX_PACKAGE_RECORD(DebugRegion, field("physical_tile", &DebugRegion::physical_tile),
                      field("address", &DebugRegion::address), field("size", &DebugRegion::size),
                      field("name", &DebugRegion::name));
MORVEX_PACKAGE_RECORD(Application, field("compiler_version", &Application::compiler_version),
                      field("tiles", &Application::tiles), field("inputs", &Application::inputs),
                      field("outputs", &Application::outputs), field("weights", &Application::weights),
                      field("host_exchange", &Application::host_exchange),
                      field("entry_points", &Application::entry_points),
                      field("device_config_writes", &Application::device_config_writes),
                      field("profile_tiles", &Application::profile_tiles),
                      field("debug_symbols", &Application::debug_symbols),
                      field("debug_regions", &Application::debug_regions));
MORVEX_PACKAGE_RECORD(ProfileMetadata, field("name", &ProfileMetadata::name),
                      field("value", &ProfileMetadata::value));
MORVEX_PACKAGE_RECORD(ProfileExchangeActivity, field("kind", &ProfileExchangeActivity::kind),
                      field("start_cycle", &ProfileExchangeActivity::start_cycle),
                      field("end_cycle", &ProfileExchangeActivity::end_cycle));
MORVEX_PACKAGE_RECORD(ProfileStep, field("local_index", &ProfileStep::local_index),
                      field("phase", &ProfileStep::phase), field("epoch", &ProfileStep::epoch),
                      field("operation", &ProfileStep::operation), field("kind", &ProfileStep::kind),
                      field("kernel", &ProfileStep::kernel), field("metadata", &ProfileStep::metadata),
                      field("exchange_activities", &ProfileStep::exchange_activities),
                      field("exchange_event_cycles", &ProfileStep::exchange_event_cycles));
// The step's length is a member function, not a member, so it has no entry here;
// bind_profile_records adds it as a read-only property.
MORVEX_PACKAGE_RECORD(CycleSample, field("step", &CycleSample::step),
                      field("start_cycle", &CycleSample::start_cycle),
                      field("end_cycle", &CycleSample::end_cycle));
MORVEX_PACKAGE_RECORD(TileProfile, field("physical_tile", &TileProfile::physical_tile),
                      field("samples", &TileProfile::samples));
MORVEX_PACKAGE_RECORD(ProfileReport, field("clock_hz", &ProfileReport::clock_hz),
                      field("tiles", &ProfileReport::tiles));

#undef MORVEX_PACKAGE_RECORD

// The visitor is called once per entry with a different Field type, so it has to be generic, such
// as a lambda taking const auto&. Its return values are dropped.
template <class Record, class Visit>
void for_each_field(Visit&& visit) {
  // The fold over the comma operator runs left to right, which keeps the stored order: for Segment
  // address, memory_size, data, then flags. visit is called repeatedly and so is not forwarded,
  // since a forwarded visitor could be used up by the first call.
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, RecordFields<Record>::fields);
}

// RecordFields is only declared in general, so asking for the fields of an unlisted type makes the
// concept false and is no compile error. Segment satisfies it; std::uint32_t, which also has a
// list class, does not.
template <class T>
concept Record = requires {
  RecordFields<T>::fields;
};

}  // namespace morvex_package::python

/*
 * Describes the records at compile time. A Field ties a name to a member pointer, a Table holds a
 * record's fields in a tuple, and the variable templates table_of and key_of attach a table and,
 * for some records, a key to the record's type. Both default to nullptr, which the concepts Tabled
 * and Keyed read as "none", so for_each_field and visit_key_field accept only records that have
 * been described. A new record needs a table_of specialisation, and a key_of as well if its list
 * entries can be told apart.
 */
#pragma once

// One table per record: every field's name and member, in the order the
// field is stored. Whatever handles records field by field (the printed
// form, the tool's JSON, and any other view of the records) iterates these
// tables instead of naming the fields again, and a unit test holds each
// table to the compiled schema, so a new field cannot be missed.
//
// The reader and writer do not use them: their explicit order fixes the
// stored bytes.
//
//   for_each_field<Segment>([&](const auto& field) {
//     out << field.name << " = " << field.of(segment);
//   });

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_step.hpp>

namespace morvex_package::fields {

// How a person reads a number field: addresses, register offsets and values,
// and attribute bits in hex; counts, sizes and indices in decimal.
enum class Shown { decimal, hex };

// Value is the member's exact type, so the fields of one record usually differ in type. That is
// why a table is a tuple and not an array, and why visitors take `const auto&`.
template <class Record, class Value>
struct Field {
  using record_type = Record;
  using value_type = Value;

  // Does not own its text. The tables pass string literals, which live as long as the program.
  std::string_view name;
  // Names a member without belonging to an object, so one constant table serves every instance of
  // the record.
  Value Record::*member;
  // Only a hint for number fields; names and lists simply keep the default.
  Shown shown = Shown::decimal;

  // Returns a reference into the record, not a copy, so it is valid only as long as the record is.
  constexpr const Value& of(const Record& record) const { return record.*member; }
  // Const although it gives write access: the tables are constants, and it is the record passed in
  // that decides whether the member can be changed.
  constexpr Value& of(Record& record) const { return record.*member; }
};

// Takes both template arguments from the member pointer, so a table entry need not spell out its
// types. The name plays no part in the deduction, which lets a string literal convert to
// string_view.
template <class Record, class Value>
Field(std::string_view, Value Record::*) -> Field<Record, Value>;
// The same for entries that choose their display: Field{"flags", &Segment::flags, Shown::hex}
// becomes a Field of Segment and the type of `flags`.
template <class Record, class Value>
Field(std::string_view, Value Record::*, Shown) -> Field<Record, Value>;

// A record's name and its fields.
template <class Record, class... Values>
struct Table {
  // The record's type name as text, since C++ offers no portable way to get it from the type.
  std::string_view name;
  std::tuple<Field<Record, Values>...> fields;
};

// Record has to be deduced alike from each argument, so a field of another record slipped into a
// table does not compile. The argument order becomes the visiting order.
template <class Record, class... Values>
constexpr Table<Record, Values...> table(std::string_view name, Field<Record, Values>... fields) {
  return {name, {fields...}};
}

// The table of each record, specialised below.
template <class Record>
inline constexpr auto table_of = nullptr;

// Looks at the exact type. `const Segment` and `Segment&` select the unspecialised table_of and
// are not Tabled, so generic code has to strip const and references before it asks. It can then
// use the answer to tell a nested record from a plain value.
template <class T>
concept Tabled = !std::is_null_pointer_v<std::remove_cvref_t<decltype(table_of<T>)>>;

// Read from the tuple's type, so it is a constant that follows the table; for Segment it is 4.
template <Tabled Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(table_of<Record>.fields)>;

// Calls `visit` with each field of Record, in stored order.
template <Tabled Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  // The fold over the comma operator runs from left to right, which keeps the table's order.
  // Results of `visit` are discarded, so a visitor cannot stop early. It is called once per field
  // and therefore not forwarded, since a call on an rvalue could use it up. Nested records are not
  // entered: CycleSample yields `step` as one field, and the visitor has to go into it itself.
  std::apply([&](const auto&... field) { (visit(field), ...); }, table_of<Record>.fields);
}

// Profile steps.

template <>
inline constexpr auto table_of<ProfileMetadata> = table("ProfileMetadata",                      //
                                                        Field{"name", &ProfileMetadata::name},  //
                                                        Field{"value", &ProfileMetadata::value});

// `kind` is an enumeration, so a visitor that prints or compares fields needs a case for enums
// besides numbers, text and lists.
template <>
inline constexpr auto table_of<ProfileExchangeActivity> =
    table("ProfileExchangeActivity",                                    //
          Field{"kind", &ProfileExchangeActivity::kind},                //
          Field{"start_cycle", &ProfileExchangeActivity::start_cycle},  //
          Field{"end_cycle", &ProfileExchangeActivity::end_cycle});

// `metadata` and `exchange_activities` are lists of records that have tables of their own, so a
// visitor can handle their elements with the same code.
template <>
inline constexpr auto table_of<ProfileStep> =
    table("ProfileStep",                                                    //
          Field{"local_index", &ProfileStep::local_index},                  //
          Field{"phase", &ProfileStep::phase},                              //
          Field{"epoch", &ProfileStep::epoch},                              //
          Field{"operation", &ProfileStep::operation},                      //
          Field{"kind", &ProfileStep::kind},                                //
          Field{"kernel", &ProfileStep::kernel},                            //
          Field{"metadata", &ProfileStep::metadata},                        //
          Field{"exchange_activities", &ProfileStep::exchange_activities},  //
          Field{"exchange_event_cycles", &ProfileStep::exchange_event_cycles});

// Profile reports.

template <>
inline constexpr auto table_of<CycleSample> = table("CycleSample",                                    //
                                                    Field{"step", &CycleSample::step},                //
                                                    Field{"start_cycle", &CycleSample::start_cycle},  //
                                                    Field{"end_cycle", &CycleSample::end_cycle});

// Keyed by `physical_tile`, while its samples have no key and are matched by position.
template <>
inline constexpr auto table_of<TileProfile> = table("TileProfile",                                        //
                                                    Field{"physical_tile", &TileProfile::physical_tile},  //
                                                    Field{"samples", &TileProfile::samples});

// The outermost record of a report. A visitor that descends from here passes through tiles,
// samples and steps before it reaches the metadata and activities.
template <>
inline constexpr auto table_of<ProfileReport> = table("ProfileReport",                              //
                                                      Field{"clock_hz", &ProfileReport::clock_hz},  //
                                                      Field{"tiles", &ProfileReport::tiles});

// Packages.

template <>
inline constexpr auto table_of<Segment> = table("Segment",                                        //
                                                Field{"address", &Segment::address, Shown::hex},  //
                                                Field{"memory_size", &Segment::memory_size},      //
                                                Field{"data", &Segment::data},                    //
                                                Field{"flags", &Segment::flags, Shown::hex});

// The three addresses are in hex, but `physical_tile` is an index and stays decimal.
template <>
inline constexpr auto table_of<TileImage> =
    table("TileImage",                                                              //
          Field{"physical_tile", &TileImage::physical_tile},                        //
          Field{"entry_point", &TileImage::entry_point, Shown::hex},                //
          Field{"command_address", &TileImage::command_address, Shown::hex},        //
          Field{"diagnostic_address", &TileImage::diagnostic_address, Shown::hex},  //
          Field{"segments", &TileImage::segments});

// Only the address in tile memory is in hex. A slice at 0x4C100 with file offset 16 and size 20
// shows the last two as plain decimals, which makes adding them up easy.
template <>
inline constexpr auto table_of<RegionSlice> = table("RegionSlice",                      //
                                                    Field{"tile", &RegionSlice::tile},  //
                                                    Field{"tile_address", &RegionSlice::tile_address,
                                                          Shown::hex},                                //
                                                    Field{"file_offset", &RegionSlice::file_offset},  //
                                                    Field{"size", &RegionSlice::size});

// `shape` is a list of plain numbers and `slices` a list of records, so code for lists has to
// check whether the element type is Tabled.
template <>
inline constexpr auto table_of<Binding> = table("Binding",                        //
                                                Field{"name", &Binding::name},    //
                                                Field{"dtype", &Binding::dtype},  //
                                                Field{"shape", &Binding::shape},  //
                                                Field{"slices", &Binding::slices});

// `index` is the key, so pages are matched by their number and not by their place in the list.
template <>
inline constexpr auto table_of<HostPage> = table("HostPage",                        //
                                                 Field{"index", &HostPage::index},  //
                                                 Field{"size", &HostPage::size});

// Both offsets are decimal here, unlike `command_offset` in HostExchange.
template <>
inline constexpr auto table_of<HostSlice> = table("HostSlice",                                    //
                                                  Field{"page", &HostSlice::page},                //
                                                  Field{"page_offset", &HostSlice::page_offset},  //
                                                  Field{"file_offset", &HostSlice::file_offset},  //
                                                  Field{"size", &HostSlice::size});

// The batch ends come after `invocations` instead of next to the inputs and outputs they divide,
// because the table keeps the stored order.
template <>
inline constexpr auto table_of<HostCall> = table("HostCall",                                              //
                                                 Field{"name", &HostCall::name},                          //
                                                 Field{"command", &HostCall::command},                    //
                                                 Field{"phases", &HostCall::phases},                      //
                                                 Field{"inputs", &HostCall::inputs},                      //
                                                 Field{"outputs", &HostCall::outputs},                    //
                                                 Field{"invocations", &HostCall::invocations},            //
                                                 Field{"input_batch_ends", &HostCall::input_batch_ends},  //
                                                 Field{"output_batch_ends", &HostCall::output_batch_ends});

// `command_offset` is the one field here shown in hex.
template <>
inline constexpr auto table_of<HostExchange> = table("HostExchange",                                      //
                                                     Field{"startup_mark", &HostExchange::startup_mark},  //
                                                     Field{"command_page", &HostExchange::command_page},  //
                                                     Field{"command_offset", &HostExchange::command_offset,
                                                           Shown::hex},                                   //
                                                     Field{"pages", &HostExchange::pages},                //
                                                     Field{"attach_order", &HostExchange::attach_order},  //
                                                     Field{"calls", &HostExchange::calls});

// `command` is decimal, as it is in HostCall, so the two can be compared by eye.
template <>
inline constexpr auto table_of<EntryPoint> = table("EntryPoint",                            //
                                                   Field{"name", &EntryPoint::name},        //
                                                   Field{"command", &EntryPoint::command},  //
                                                   Field{"external_syncs", &EntryPoint::external_syncs});

// Has no key even though validate() refuses two different values for one offset: the writes form a
// sequence, and matching them by offset would hide a change of order.
template <>
inline constexpr auto table_of<DeviceConfigWrite> =
    table("DeviceConfigWrite",                                      //
          Field{"offset", &DeviceConfigWrite::offset, Shown::hex},  //
          Field{"value", &DeviceConfigWrite::value, Shown::hex});

// Holds the same ProfileStep records that a decoded report carries in its samples, so both are
// shown through one table.
template <>
inline constexpr auto table_of<TileProfilePlan> = table("TileProfilePlan",  //
                                                        Field{"physical_tile",
                                                              &TileProfilePlan::physical_tile},  //
                                                        Field{"steps", &TileProfilePlan::steps});

// The address is a value and not the key, so a symbol that moves still matches its old entry and
// differs only in `address`.
template <>
inline constexpr auto table_of<DebugSymbol> = table("DebugSymbol",                      //
                                                    Field{"name", &DebugSymbol::name},  //
                                                    Field{"address", &DebugSymbol::address, Shown::hex});

template <>
inline constexpr auto table_of<DebugRegion> = table("DebugRegion",                                        //
                                                    Field{"physical_tile", &DebugRegion::physical_tile},  //
                                                    Field{"address", &DebugRegion::address, Shown::hex},  //
                                                    Field{"size", &DebugRegion::size},                    //
                                                    Field{"name", &DebugRegion::name});

// The header fields of a stored package (format version, target and memory
// window) are constants of the format, not fields of the record.
template <>
inline constexpr auto table_of<Application> =
    table("Application",                                                      //
          Field{"compiler_version", &Application::compiler_version},          //
          Field{"tiles", &Application::tiles},                                //
          Field{"inputs", &Application::inputs},                              //
          Field{"outputs", &Application::outputs},                            //
          Field{"weights", &Application::weights},                            //
          Field{"host_exchange", &Application::host_exchange},                //
          Field{"entry_points", &Application::entry_points},                  //
          Field{"device_config_writes", &Application::device_config_writes},  //
          Field{"profile_tiles", &Application::profile_tiles},                //
          Field{"debug_symbols", &Application::debug_symbols},                //
          Field{"debug_regions", &Application::debug_regions});

// What tells a record apart from the others in its list, where something
// does: a tile by its physical tile, a segment by its address, a named
// record by its name. `diff` matches list entries by it, so that an entry
// inserted or moved does not make every later one seem changed. Lists of
// records without a key (slices, steps, samples, configuration writes,
// whose order is their meaning) are compared by position.
template <class Record>
inline constexpr auto key_of = nullptr;

// A key is the member pointer itself, and the same pointer has to stand in the record's table,
// because visit_key_field finds the field by comparing the two.
template <>
inline constexpr auto key_of<TileImage> = &TileImage::physical_tile;
// Segments have no name, so one that moves to another address counts as a different segment, while
// new data at the same address is a change within one.
template <>
inline constexpr auto key_of<Segment> = &Segment::address;
template <>
inline constexpr auto key_of<Binding> = &Binding::name;
template <>
inline constexpr auto key_of<HostPage> = &HostPage::index;
template <>
inline constexpr auto key_of<HostCall> = &HostCall::name;
template <>
inline constexpr auto key_of<EntryPoint> = &EntryPoint::name;
template <>
inline constexpr auto key_of<TileProfilePlan> = &TileProfilePlan::physical_tile;
template <>
inline constexpr auto key_of<DebugSymbol> = &DebugSymbol::name;
template <>
inline constexpr auto key_of<DebugRegion> = &DebugRegion::name;
template <>
inline constexpr auto key_of<TileProfile> = &TileProfile::physical_tile;

// Tabled is tested first, and a key alone is not enough, since the key's name and display come
// from the table.
template <class T>
concept Keyed = Tabled<T> && !std::is_null_pointer_v<std::remove_cvref_t<decltype(key_of<T>)>>;

// Calls `visit` with each field of Record that is its key: exactly one.
template <Keyed Record, class Visit>
constexpr void visit_key_field(Visit&& visit) {
  // Goes through the whole table to get the Field and not just the pointer, so that the visitor
  // receives the name and the display hint too.
  for_each_field<Record>([&](const auto& field) {
    // Has to be `if constexpr`, because pointers to members of different types cannot be compared
    // and the next line would not compile for them. remove_cv is needed since key_of is a constant
    // and its type is const, while the declared type of `member` is not.
    if constexpr (std::is_same_v<decltype(field.member), std::remove_cv_t<decltype(key_of<Record>)>>) {
      // A matching type is not enough: several members of a record can share one, and only the
      // pointer's value tells them apart. In Binding it selects `name` and passes over any other
      // member of that type.
      if (field.member == key_of<Record>) visit(field);
    }
  });
}

// Counts at compile time for the assertion below. A result of 0 means that the key is missing from
// the table, and 2 that it is listed twice. The assertion names its records by hand, so a new
// key_of specialisation is checked only once it is added there.
template <Keyed Record>
constexpr std::size_t key_field_count() {
  std::size_t count = 0;
  visit_key_field<Record>([&](const auto&) { ++count; });
  return count;
}

// Every key is a field of its record's table.
static_assert(key_field_count<TileImage>() == 1 && key_field_count<Segment>() == 1 &&
              key_field_count<Binding>() == 1 && key_field_count<HostPage>() == 1 &&
              key_field_count<HostCall>() == 1 && key_field_count<EntryPoint>() == 1 &&
              key_field_count<TileProfilePlan>() == 1 && key_field_count<DebugSymbol>() == 1 &&
              key_field_count<DebugRegion>() == 1 && key_field_count<TileProfile>() == 1);

}  // namespace morvex_package::fields

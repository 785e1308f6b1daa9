/*
 * Computes the size of a message from the records in memory, without building anything. Small
 * helpers size one kind of object, the functions above them walk nested records and add the lists
 * and texts these point to, and the two stored_words overloads start from the root. Structs that
 * are list elements are counted with their list, so the loops add just what hangs off them. The
 * terms have to match the objects the fill functions create, so a new pointer field there needs a
 * term here.
 */
#include "wire/stored_size.hpp"

#include <string_view>
#include <vector>

#include "application.capnp.h"
#include "profile.capnp.h"
#include "wire/schema_layout.hpp"

namespace morvex_package::detail {
namespace {

// The sums below cannot wrap: every term is bounded by the size of records
// held in memory.

template <class Wire>
std::uint64_t struct_words() {
  return layout_of<Wire>().words();
}

// A list of structs carries a tag word before its elements, even when empty.
template <class Wire>
std::uint64_t struct_list_words(std::size_t count) {
  // Three elements of 4 words each take 1 + 3 * 4 = 13 words.
  return 1 + count * struct_words<Wire>();
}

// Texts keep their terminating NUL; every object fills whole words.
std::uint64_t text_words(std::string_view text) { return (std::uint64_t{text.size()} + 8) / 8; }
// Data has no terminator: 8 bytes fill one word where a text of 8 characters needs two, and empty
// data needs none.
std::uint64_t data_words(const std::vector<std::uint8_t>& data) {
  return (std::uint64_t{data.size()} + 7) / 8;
}
// Two elements share a word, and an odd last one takes a word of its own: 3 elements give (3 + 1)
// / 2 = 2.
std::uint64_t u32_list_words(std::size_t count) { return (std::uint64_t{count} + 1) / 2; }

// Everything a step points to, without the step's own struct.
std::uint64_t step_content_words(const ProfileStep& step) {
  std::uint64_t words = text_words(step.operation) + text_words(step.kernel) +
                        struct_list_words<wire::Metadata>(step.metadata.size()) +
                        struct_list_words<wire::ExchangeActivity>(step.exchange_activities.size());
  for (const auto& entry : step.metadata) words += text_words(entry.name) + text_words(entry.value);
  return words;
}

std::uint64_t tiles_words(const std::vector<TileImage>& tiles) {
  std::uint64_t words = struct_list_words<wire::TileImage>(tiles.size());
  for (const auto& tile : tiles) {
    words += struct_list_words<wire::Segment>(tile.segments.size());
    for (const auto& segment : tile.segments) words += data_words(segment.data);
  }
  return words;
}

std::uint64_t bindings_words(const std::vector<Binding>& bindings) {
  std::uint64_t words = struct_list_words<wire::Binding>(bindings.size());
  for (const auto& binding : bindings) {
    // Slices hold numbers alone, so their list is their whole cost.
    words += text_words(binding.name) + text_words(binding.dtype) + u32_list_words(binding.shape.size()) +
             struct_list_words<wire::RegionSlice>(binding.slices.size());
  }
  return words;
}

std::uint64_t host_exchange_words(const HostExchange& exchange) {
  // The exchange is a single struct behind a pointer, not a list element, so its own words are
  // added here.
  std::uint64_t words =
      struct_words<wire::HostExchange>() + struct_list_words<wire::HostPage>(exchange.pages.size()) +
      u32_list_words(exchange.attach_order.size()) + struct_list_words<wire::HostCall>(exchange.calls.size());
  for (const auto& call : exchange.calls) {
    words += text_words(call.name) + u32_list_words(call.input_batch_ends.size()) +
             u32_list_words(call.output_batch_ends.size()) +
             struct_list_words<wire::HostSlice>(call.inputs.size()) +
             struct_list_words<wire::HostSlice>(call.outputs.size());
  }
  return words;
}

std::uint64_t profile_tiles_words(const std::vector<TileProfilePlan>& plans) {
  std::uint64_t words = struct_list_words<wire::TileProfilePlan>(plans.size());
  for (const auto& plan : plans) {
    words += struct_list_words<wire::Step>(plan.steps.size());
    // The list above already holds the step structs, so adding them again would count them twice.
    for (const auto& step : plan.steps) words += step_content_words(step);
  }
  return words;
}

template <class Wire, class Record>
std::uint64_t named_list_words(const std::vector<Record>& records) {
  std::uint64_t words = struct_list_words<Wire>(records.size());
  // The name is the one object such a record points to; a record type with further texts or lists
  // would be undercounted here.
  for (const auto& record : records) words += text_words(record.name);
  return words;
}

}  // namespace

std::uint64_t stored_words(const Application& app) {
  // The leading 1 is the root pointer. The target text is a constant rather than a field of the
  // record, but the writer stores it too.
  return 1 + struct_words<wire::Application>() + text_words(app.compiler_version) +
         text_words(PACKAGE_TARGET) + tiles_words(app.tiles) + bindings_words(app.inputs) +
         bindings_words(app.outputs) + bindings_words(app.weights) + host_exchange_words(app.host_exchange) +
         named_list_words<wire::EntryPoint>(app.entry_points) +
         struct_list_words<wire::DeviceConfigWrite>(app.device_config_writes.size()) +
         profile_tiles_words(app.profile_tiles) + named_list_words<wire::DebugSymbol>(app.debug_symbols) +
         named_list_words<wire::DebugRegion>(app.debug_regions);
}

std::uint64_t stored_words(const ProfileReport& report) {
  std::uint64_t words =
      1 + struct_words<wire::Profile>() + struct_list_words<wire::TileProfile>(report.tiles.size());
  for (const auto& tile : report.tiles) {
    words += struct_list_words<wire::CycleSample>(tile.samples.size());
    // A sample points to its step, so the sample list does not include the step struct and it is
    // added for each sample.
    for (const auto& sample : tile.samples)
      words += struct_words<wire::Step>() + step_content_words(sample.step);
  }
  return words;
}

}  // namespace morvex_package::detail

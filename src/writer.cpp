// Storing a package. The builder places every object after the ones created
// before it, so the order in which fields are set below fixes the bytes of
// the output: keep it.

#include <capnp/message.h>

#include <morvex_package/application.hpp>

#include "application.capnp.h"
#include "event.hpp"
#include "failure.hpp"
#include "step_codec.hpp"
#include "unchecked_write.hpp"
#include "wire/in_place_message.hpp"
#include "wire/message_io.hpp"
#include "wire/stored_size.hpp"
#include "wire_values.hpp"

namespace morvex_package {
namespace {

using detail::list_size;
using detail::wire_data;
using detail::wire_text;
using detail::write_list;
using detail::write_scalars;
using diagnostics::Level;

// One fill function per record, as the reader has one decoder per record,
// each setting its fields in the stored order. Element fills are closures
// rather than functions so that the list loops they are handed to can
// inline them.
constexpr auto fill_segment = [](wire::Segment::Builder out, const Segment& segment) {
  // The numbers go into the segment's own struct, which already exists within its list. setData
  // alone creates a new object, a copy of the bytes placed after what the message holds so far.
  out.setAddress(segment.address);
  out.setMemorySize(segment.memory_size);
  out.setData(wire_data(segment.data));
  out.setFlags(segment.flags);
};

constexpr auto fill_tile = [](wire::TileImage::Builder out, const TileImage& tile) {
  out.setPhysicalTile(tile.physical_tile);
  out.setEntryPoint(tile.entry_point);
  out.setCommandAddress(tile.command_address);
  out.setDiagnosticAddress(tile.diagnostic_address);
  // list_size runs first and throws for a count the format cannot hold. The init call then creates
  // the whole list, and the segments' data follows it in order.
  write_list(out.initSegments(list_size(tile.segments.size())), tile.segments, fill_segment);
};

// Sets numbers alone, so filling a slice adds no object to the message.
constexpr auto fill_region_slice = [](wire::RegionSlice::Builder out, const RegionSlice& slice) {
  out.setTile(slice.tile);
  out.setTileAddress(slice.tile_address);
  out.setFileOffset(slice.file_offset);
  out.setSize(slice.size);
};

// Serves inputs, outputs and weights alike. A binding's name, dtype, shape and slices are all
// placed before those of the next binding; bindings_words adds up the same four.
void write_bindings(capnp::List<wire::Binding>::Builder bindings, const std::vector<Binding>& records) {
  write_list(bindings, records, [](wire::Binding::Builder out, const Binding& binding) {
    out.setName(wire_text(binding.name));
    out.setDtype(wire_text(binding.dtype));
    // write_scalars loops over the records, not the list, so the list must be created with exactly
    // their count.
    write_scalars(out.initShape(list_size(binding.shape.size())), binding.shape);
    write_list(out.initSlices(list_size(binding.slices.size())), binding.slices, fill_region_slice);
  });
}

// Shared by a call's inputs and outputs. The caller creates the list with records.size() elements,
// since write_list indexes the records by the list's length.
void write_host_slices(capnp::List<wire::HostSlice>::Builder slices, const std::vector<HostSlice>& records) {
  write_list(slices, records, [](wire::HostSlice::Builder out, const HostSlice& slice) {
    out.setPage(slice.page);
    out.setPageOffset(slice.page_offset);
    out.setFileOffset(slice.file_offset);
    out.setSize(slice.size);
  });
}

// The batch-end lists come before the slice lists.
constexpr auto fill_host_call = [](wire::HostCall::Builder out, const HostCall& call) {
  // The name is the first object a call adds; the three numbers after it stay in the call's
  // struct.
  out.setName(wire_text(call.name));
  out.setCommand(call.command);
  out.setPhases(call.phases);
  out.setInvocations(call.invocations);
  write_scalars(out.initInputBatchEnds(list_size(call.input_batch_ends.size())), call.input_batch_ends);
  write_scalars(out.initOutputBatchEnds(list_size(call.output_batch_ends.size())), call.output_batch_ends);
  write_host_slices(out.initInputs(list_size(call.inputs.size())), call.inputs);
  write_host_slices(out.initOutputs(list_size(call.outputs.size())), call.outputs);
};

// The caller has already created the struct, so an exchange without pages or calls is still
// stored, with empty lists. host_exchange_words counts the struct and the list tags in that case
// too.
void fill_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  write_list(out.initPages(list_size(exchange.pages.size())), exchange.pages,
             [](wire::HostPage::Builder page, const HostPage& record) {
               page.setIndex(record.index);
               page.setSize(record.size);
             });
  write_scalars(out.initAttachOrder(list_size(exchange.attach_order.size())), exchange.attach_order);
  // The list of calls comes first as one block, then the name and the four lists of call 0, then
  // those of call 1.
  write_list(out.initCalls(list_size(exchange.calls.size())), exchange.calls, fill_host_call);
}

// The plan list is placed first, then for each plan its step list followed by what those steps
// point to. A change to what detail::fill_step creates has to be matched in step_content_words, or
// the vector form is sized wrongly.
void write_profile_tiles(capnp::List<wire::TileProfilePlan>::Builder plans,
                         const std::vector<TileProfilePlan>& records) {
  write_list(plans, records, [](wire::TileProfilePlan::Builder out, const TileProfilePlan& plan) {
    out.setPhysicalTile(plan.physical_tile);
    write_list(out.initSteps(list_size(plan.steps.size())), plan.steps, detail::fill_step);
  });
}

// Both ways of writing, and write_unchecked, go through this function, so they share one field
// order. The schema version, target and tile memory range come from constants, not from the
// record.
void fill_package(wire::Application::Builder root, const Application& app) {
  root.setSchemaVersion(PACKAGE_SCHEMA_VERSION);
  root.setCompilerVersion(wire_text(app.compiler_version));
  // A Text reader expects a NUL just past the given size, so PACKAGE_TARGET must view terminated
  // characters.
  root.setTarget(capnp::Text::Reader(PACKAGE_TARGET.data(), PACKAGE_TARGET.size()));
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  // Each list is finished, contents included, before the next field begins. Two tiles of one
  // segment each give the tile list, tile 0's segment list and data, then tile 1's segment list
  // and data, and only then the inputs.
  write_list(root.initTiles(list_size(app.tiles.size())), app.tiles, fill_tile);
  write_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
  fill_host_exchange(root.initHostExchange(), app.host_exchange);
  write_list(root.initEntryPoints(list_size(app.entry_points.size())), app.entry_points,
             [](wire::EntryPoint::Builder out, const EntryPoint& entry) {
               out.setName(wire_text(entry.name));
               out.setCommand(entry.command);
               out.setExternalSyncs(entry.external_syncs);
             });
  write_list(root.initDeviceConfigWrites(list_size(app.device_config_writes.size())),
             app.device_config_writes,
             [](wire::DeviceConfigWrite::Builder out, const DeviceConfigWrite& write) {
               out.setOffset(write.offset);
               out.setValue(write.value);
             });
  // An empty vector still creates a list here, as for the other fields, and struct_list_words
  // counts one tag word for it.
  write_profile_tiles(root.initProfileTiles(list_size(app.profile_tiles.size())), app.profile_tiles);
  write_list(root.initDebugSymbols(list_size(app.debug_symbols.size())), app.debug_symbols,
             [](wire::DebugSymbol::Builder out, const DebugSymbol& symbol) {
               out.setName(wire_text(symbol.name));
               out.setAddress(symbol.address);
             });
  write_list(root.initDebugRegions(list_size(app.debug_regions.size())), app.debug_regions,
             [](wire::DebugRegion::Builder out, const DebugRegion& region) {
               out.setPhysicalTile(region.physical_tile);
               out.setAddress(region.address);
               out.setSize(region.size);
               out.setName(wire_text(region.name));
             });
}

// Validates, then hands `store` a function that builds the message into
// the builder it is given.
template <class Store>
Result<void> write_package(const Application& app, Store store) {
  // Runs before the first event and before `store`, so an invalid package returns its error with
  // the output untouched.
  if (auto valid = app.validate(); !valid) return valid;
  detail::emit_event(Level::Info, "writing application package",
                     {{"tiles", static_cast<std::uint64_t>(app.tiles.size())}});
  // Filling can throw, for instance from list_size, so building and storing both happen inside
  // guarded; the closure's own return value just stands for success.
  auto written = detail::guarded([&]() -> Result<void> {
    // `store` decides where the message lives and fill_package what goes in it. The callback holds
    // `app` by reference and so must be used during this call.
    store([&](capnp::MessageBuilder& message) { fill_package(message.initRoot<wire::Application>(), app); });
    return {};
  });
  if (written) detail::emit_event(Level::Info, "application package written");
  return written;
}

}  // namespace

// Skips validation, the events and guarded, so an exception from building or writing reaches the
// caller.
void detail::write_unchecked(const Application& app, unsigned segment_words, kj::OutputStream& output) {
  // FIXED_SIZE keeps later segments at segment_words instead of letting them grow, unless one
  // object needs more. A small value therefore spreads the package over many segments.
  capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
  fill_package(message.initRoot<wire::Application>(), app);
  write_message(message, output);
}

Result<void> Application::write(kj::OutputStream& output) const {
  return write_package(*this, [&](auto build) {
    // The builder owns the segments, so it has to live until write_message returns. A package that
    // outgrows the first segment continues in further ones.
    capnp::MallocMessageBuilder message;  // first segment of 1024 words
    build(message);
    // Runs once the message is complete, so a failure while filling it writes nothing to the
    // stream.
    detail::write_message(message, output);
  });
}

// The message is built inside the output itself.
Result<void> Application::write(std::vector<std::uint8_t>& output) const {
  // The size is computed when this closure runs, after validation and before any object is built.
  // It has to cover everything `build` creates, root pointer included, which ties fill_package to
  // stored_words.
  return write_package(
      *this, [&](auto build) { detail::append_built_message(output, detail::stored_words(*this), build); });
}

}  // namespace morvex_package
